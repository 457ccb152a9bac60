#include "persist/index_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "analysis/analyzer.h"
#include "core/column.h"

namespace quorvex::index {

namespace {

// ---------------------------------------------------------------------------
// Which members a file holds, under which names.

struct Member {
    std::string name;
    Field field;
};

std::vector<Member> members_of(Base &model) {
    std::vector<Member> members = {
        {"doc_n", &model.doc_n}, {"avgdl", &model.avgdl}, {"dl", &model.dl},     {"df", &model.df},
        {"idf", &model.idf},     {"tf", &model.tf},       {"freq", &model.freq},
    };
    for (const KeyRow &row : model.key_table()) {
        const bool known = std::any_of(members.begin(), members.end(),
                                       [&](const Member &m) { return m.field == row.field; });
        if (!known) {
            members.push_back({row.key, row.field});
        }
    }
    return members;
}

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// ---------------------------------------------------------------------------
// Weight columns that the postings reproduce.

// The weights of the documents holding a term, by (length class, count),
// learnt from the columns: the first column to show a pair sets its weight,
// later ones must agree bit for bit.
class WeightPairs {
public:
    explicit WeightPairs(std::size_t classes) : small_(classes * small_counts), known_(classes * small_counts, 0),
                                                large_(classes) {}

    // Whether (cls, count) weighs `value`: recorded when new.
    bool agrees(std::uint32_t cls, Count count, double value) {
        if (count < small_counts) {
            const std::size_t at = cls * small_counts + count;
            if (!known_[at]) {
                known_[at] = 1;
                small_[at] = bits(value);
                return true;
            }
            return small_[at] == bits(value);
        }
        auto [it, added] = large_[cls].try_emplace(count, bits(value));
        return added || it->second == bits(value);
    }

    // Per class, its (count, weight) pairs by ascending count.
    void add_sections(IndexWriter &writer) const {
        std::vector<std::uint64_t> offsets{0};
        std::vector<std::uint64_t> counts;
        std::vector<std::uint64_t> values;
        for (std::size_t cls = 0; cls < large_.size(); ++cls) {
            for (std::size_t c = 0; c < small_counts; ++c) {
                if (known_[cls * small_counts + c]) {
                    counts.push_back(c);
                    values.push_back(small_[cls * small_counts + c]);
                }
            }
            std::vector<std::pair<Count, std::uint64_t>> rest(large_[cls].begin(), large_[cls].end());
            std::sort(rest.begin(), rest.end());
            for (const auto &[c, v] : rest) {
                counts.push_back(c);
                values.push_back(v);
            }
            offsets.push_back(counts.size());
        }
        writer.add_owned("tf.class_offsets", Kind::u64, std::move(offsets));
        writer.add_owned("tf.class_counts", Kind::u64, std::move(counts));
        writer.add_owned("tf.class_values", Kind::f64, std::move(values));
    }

private:
    static constexpr std::size_t small_counts = 16;
    std::vector<std::uint64_t> small_;
    std::vector<std::uint8_t> known_;
    std::vector<std::unordered_map<Count, std::uint64_t>> large_;
};

// Finds which columns the postings reproduce, and what that takes: each
// document's length class, the weights by (class, count), and the documents
// that lack a term yet are listed (their weight is not the fill; it depends
// on their class alone).
class Derivation {
public:
    explicit Derivation(const Base &model) : model_(model), pairs_(0) {
        const Count n = model.doc_n;
        if (n == 0 || n > UINT32_MAX || model.dl.size() < n || model.freq.documents() < n) {
            return;
        }
        try {
            model.freq.check();
        } catch (const std::invalid_argument &) {
            return;
        }
        std::unordered_map<Count, std::uint32_t> classes;
        class_of_doc_.resize(n);
        for (Count i = 0; i < n; ++i) {
            class_of_doc_[i] = classes.emplace(model.dl[i], static_cast<std::uint32_t>(classes.size())).first->second;
        }
        pairs_ = WeightPairs(classes.size());
        // The fill of the first column that can be derived at all, and the
        // weight of a listed document lacking the term, by class.
        std::vector<std::uint64_t> lacking(classes.size(), 0);
        std::vector<std::uint8_t> seen(classes.size(), 0);  // 1 seen, 2 seen with two weights
        bool have_fill = false;
        model.tf.for_each([&](TermId id, const Column &column) {
            if (!candidate(column)) {
                return;
            }
            if (!have_fill) {
                fill_ = bits(column.fill());
                have_fill = true;
            }
            if (bits(column.fill()) != fill_) {
                return;
            }
            const auto [first, last] = model.freq.range_before(id, n);
            if (lists_postings(column, first, last)) {
                // No listed document lacks the term; derives() need not compare
                // this column again.
                if (id >= lists_postings_.size()) {
                    lists_postings_.resize(static_cast<std::size_t>(id) + 1, nullptr);
                }
                lists_postings_[id] = &column;
                return;
            }
            walk_lacking(id, column, [&](DocId d, double v) {
                const std::uint32_t cls = class_of_doc_[d];
                if (seen[cls] == 0) {
                    seen[cls] = 1;
                    lacking[cls] = bits(v);
                } else if (lacking[cls] != bits(v)) {
                    seen[cls] = 2;
                }
            });
        });
        if (!have_fill) {
            return;
        }
        for (Count d = 0; d < n; ++d) {
            const std::uint32_t cls = class_of_doc_[d];
            if (seen[cls] == 1 && lacking[cls] != fill_) {
                background_docs_.push_back(static_cast<DocId>(d));
                double v;
                std::memcpy(&v, &lacking[cls], sizeof v);
                background_values_.push_back(v);
            }
        }
        possible_ = true;
    }

