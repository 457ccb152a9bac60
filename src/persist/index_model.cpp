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
void add_weights(const Base &model, const std::string &name, const WeightTable &tf, IndexWriter &writer) {
    Derivation derivation(model);
    std::vector<TermId> terms;
    std::vector<TermId> explicit_terms;
    std::vector<std::uint8_t> kinds;
    std::vector<double> fills;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> position_offsets{0};
    std::vector<std::uint64_t> value_offsets{0};
    std::vector<const Column *> stored;
    tf.for_each([&](TermId id, const Column &column) {
        terms.push_back(id);
        if (derivation.derives(id, column)) {
            return;
        }
        explicit_terms.push_back(id);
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

void add_member(const Base &model, const Member &member, IndexWriter &writer) {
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
                add_weights(model, name, *value, writer);
            } else if constexpr (std::is_same_v<T, FreqTable>) {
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
                    add_freq(name + "." + std::to_string(i), (*value)[i], writer);
                }
            }
        },
        member.field);
}

// ---------------------------------------------------------------------------
// Reading.

[[noreturn]] void damaged(const std::string &what) { IndexImage::damaged(what); }

std::uint64_t one_u64(const IndexImage &image, const std::string &name) {
    return image.scalar<std::uint64_t>(name, Kind::u64);
}

// The number of tables of a list of tables, bounded by what the file can hold.
std::uint64_t table_count(const IndexImage &image, const std::string &name) {
    const std::uint64_t count = one_u64(image, name + ".tables");
    if (count > image.file_size()) {
        damaged("section '" + name + ".tables' claims " + std::to_string(count) + " tables");
    }
    return count;
}

TermValues read_term_values(const IndexImage &image, const std::string &name, std::size_t vocabulary) {
    if (image.has(name + ".present")) {
        Array<double> values = image.array<double>(name + ".values", Kind::f64);
        Array<std::uint8_t> present = image.array<std::uint8_t>(name + ".present", Kind::u8);
        const std::uint64_t count = one_u64(image, name + ".count");
        if (values.size() != present.size() || present.size() > vocabulary || count > present.size()) {
            damaged("table '" + name + "' does not fit its terms");
        }
        return TermValues(std::move(values), std::move(present), count);
    }
    const Array<TermId> ids = image.array<TermId>(name + ".ids", Kind::u32);
    const Array<double> values = image.array<double>(name + ".values", Kind::f64);
    if (ids.size() != values.size()) {
        damaged("table '" + name + "' has " + std::to_string(ids.size()) + " terms and " +
                std::to_string(values.size()) + " values");
    }
    TermValues table;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] >= vocabulary || table.contains(ids[i])) {
            damaged("table '" + name + "' names a term twice or past the vocabulary");
        }
        table[ids[i]] = values[i];
    }
    return table;
}

FreqTable read_freq(const IndexImage &image, const std::string &name) {
    Array<TermId> terms = image.array<TermId>(name + ".terms", Kind::u32);
    Array<std::uint64_t> offsets = image.array<std::uint64_t>(name + ".offsets", Kind::u64);
    Array<DocId> docs = image.array<DocId>(name + ".docs", Kind::u32);
    Array<std::uint8_t> counts = image.array<std::uint8_t>(name + ".counts", Kind::u8);
    Array<CountArray::Escape> escapes = image.array<CountArray::Escape>(name + ".escapes", Kind::pair_u64);
    if (terms.empty() && offsets.empty() && docs.empty()) {
        return FreqTable();  // never filled (BM25F's own postings are per field)
    }
    if (offsets.size() != terms.size() + 1 || counts.size() != docs.size()) {
        damaged("postings '" + name + "' do not fit their terms");
    }
    // Checked whole before a walk over all of it, term by term where a query
    // reads it (FreqTable::check, check_term).
    return FreqTable(one_u64(image, name + ".documents"), std::move(terms), std::move(offsets), std::move(docs),
                     CountArray(std::move(counts), std::move(escapes)), false);
}