    // Whether the postings reproduce this column exactly.
    bool derives(TermId id, const Column &column) {
        if (!possible_ || !candidate(column) || bits(column.fill()) != fill_) {
            return false;
        }
        const FreqTable &freq = model_.freq;
        const auto [first, last] = freq.range_before(id, model_.doc_n);
        const Array<DocId> &positions = column.positions();
        const Array<double> &values = column.values();
        if (background_docs_.empty()) {
            // As a fitted model has it: the column lists the postings' documents,
            // no others.
            const bool known = id < lists_postings_.size() && lists_postings_[id] == &column;
            if (!known && !lists_postings(column, first, last)) {
                return false;
            }
            const DocId *docs = freq.doc_array().data();
            const std::uint8_t *counts = freq.counts().small().data();
            const std::uint32_t *class_of_doc = class_of_doc_.data();
            const double *weights = values.data();
            for (std::size_t p = first; p < last; ++p) {
                const Count count = counts[p] != CountArray::escape ? counts[p] : freq.count(p);
                if (!pairs_.agrees(class_of_doc[docs[p]], count, weights[p - first])) {
                    return false;
                }
            }
            return true;
        }
        std::size_t i = 0, p = first, b = 0;
        while (p < last || b < background_docs_.size()) {
            const DocId posting = p < last ? freq.doc(p) : UINT32_MAX;
            const DocId lacking = b < background_docs_.size() ? background_docs_[b] : UINT32_MAX;
            const DocId d = std::min(posting, lacking);
            if (i >= positions.size() || positions[i] != d) {
                return false;
            }
            if (posting == d) {
                if (!pairs_.agrees(class_of_doc_[d], freq.count(p), values[i])) {
                    return false;
                }
                ++p;
                b += lacking == d;
            } else {
                if (bits(values[i]) != bits(background_values_[b])) {
                    return false;
                }
                ++b;
            }
            ++i;
        }
        return i == positions.size();
    }

    bool possible() const { return possible_; }

    void add_sections(IndexWriter &writer) {
        if (!possible_) {
            class_of_doc_.clear();
            pairs_ = WeightPairs(0);
        }
        writer.add_owned("tf.documents", Kind::u64, std::vector<std::uint64_t>{possible_ ? model_.doc_n : 0});
        double fill;
        std::memcpy(&fill, &fill_, sizeof fill);
        writer.add_owned("tf.fill", Kind::f64, std::vector<double>{fill});
        writer.add_owned("tf.class_of_doc", Kind::u32, std::move(class_of_doc_));
        writer.add_owned("tf.background_docs", Kind::u32, std::move(background_docs_));
        writer.add_owned("tf.background_values", Kind::f64, std::move(background_values_));
        pairs_.add_sections(writer);
    }

private:
    bool candidate(const Column &column) const { return !column.is_dense() && column.size() == model_.doc_n; }

    // Whether the column lists exactly the documents of postings [first, last).
    bool lists_postings(const Column &column, std::size_t first, std::size_t last) const {
        const Array<DocId> &positions = column.positions();
        return positions.size() == last - first &&
               std::equal(positions.begin(), positions.end(), model_.freq.doc_array().data() + first);
    }

    // f(doc, weight) for the listed documents of the column that lack the term.
    template <class F>
    void walk_lacking(TermId id, const Column &column, F f) const {
        const FreqTable &freq = model_.freq;
        auto [p, last] = freq.range_before(id, model_.doc_n);
        const Array<DocId> &positions = column.positions();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const DocId d = positions[i];
            while (p < last && freq.doc(p) < d) {
                ++p;
            }
            if ((p == last || freq.doc(p) != d) && d < model_.doc_n) {
                f(d, column.values()[i]);
            }
        }
    }

    const Base &model_;
    WeightPairs pairs_;
    bool possible_ = false;
    std::uint64_t fill_ = 0;
    std::vector<std::uint32_t> class_of_doc_;
    // By term id: the column of model.tf found to list the term's postings
    // exactly (other tables' columns are compared in derives()).
    std::vector<const Column *> lists_postings_;
    std::vector<DocId> background_docs_;
    std::vector<double> background_values_;
};

enum ColumnKind : std::uint8_t { explicit_sparse = 0, explicit_dense = 1 };

// tf: the terms that have a column (or a mark that they are the postings'
// terms), the columns the postings do not reproduce, stored whole, and what
// rebuilds the others.
// Returns the size of the longest sparse column stored (a count the reader
// bounds by the file's size).
std::uint64_t add_weights(const Base &model, const std::string &name, const WeightTable &tf, IndexWriter &writer) {
    Derivation derivation(model);
    std::vector<TermId> terms;
    std::vector<TermId> explicit_terms;
    std::vector<std::uint8_t> kinds;
    std::vector<double> fills;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> position_offsets{0};
    std::vector<std::uint64_t> value_offsets{0};
    std::vector<const Column *> stored;
    std::uint64_t longest = 0;
    tf.for_each([&](TermId id, const Column &column) {
        terms.push_back(id);
        if (derivation.derives(id, column)) {
            return;
        }
        explicit_terms.push_back(id);
        if (!column.is_dense()) {
            longest = std::max(longest, column.size());
        }
        kinds.push_back(column.is_dense() ? explicit_dense : explicit_sparse);
        fills.push_back(column.fill());
        sizes.push_back(column.size());
        stored.push_back(&column);
        position_offsets.push_back(position_offsets.back() + column.positions().size());
        value_offsets.push_back(value_offsets.back() + column.values().size());
    });
    const Array<TermId> &freq_terms = model.freq.term_ids();
    const bool same_terms = &tf == &model.tf && terms.size() == freq_terms.size() &&
                            std::equal(terms.begin(), terms.end(), freq_terms.begin());
    writer.add_owned(name + ".terms_of_freq", Kind::u64, std::vector<std::uint64_t>{same_terms ? 1u : 0u});
    writer.add_owned(name + ".terms", Kind::u32, same_terms ? std::vector<TermId>{} : std::move(terms));
    writer.add_owned(name + ".explicit", Kind::u32, std::move(explicit_terms));
    writer.add_owned(name + ".kinds", Kind::u8, std::move(kinds));
    writer.add_owned(name + ".fills", Kind::f64, std::move(fills));
    writer.add_owned(name + ".sizes", Kind::u64, std::move(sizes));
    writer.add_owned(name + ".position_offsets", Kind::u64, std::move(position_offsets));
    writer.add_owned(name + ".value_offsets", Kind::u64, std::move(value_offsets));
    writer.add(name + ".positions", Kind::u32, nullptr, 0);
    for (const Column *column : stored) {
        writer.append(column->positions().data(), column->positions().size());
    }
    writer.add(name + ".values", Kind::f64, nullptr, 0);
    for (const Column *column : stored) {
        writer.append(column->values().data(), column->values().size());
    }
    derivation.add_sections(writer);
    return longest;
}

void add_term_values(const std::string &name, const TermValues &table, IndexWriter &writer) {
    if (table.is_dense()) {
        writer.add(name + ".values", Kind::f64, table.values().data(), table.values().size());
        writer.add(name + ".present", Kind::u8, table.presence().data(), table.presence().size());
        writer.add_owned(name + ".count", Kind::u64, std::vector<std::uint64_t>{table.size()});
        return;
    }
    std::vector<TermId> ids;
    std::vector<double> values;
    table.for_each([&](TermId id, double v) {
        ids.push_back(id);
        values.push_back(v);
    });
    writer.add_owned(name + ".ids", Kind::u32, std::move(ids));
    writer.add_owned(name + ".values", Kind::f64, std::move(values));
}

void add_freq(const std::string &name, const FreqTable &table, IndexWriter &writer) {
    writer.add_owned(name + ".documents", Kind::u64, std::vector<std::uint64_t>{table.documents()});
    writer.add(name + ".terms", Kind::u32, table.term_ids().data(), table.term_ids().size());
    writer.add(name + ".offsets", Kind::u64, table.offsets().data(), table.offsets().size());
    writer.add(name + ".docs", Kind::u32, table.doc_array().data(), table.doc_array().size());
    writer.add(name + ".counts", Kind::u8, table.counts().small().data(), table.counts().small().size());
    writer.add(name + ".escapes", Kind::pair_u64, table.counts().escapes().data(), table.counts().escapes().size());
}

// Adds the member's sections; `largest` grows to the largest count among them
// that sizes something when read (a count table's documents, a stored
// column's length).
void add_member(const Base &model, const Member &member, IndexWriter &writer, std::uint64_t &largest) {
    const std::string &name = member.name;
    std::visit(
        [&](auto *value) {
            using T = std::remove_pointer_t<decltype(value)>;
            if constexpr (std::is_same_v<T, double>) {
                writer.add(name, Kind::f64, value, 1);
            } else if constexpr (std::is_same_v<T, Count>) {
                writer.add(name, Kind::u64, value, 1);
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                writer.add(name, Kind::u32, value, 1);
            } else if constexpr (std::is_same_v<T, Array<Count>>) {
                writer.add(name, Kind::u64, value->data(), value->size());
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                writer.add(name, Kind::f64, value->data(), value->size());
            } else if constexpr (std::is_same_v<T, TermValues>) {
                add_term_values(name, *value, writer);
            } else if constexpr (std::is_same_v<T, WeightTable>) {
                largest = std::max(largest, add_weights(model, name, *value, writer));
            } else if constexpr (std::is_same_v<T, FreqTable>) {
                largest = std::max(largest, value->documents());
                add_freq(name, *value, writer);
            } else if constexpr (std::is_same_v<T, std::vector<TermValues>>) {
                writer.add_owned(name + ".tables", Kind::u64, std::vector<std::uint64_t>{value->size()});
                for (std::size_t i = 0; i < value->size(); ++i) {
                    add_term_values(name + "." + std::to_string(i), (*value)[i], writer);
                }
            } else if constexpr (std::is_same_v<T, std::vector<std::vector<Count>>>) {
                std::vector<std::uint64_t> offsets{0};
                writer.add(name + ".values", Kind::u64, nullptr, 0);
                for (const std::vector<Count> &inner : *value) {
                    writer.append(inner.data(), inner.size());
                    offsets.push_back(offsets.back() + inner.size());
                }
                writer.add_owned(name + ".offsets", Kind::u64, std::move(offsets));
            } else {
                static_assert(std::is_same_v<T, std::vector<FreqTable>>);
                writer.add_owned(name + ".tables", Kind::u64, std::vector<std::uint64_t>{value->size()});
                for (std::size_t i = 0; i < value->size(); ++i) {
                    largest = std::max(largest, (*value)[i].documents());
                    add_freq(name + "." + std::to_string(i), (*value)[i], writer);
                }
            }
        },
        member.field);
}

// ---------------------------------------------------------------------------
// Reading.
//
// Every array is checked against the sections it refers to before anything
// reads through it. What grows with the terms (the vocabulary, term lists,
// offsets, presence bytes) or with the stored columns' metadata is checked
// here, at load; what grows with the postings or the documents (each term's
// documents and counts, the stored columns' positions, each document's length
// class) is checked here too when `complete` (a read file, a pickle, a
// verified mapping), and otherwise where it is first read: a term's postings
// when its column is built, a table whole before anything walks all of it.

[[noreturn]] void damaged(const std::string &what) { IndexImage::damaged(what); }

// A table's own check, its refusal said as a damaged file's.
template <class Check>
void checked_as_file(const std::string &what, Check check) {
    try {
        check();
    } catch (const std::invalid_argument &error) {
        std::string reason = error.what();
        for (const std::string prefix : {"Damaged postings: ", "Damaged index file: "}) {
            if (reason.compare(0, prefix.size(), prefix) == 0) {
                reason.erase(0, prefix.size());
            }
        }
        damaged(what + ": " + reason);
    }
}

struct Reading {
    const IndexImage &image;
    std::size_t vocabulary;  // terms in the file's vocabulary
    // The largest count of documents or values a table may claim: a small
    // fraction of the file, so that reading the table cannot cost more than a
    // small multiple of it (the writer pads files whose tables claim more).
    std::uint64_t count_limit;
    bool complete;
};

std::uint64_t one_u64(const IndexImage &image, const std::string &name) {
    return image.scalar<std::uint64_t>(name, Kind::u64);
}

// The number of tables of a list of tables, bounded by what the file can hold.
std::uint64_t table_count(const IndexImage &image, const std::string &name) {
    const std::uint64_t count = one_u64(image, name + ".tables");
    if (count > image.file_size() / entry_size) {
        damaged("section '" + name + ".tables' claims " + std::to_string(count) + " tables");
    }
    return count;
}

// Offsets into an array of `total` elements: from 0, never falling, ending at
// `total`.
void check_offsets(const Array<std::uint64_t> &offsets, std::uint64_t total, const std::string &what) {
    const std::uint64_t *o = offsets.data();
    if (offsets.empty() || o[0] != 0 || o[offsets.size() - 1] != total) {
        damaged(what + " do not run from 0 to " + std::to_string(total));
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (o[i] < o[i - 1]) {
            damaged(what + " fall at entry " + std::to_string(i));
        }
    }
}

// Term ids strictly ascending, each in the vocabulary.
void check_terms(const Array<TermId> &terms, std::size_t vocabulary, const std::string &what) {
    const TermId *t = terms.data();
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (t[i] >= vocabulary) {
            damaged(what + " names term " + std::to_string(t[i]) + " of a vocabulary of " +
                    std::to_string(vocabulary));
        }
        if (i > 0 && t[i] <= t[i - 1]) {
            damaged(what + " lists terms out of order");
        }
    }
}