// The columns of tf, built on first use. Nothing here reads the large
// arrays at load: each column checks what it reads when it is built.
class FileColumns : public ColumnSource {
public:
    FileColumns(const IndexImage &image, const std::string &name, const FreqTable &freq) : freq_(freq) {
        terms_ = one_u64(image, name + ".terms_of_freq") != 0 ? freq.term_ids()
                                                               : image.array<TermId>(name + ".terms", Kind::u32);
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
            class_counts_.size() != class_values_.size() || class_of_doc_.size() != documents_ ||
            (documents_ > 0 && class_offsets_.empty())) {
            damaged("the weight columns' tables do not fit together");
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
    // A part of a section, keeping the file alive as long as the column is.
    template <class T>
    static Array<T> sub(const Array<T> &array, std::uint64_t first, std::uint64_t last) {
        return Array<T>::view(array.data() + first, last - first, array.owner());
    }

    Column stored(std::size_t e) const {
        const std::uint64_t p0 = position_offsets_[e], p1 = position_offsets_[e + 1];
        const std::uint64_t v0 = value_offsets_[e], v1 = value_offsets_[e + 1];
        if (p0 > p1 || p1 > positions_.size() || v0 > v1 || v1 > values_.size()) {
            damaged("a weight column lies outside its section");
        }
        const std::uint64_t size = sizes_[e];
        if (kinds_[e] == explicit_dense) {
            if (v1 - v0 != size || p1 != p0) {
                damaged("a dense weight column of the wrong size");
            }
            return Column::dense(sub(values_, v0, v1));
        }
        if (kinds_[e] != explicit_sparse || p1 - p0 != v1 - v0) {
            damaged("a weight column of unknown kind, or with more values than positions");
        }
        for (std::uint64_t p = p0; p < p1; ++p) {
            if (positions_[p] >= size || (p > p0 && positions_[p] <= positions_[p - 1])) {
                damaged("a weight column lists documents out of order or past its size");
            }
        }
        return Column::sparse(size, fills_[e], sub(positions_, p0, p1), sub(values_, v0, v1));
    }

    double weight(DocId d, Count count) const {
        const std::uint32_t cls = class_of_doc_[d];
        if (cls + std::uint64_t{1} >= class_offsets_.size()) {
            damaged("a document of no length class");
        }
        const std::uint64_t first = class_offsets_[cls], last = class_offsets_[cls + 1];
        if (first > last || last > class_counts_.size()) {
            damaged("a length class outside its section");
        }
        const std::uint64_t *begin = class_counts_.data() + first;
        const std::uint64_t *end = class_counts_.data() + last;
        const std::uint64_t *it = std::lower_bound(begin, end, count);
        if (it == end || *it != count) {
            damaged("no weight for a document's count");
        }
        return class_values_[static_cast<std::size_t>(it - class_counts_.data())];
    }

    // The column the postings reproduce: the term's postings among the
    // first `documents` documents, weighed by (length class, count), and the
    // listed documents that lack it.
    Column derive(TermId id) const {
        if (documents_ == 0 || freq_.documents() < documents_) {
            damaged("a weight column with nothing to rebuild it from");
        }
        const std::size_t t = freq_.place(id);
        std::size_t first = 0, last = 0;
        if (t < freq_.terms()) {
            freq_.check_term(t);
            first = freq_.begin(id);
            last = freq_.end_before(id, documents_);
        }
        std::vector<double> values;
        values.reserve(last - first + background_docs_.size());
        if (background_docs_.empty()) {
            // The column lists exactly the term's postings: its positions are
            // the postings themselves, in place.
            for (std::size_t p = first; p < last; ++p) {
                values.push_back(weight(freq_.doc(p), freq_.count(p)));
            }
            return Column::sparse(documents_, fill_,
                                  Array<DocId>::view(freq_.docs() + first, last - first, freq_.doc_array().owner()),
                                  std::move(values));
        }
        std::vector<DocId> positions;
        positions.reserve(values.capacity());
        std::size_t p = first, b = 0;
        while (p < last || b < background_docs_.size()) {
            const DocId posting = p < last ? freq_.doc(p) : UINT32_MAX;
            const DocId lacking = b < background_docs_.size() ? background_docs_[b] : UINT32_MAX;
            const DocId d = std::min(posting, lacking);
            if (d >= documents_ || (!positions.empty() && d <= positions.back())) {
                damaged("listed documents out of order or past the documents");
            }
            positions.push_back(d);
            if (posting == d) {
                values.push_back(weight(d, freq_.count(p)));
                ++p;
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

void read_member(const IndexImage &image, const Member &member, Base &model) {
    const std::string &name = member.name;
    const std::size_t vocabulary = model.vocab.size();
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
                *value = read_term_values(image, name, vocabulary);
            } else if constexpr (std::is_same_v<T, WeightTable>) {
                // After freq, which the columns read.
                *value = WeightTable(std::make_shared<FileColumns>(image, name, model.freq));
            } else if constexpr (std::is_same_v<T, FreqTable>) {
                *value = read_freq(image, name);
            } else if constexpr (std::is_same_v<T, std::vector<TermValues>>) {
                const std::uint64_t count = table_count(image, name);
                value->clear();
                for (std::uint64_t i = 0; i < count; ++i) {
                    value->push_back(read_term_values(image, name + "." + std::to_string(i), vocabulary));
                }
            } else if constexpr (std::is_same_v<T, std::vector<std::vector<Count>>>) {
                const Array<std::uint64_t> offsets = image.array<std::uint64_t>(name + ".offsets", Kind::u64);
                const Array<std::uint64_t> values = image.array<std::uint64_t>(name + ".values", Kind::u64);
                value->clear();
                for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
                    if (offsets[i] > offsets[i + 1] || offsets[i + 1] > values.size()) {
                        damaged("table '" + name + "' lies outside its section");
                    }
                    value->emplace_back(values.begin() + offsets[i], values.begin() + offsets[i + 1]);
                }
            } else {
                const std::uint64_t count = table_count(image, name);
                value->clear();
                for (std::uint64_t i = 0; i < count; ++i) {
                    value->push_back(read_freq(image, name + "." + std::to_string(i)));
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
    for (const Member &member : members_of(readable)) {
        add_member(model, member, writer);
    }
    // The analyzer that made the tokens, when the model was fitted from
    // texts; a file without the section loads with none.
    if (model.analyzer) {
        const std::string options = model.analyzer->options().serialize();
        writer.add_owned("analyzer", Kind::u8, std::vector<char>(options.begin(), options.end()));
    }
}

void read_model(const IndexImage &image, Base &fresh) {
    if (image.class_name() != fresh.name()) {
        throw std::invalid_argument("The index file holds a " + image.class_name() + " model, not a " +
                                    fresh.name() + " one");
    }
    Array<Vocabulary::Slot> slots = image.array<Vocabulary::Slot>("vocab.slots", Kind::pair_u32);
    Array<std::uint64_t> starts = image.array<std::uint64_t>("vocab.starts", Kind::u64);
    if ((slots.size() & (slots.size() - 1)) != 0 || starts.empty() || slots.size() < starts.size() - 1) {
        damaged("the vocabulary's tables do not fit together");
    }
    fresh.vocab = Vocabulary(image.array<char>("vocab.bytes", Kind::u8), std::move(starts), std::move(slots));
    fresh.counts = one_u64(image, "counts") != 0;
    std::vector<Member> members = members_of(fresh);
    // freq before tf, whose columns read it.
    std::stable_partition(members.begin(), members.end(),
                          [&](const Member &m) { return !std::holds_alternative<WeightTable *>(m.field); });
    for (const Member &member : members) {
        read_member(image, member, fresh);
    }
    if (image.has("analyzer")) {
        const Array<char> bytes = image.array<char>("analyzer", Kind::u8);
        fresh.analyzer = std::make_shared<const analysis::Analyzer>(
            analysis::Options::parse(std::string_view(bytes.data(), bytes.size())));
    }
}

}  // namespace quorvex::index