// The vocabulary: every term's bytes inside the byte section, and a slot
// table in which every term is found, by the look-up that interning and
// queries use, in exactly one slot, with an empty slot that ends every probe.
Vocabulary read_vocabulary(const IndexImage &image) {
    Array<char> bytes = image.array<char>("vocab.bytes", Kind::u8);
    Array<std::uint64_t> starts = image.array<std::uint64_t>("vocab.starts", Kind::u64);
    Array<Vocabulary::Slot> slots = image.array<Vocabulary::Slot>("vocab.slots", Kind::pair_u32);
    if (starts.empty() || starts.size() - 1 >= Vocabulary::none) {
        damaged("the vocabulary's starts hold " + std::to_string(starts.size()) + " entries");
    }
    const std::size_t terms = starts.size() - 1;
    check_offsets(starts, bytes.size(), "the vocabulary's starts");
    const std::size_t capacity = slots.size();
    if (capacity == 0 || (capacity & (capacity - 1)) != 0 || capacity <= terms) {
        damaged("a slot table of " + std::to_string(capacity) + " slots for " + std::to_string(terms) + " terms");
    }
    const char *text = bytes.data();
    const std::uint64_t *start = starts.data();
    const Vocabulary::Slot *slot = slots.data();
    const std::size_t mask = capacity - 1;
    std::size_t empty = 0;
    while (slot[empty].id != Vocabulary::none) {
        if (++empty == capacity) {
            damaged("the slot table has no empty slot");
        }
    }
    // From an empty slot on, once around: a term is found when every slot from
    // its hash's place to its own is taken (the current run of taken slots
    // reaches back that far).
    std::vector<std::uint8_t> seen(terms, 0);
    std::size_t found = 0, run = 0;
    for (std::size_t step = 1; step <= capacity; ++step) {
        const std::size_t i = (empty + step) & mask;
        const Vocabulary::Slot &entry = slot[i];
        if (entry.id == Vocabulary::none) {
            run = 0;
            continue;
        }
        ++run;
        if (entry.id >= terms || seen[entry.id]) {
            damaged("the slot table names term " + std::to_string(entry.id) +
                    (entry.id >= terms ? " past the vocabulary" : " twice"));
        }
        seen[entry.id] = 1;
        ++found;
        const std::uint64_t h =
            Vocabulary::hash(std::string_view(text + start[entry.id], start[entry.id + 1] - start[entry.id]));
        if (entry.tag != static_cast<std::uint32_t>(h >> 32) || ((i - h) & mask) >= run) {
            damaged("the slot table does not find term " + std::to_string(entry.id));
        }
    }
    if (found != terms) {
        damaged("the slot table lacks " + std::to_string(terms - found) + " terms");
    }
    return Vocabulary(std::move(bytes), std::move(starts), std::move(slots));
}

TermValues read_term_values(const Reading &r, const std::string &name) {
    const IndexImage &image = r.image;
    if (image.has(name + ".present")) {
        Array<double> values = image.array<double>(name + ".values", Kind::f64);
        Array<std::uint8_t> present = image.array<std::uint8_t>(name + ".present", Kind::u8);
        const std::uint64_t count = one_u64(image, name + ".count");
        if (values.size() != present.size() || present.size() > r.vocabulary) {
            damaged("table '" + name + "' does not fit its terms");
        }
        const std::uint8_t *p = present.data();
        const std::uint64_t marked =
            static_cast<std::uint64_t>(present.size() - std::count(p, p + present.size(), std::uint8_t{0}));
        if (count != marked) {
            damaged("table '" + name + "' counts " + std::to_string(count) + " terms and marks " +
                    std::to_string(marked));
        }
        return TermValues(std::move(values), std::move(present), count);
    }
    const Array<TermId> ids = image.array<TermId>(name + ".ids", Kind::u32);
    const Array<double> values = image.array<double>(name + ".values", Kind::f64);
    if (ids.size() != values.size()) {
        damaged("table '" + name + "' has " + std::to_string(ids.size()) + " terms and " +
                std::to_string(values.size()) + " values");
    }
    check_terms(ids, r.vocabulary, "table '" + name + "'");
    TermValues table;
    const double *v = values.data();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        table[ids[i]] = v[i];
    }
    return table;
}

FreqTable read_freq(const Reading &r, const std::string &name) {
    const IndexImage &image = r.image;
    const std::uint64_t documents = one_u64(image, name + ".documents");
    Array<TermId> terms = image.array<TermId>(name + ".terms", Kind::u32);
    Array<std::uint64_t> offsets = image.array<std::uint64_t>(name + ".offsets", Kind::u64);
    Array<DocId> docs = image.array<DocId>(name + ".docs", Kind::u32);
    Array<std::uint8_t> counts = image.array<std::uint8_t>(name + ".counts", Kind::u8);
    Array<CountArray::Escape> escapes = image.array<CountArray::Escape>(name + ".escapes", Kind::pair_u64);
    if (offsets.empty()) {
        // Never filled (BM25F's own postings are per field).
        if (!terms.empty() || !docs.empty() || !counts.empty() || !escapes.empty() || documents != 0) {
            damaged("postings '" + name + "' without offsets");
        }
        return FreqTable();
    }
    if (offsets.size() != terms.size() + 1 || counts.size() != docs.size()) {
        damaged("postings '" + name + "' do not fit their terms");
    }
    if (documents > r.count_limit) {
        damaged("postings '" + name + "' claim " + std::to_string(documents) + " documents, more than a file of " +
                std::to_string(image.file_size()) + " bytes holds");
    }
    check_terms(terms, r.vocabulary, "postings '" + name + "'");
    check_offsets(offsets, docs.size(), "the offsets of postings '" + name + "'");
    // Escaped counts: by ascending posting, each at a posting marked escaped,
    // each too large for a byte. (That every marked posting has one is
    // checked with the term's postings.)
    const CountArray::Escape *e = escapes.data();
    for (std::size_t i = 0; i < escapes.size(); ++i) {
        if (e[i].at >= docs.size() || (i > 0 && e[i].at <= e[i - 1].at) || e[i].count < CountArray::escape ||
            counts[e[i].at] != CountArray::escape) {
            damaged("the escaped counts of postings '" + name + "' do not fit them");
        }
    }
    FreqTable table(documents, std::move(terms), std::move(offsets), std::move(docs),
                    CountArray(std::move(counts), std::move(escapes)), false);
    if (r.complete) {
        checked_as_file("postings '" + name + "'", [&] { table.check(); });
    }
    return table;
}

// The columns of tf, built on first use. The arrays that grow with the terms
// or the stored columns are checked here; each column checks what it reads
// of the postings, positions and length classes when it is built (all of
// them at once by check_all()).
class FileColumns : public ColumnSource {
public:
    FileColumns(const Reading &r, const std::string &name, const FreqTable &freq) : freq_(freq) {
        const IndexImage &image = r.image;
        const std::uint64_t terms_of_freq = one_u64(image, name + ".terms_of_freq");
        const Array<TermId> listed = image.array<TermId>(name + ".terms", Kind::u32);
        if (terms_of_freq > 1 || (terms_of_freq == 1 && !listed.empty())) {
            damaged("the weight columns' terms are given twice");
        }
        terms_ = terms_of_freq != 0 ? freq.term_ids() : listed;
        check_terms(terms_, r.vocabulary, "the weight columns");
        explicit_ = image.array<TermId>(name + ".explicit", Kind::u32);
        kinds_ = image.array<std::uint8_t>(name + ".kinds", Kind::u8);
        fills_ = image.array<double>(name + ".fills", Kind::f64);
        sizes_ = image.array<std::uint64_t>(name + ".sizes", Kind::u64);
        position_offsets_ = image.array<std::uint64_t>(name + ".position_offsets", Kind::u64);
        value_offsets_ = image.array<std::uint64_t>(name + ".value_offsets", Kind::u64);
        positions_ = image.array<DocId>(name + ".positions", Kind::u32);
        values_ = image.array<double>(name + ".values", Kind::f64);
        fill_ = image.scalar<double>(name + ".fill", Kind::f64);
        documents_ = one_u64(image, name + ".documents");
        class_of_doc_ = image.array<std::uint32_t>(name + ".class_of_doc", Kind::u32);
        background_docs_ = image.array<DocId>(name + ".background_docs", Kind::u32);
        background_values_ = image.array<double>(name + ".background_values", Kind::f64);
        class_offsets_ = image.array<std::uint64_t>(name + ".class_offsets", Kind::u64);
        class_counts_ = image.array<std::uint64_t>(name + ".class_counts", Kind::u64);
        class_values_ = image.array<double>(name + ".class_values", Kind::f64);
        const std::size_t e = explicit_.size();
        if (kinds_.size() != e || fills_.size() != e || sizes_.size() != e || position_offsets_.size() != e + 1 ||
            value_offsets_.size() != e + 1 || background_docs_.size() != background_values_.size() ||
            class_counts_.size() != class_values_.size() || class_of_doc_.size() != documents_) {
            damaged("the weight columns' tables do not fit together");
        }
        // The stored columns: terms that have a column, each in its place.
        check_terms(explicit_, r.vocabulary, "the stored weight columns");
        if (!std::includes(terms_.begin(), terms_.end(), explicit_.begin(), explicit_.end())) {
            damaged("a stored weight column of a term without one");
        }
        check_offsets(position_offsets_, positions_.size(), "the stored columns' position offsets");
        check_offsets(value_offsets_, values_.size(), "the stored columns' value offsets");
        const std::uint8_t *kinds = kinds_.data();
        const std::uint64_t *sizes = sizes_.data();
        const std::uint64_t *p = position_offsets_.data();
        const std::uint64_t *v = value_offsets_.data();
        for (std::size_t c = 0; c < e; ++c) {
            const std::uint64_t positions = p[c + 1] - p[c], values = v[c + 1] - v[c];
            const bool fits = kinds[c] == explicit_dense ? positions == 0 && values == sizes[c]
                              : kinds[c] == explicit_sparse ? positions == values && sizes[c] <= r.count_limit
                                                            : false;
            if (!fits) {
                damaged("stored weight column " + std::to_string(c) + " does not fit its kind and size");
            }
        }
        // The rebuilt columns: a weight table of classes, each listing its
        // counts ascending, and the documents every rebuilt column lists.
        if (class_offsets_.empty()) {
            if (!class_counts_.empty() || documents_ != 0) {
                damaged("weights by length class without classes");
            }
        } else {
            check_offsets(class_offsets_, class_counts_.size(), "the length classes' offsets");
        }
        const std::uint64_t *offsets = class_offsets_.data();
        const std::uint64_t *counts = class_counts_.data();
        for (std::size_t c = 0; c + 1 < class_offsets_.size(); ++c) {
            for (std::uint64_t i = offsets[c] + 1; i < offsets[c + 1]; ++i) {
                if (counts[i] <= counts[i - 1]) {
                    damaged("length class " + std::to_string(c) + " lists its counts out of order");
                }
            }
        }
        const DocId *background = background_docs_.data();
        for (std::size_t i = 0; i < background_docs_.size(); ++i) {
            if (background[i] >= documents_ || (i > 0 && background[i] <= background[i - 1])) {
                damaged("the documents every rebuilt column lists are out of order or past " +
                        std::to_string(documents_));
            }
        }
        if (terms_.size() > explicit_.size() && (documents_ == 0 || freq_.documents() < documents_)) {
            damaged("weight columns with nothing to rebuild them from");
        }
        if (r.complete) {
            checked_as_file("the weight columns", [&] { check_all(); });
        }
    }

    const Array<TermId> &terms() const override { return terms_; }

    Column column(TermId id) const override {
        const TermId *it = std::lower_bound(explicit_.begin(), explicit_.end(), id);
        if (it != explicit_.end() && *it == id) {
            return stored(static_cast<std::size_t>(it - explicit_.begin()));
        }
        return derive(id);
    }

private:
    // Everything a column reads, for every column, without building them:
    // the stored columns' positions, each document's class, and a weight for
    // every (class, count) of the postings the rebuilt columns list.
    void check_all() const {
        for (std::size_t c = 0; c < explicit_.size(); ++c) {
            stored(c);
        }
        const std::uint32_t *classes = class_of_doc_.data();
        const std::uint64_t class_count = class_offsets_.empty() ? 0 : class_offsets_.size() - 1;
        for (std::uint64_t d = 0; d < documents_; ++d) {
            if (classes[d] >= class_count) {
                damaged("document " + std::to_string(d) + " has no length class");
            }
        }
        // Which counts below 255 each class weighs, a bit each: one test per
        // posting (larger counts are looked up).
        std::vector<std::uint64_t> small(class_count * 4, 0);
        const std::uint64_t *offsets = class_offsets_.data();
        const std::uint64_t *counts = class_counts_.data();
        for (std::uint64_t c = 0; c < class_count; ++c) {
            for (std::uint64_t i = offsets[c]; i < offsets[c + 1] && counts[i] < CountArray::escape; ++i) {
                small[c * 4 + counts[i] / 64] |= std::uint64_t{1} << (counts[i] % 64);
            }
        }
        freq_.check();
        const DocId *docs = freq_.doc_array().data();
        const std::uint8_t *marks = freq_.counts().small().data();
        const TermId *stored_terms = explicit_.begin();
        for (TermId id : terms_) {
            while (stored_terms != explicit_.end() && *stored_terms < id) {
                ++stored_terms;
            }
            if (stored_terms != explicit_.end() && *stored_terms == id) {
                continue;
            }
            const auto [first, last] = postings(id);
            for (std::size_t p = first; p < last; ++p) {
                const std::uint32_t cls = classes[docs[p]];
                const std::uint8_t mark = marks[p];
                if (mark == CountArray::escape || (small[cls * 4 + mark / 64] >> (mark % 64) & 1) == 0) {
                    weight(docs[p], freq_.count(p));
                }
            }
        }
    }

    // The postings of a rebuilt column: the term's among the first
    // `documents` documents, checked.
    std::pair<std::size_t, std::size_t> postings(TermId id) const {
        const std::size_t t = freq_.place(id);
        if (t >= freq_.terms()) {
            return {0, 0};
        }
        if (!freq_.checked()) {
            freq_.check_term(t);
        }
        return freq_.range_before(id, documents_);
    }

    Column stored(std::size_t e) const {
        const std::uint64_t p0 = position_offsets_[e], p1 = position_offsets_[e + 1];
        const std::uint64_t v0 = value_offsets_[e], v1 = value_offsets_[e + 1];
        const std::uint64_t size = sizes_[e];
        if (kinds_[e] == explicit_dense) {
            return Column::dense(values_.slice(v0, v1 - v0));
        }
        const DocId *positions = positions_.part(p0, p1 - p0);
        for (std::uint64_t i = 0; i < p1 - p0; ++i) {
            if (positions[i] >= size || (i > 0 && positions[i] <= positions[i - 1])) {
                damaged("a weight column lists documents out of order or past its size");
            }
        }
        return Column::sparse(size, fills_[e], positions_.slice(p0, p1 - p0), values_.slice(v0, v1 - v0));
    }

    double weight(DocId d, Count count) const {
        const std::uint32_t cls = class_of_doc_[d];
        if (cls + std::uint64_t{1} >= class_offsets_.size()) {
            damaged("a document of no length class");
        }
        const std::uint64_t *counts = class_counts_.data();
        const std::uint64_t *begin = counts + class_offsets_[cls];
        const std::uint64_t *end = counts + class_offsets_[cls + 1];
        const std::uint64_t *it = std::lower_bound(begin, end, count);
        if (it == end || *it != count) {
            damaged("no weight for a document's count");
        }
        return class_values_[static_cast<std::size_t>(it - counts)];
    }

    // The column the postings reproduce: the term's postings among the first
    // `documents` documents, weighed by (length class, count), and the
    // listed documents that lack it. Only the term's postings are read.
    Column derive(TermId id) const {
        const auto [first, last] = postings(id);
        const std::size_t n = last - first;
        const DocId *docs = freq_.doc_array().part(first, n);
        const std::uint8_t *marks = freq_.counts().small().part(first, n);
        auto count = [&](std::size_t i) -> Count {
            return marks[i] != CountArray::escape ? marks[i] : freq_.count(first + i);
        };
        std::vector<double> values;
        values.reserve(n + background_docs_.size());
        if (background_docs_.empty()) {
            // The column lists exactly the term's postings: its positions are
            // the postings themselves, in place.
            for (std::size_t i = 0; i < n; ++i) {
                values.push_back(weight(docs[i], count(i)));
            }
            return Column::sparse(documents_, fill_, freq_.doc_array().slice(first, n), std::move(values));
        }
        std::vector<DocId> positions;
        positions.reserve(values.capacity());
        std::size_t i = 0, b = 0;
        const DocId *background = background_docs_.data();
        while (i < n || b < background_docs_.size()) {
            const DocId posting = i < n ? docs[i] : UINT32_MAX;
            const DocId lacking = b < background_docs_.size() ? background[b] : UINT32_MAX;
            const DocId d = std::min(posting, lacking);
            positions.push_back(d);
            if (posting == d) {
                values.push_back(weight(d, count(i)));
                ++i;
                b += lacking == d;
            } else {
                values.push_back(background_values_[b]);
                ++b;
            }
        }
        return Column::sparse(documents_, fill_, std::move(positions), std::move(values));
    }

    FreqTable freq_;
    Array<TermId> terms_;
    Array<TermId> explicit_;
    Array<std::uint8_t> kinds_;
    Array<double> fills_;
    Array<std::uint64_t> sizes_, position_offsets_, value_offsets_;
    Array<DocId> positions_;
    Array<double> values_;
    double fill_ = 0.0;
    std::uint64_t documents_ = 0;
    Array<std::uint32_t> class_of_doc_;
    Array<DocId> background_docs_;
    Array<double> background_values_;
    Array<std::uint64_t> class_offsets_, class_counts_;
    Array<double> class_values_;
};

void read_member(const Reading &r, const Member &member, Base &model) {
    const IndexImage &image = r.image;
    const std::string &name = member.name;
    std::visit(
        [&](auto *value) {
            using T = std::remove_pointer_t<decltype(value)>;
            if constexpr (std::is_same_v<T, double>) {
                *value = image.scalar<double>(name, Kind::f64);
            } else if constexpr (std::is_same_v<T, Count>) {
                *value = image.scalar<std::uint64_t>(name, Kind::u64);
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                *value = image.scalar<std::uint32_t>(name, Kind::u32);
            } else if constexpr (std::is_same_v<T, Array<Count>>) {
                *value = image.array<std::uint64_t>(name, Kind::u64);
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                *value = image.array<double>(name, Kind::f64).to_vector();
            } else if constexpr (std::is_same_v<T, TermValues>) {
                *value = read_term_values(r, name);
            } else if constexpr (std::is_same_v<T, WeightTable>) {
                // After freq, which the columns read.
                *value = WeightTable(std::make_shared<FileColumns>(r, name, model.freq));
            } else if constexpr (std::is_same_v<T, FreqTable>) {
                *value = read_freq(r, name);
            } else if constexpr (std::is_same_v<T, std::vector<TermValues>>) {
                const std::uint64_t count = table_count(image, name);
                value->clear();
                for (std::uint64_t i = 0; i < count; ++i) {
                    value->push_back(read_term_values(r, name + "." + std::to_string(i)));
                }
            } else if constexpr (std::is_same_v<T, std::vector<std::vector<Count>>>) {
                const Array<std::uint64_t> offsets = image.array<std::uint64_t>(name + ".offsets", Kind::u64);
                const Array<std::uint64_t> values = image.array<std::uint64_t>(name + ".values", Kind::u64);
                check_offsets(offsets, values.size(), "the offsets of table '" + name + "'");
                value->clear();
                for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
                    value->emplace_back(values.begin() + offsets[i], values.begin() + offsets[i + 1]);
                }
            } else {
                const std::uint64_t count = table_count(image, name);
                value->clear();
                for (std::uint64_t i = 0; i < count; ++i) {
                    value->push_back(read_freq(r, name + "." + std::to_string(i)));
                }
            }
        },
        member.field);
}

}  // namespace

namespace {

// The slot table of the vocabulary for a file: at most two thirds full rather
// than half, so it costs less room; look-ups stay short, and the first term
// interned after a load rebuilds it at the usual size.
std::vector<Vocabulary::Slot> compact_slots(const Vocabulary &vocab) {
    std::size_t capacity = 1024;
    while (2 * capacity < 3 * vocab.size()) {
        capacity *= 2;
    }
    std::vector<Vocabulary::Slot> slots(capacity, Vocabulary::Slot{Vocabulary::none, 0});
    for (TermId id = 0; id < vocab.size(); ++id) {
        const std::uint64_t h = Vocabulary::hash(vocab.term(id));
        std::size_t i = h & (capacity - 1);
        while (slots[i].id != Vocabulary::none) {
            i = (i + 1) & (capacity - 1);
        }
        slots[i] = {id, static_cast<std::uint32_t>(h >> 32)};
    }
    return slots;
}

}  // namespace

void add_model(const Base &model, IndexWriter &writer) {
    Base &readable = const_cast<Base &>(model);  // key_table() names members; nothing is changed
    const Vocabulary &vocab = model.vocab;
    writer.add("vocab.bytes", Kind::u8, vocab.bytes().data(), vocab.bytes().size());
    writer.add("vocab.starts", Kind::u64, vocab.starts().data(), vocab.starts().size());
    writer.add_owned("vocab.slots", Kind::pair_u32, compact_slots(vocab));
    writer.add_owned("counts", Kind::u64, std::vector<std::uint64_t>{model.counts ? 1u : 0u});
    std::uint64_t largest = 0;
    for (const Member &member : members_of(readable)) {
        add_member(model, member, writer, largest);
    }
    // The analyzer that made the tokens, when the model was fitted from
    // texts; a file without the section loads with none.
    if (model.analyzer) {
        const std::string options = model.analyzer->options().serialize();
        writer.add_owned("analyzer", Kind::u8, std::vector<char>(options.begin(), options.end()));
    }
    // A reader takes no count larger than an eighth of the file's size: a
    // table that claims more documents, or a column more values, than its
    // arrays hold (written by hand: a list of many empty documents) is backed
    // by zero bytes, as it is by its own bytes in a model file.
    if (largest > UINT64_MAX / bytes_per_count) {
        throw std::length_error("A table of " + std::to_string(largest) + " documents or values");
    }
    writer.pad_to(largest * bytes_per_count);
}

void read_model(const IndexImage &image, Base &fresh) {
    if (image.class_name() != fresh.name()) {
        throw std::invalid_argument("The index file holds a " + image.class_name() + " model, not a " +
                                    fresh.name() + " one");
    }
    fresh.vocab = read_vocabulary(image);
    const std::uint64_t counts = one_u64(image, "counts");
    if (counts > 1) {
        damaged("a count mode of " + std::to_string(counts));
    }
    fresh.counts = counts != 0;
    const Reading reading{image, fresh.vocab.size(), image.file_size() / bytes_per_count, !image.deferred()};
    std::vector<Member> members = members_of(fresh);
    // freq before tf, whose columns read it.
    std::stable_partition(members.begin(), members.end(),
                          [&](const Member &m) { return !std::holds_alternative<WeightTable *>(m.field); });
    for (const Member &member : members) {
        read_member(reading, member, fresh);
    }
    if (image.has("analyzer")) {
        const Array<char> bytes = image.array<char>("analyzer", Kind::u8);
        fresh.analyzer = std::make_shared<const analysis::Analyzer>(
            analysis::Options::parse(std::string_view(bytes.data(), bytes.size())));
    }
    image.check_all_taken();
}

}  // namespace quorvex::index
