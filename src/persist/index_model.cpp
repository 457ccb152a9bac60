#include "persist/index_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "core/bitpack.h"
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

[[noreturn]] void damaged(const std::string &what) { IndexImage::damaged(what); }

std::uint64_t one_u64(const IndexImage &image, const std::string &name) {
    return image.scalar<std::uint64_t>(name, Kind::u64);
}

// ---------------------------------------------------------------------------
// Postings: the blocks as they are in memory.

void add_postings(const std::string &name, const FreqTable &table, IndexWriter &writer) {
    writer.add_owned(name + ".documents", Kind::u64, std::vector<std::uint64_t>{table.documents()});
    // A fitted table's terms are the ids 0, 1, 2, ...: a mark says so.
    const Array<TermId> &terms = table.term_ids();
    bool identity = true;
    for (std::size_t t = 0; t < terms.size() && identity; ++t) {
        identity = terms[t] == t;
    }
    writer.add_owned(name + ".identity", Kind::u64, std::vector<std::uint64_t>{identity ? 1u : 0u});
    writer.add(name + ".terms", Kind::u32, identity ? nullptr : terms.data(), identity ? 0 : terms.size());
    writer.add(name + ".offsets", Kind::u64, table.offsets().data(), table.offsets().size());
    writer.add(name + ".term_blocks", Kind::u64, table.term_blocks().data(), table.term_blocks().size());
    writer.add(name + ".block_last", Kind::u32, table.block_lasts().data(), table.block_lasts().size());
    writer.add(name + ".block_at", Kind::u64, table.block_at().data(), table.block_at().size());
    writer.add(name + ".data", Kind::u8, table.data().data(), table.data().size());
}

// Postings read whole (a read load, a pickle) are checked whole at once; a
// mapped table term by term, as queries first read each.
FreqTable read_postings(const IndexImage &image, const std::string &name, std::size_t vocabulary) {
    const std::uint64_t documents = one_u64(image, name + ".documents");
    Array<std::uint64_t> offsets = image.array<std::uint64_t>(name + ".offsets", Kind::u64);
    Array<TermId> terms;
    if (one_u64(image, name + ".identity") != 0) {
        if (offsets.empty() || offsets.size() - 1 > vocabulary) {
            damaged("postings '" + name + "' of terms past the vocabulary");
        }
        // Ids 0, 1, 2, ...: as many as the offsets say, which the file's own
        // bytes bound.
        std::vector<TermId> ids(offsets.size() - 1);
        for (std::size_t t = 0; t < ids.size(); ++t) {
            ids[t] = static_cast<TermId>(t);
        }
        terms = Array<TermId>(std::move(ids));
    } else {
        terms = image.array<TermId>(name + ".terms", Kind::u32);
        for (TermId id : terms) {
            if (id >= vocabulary) {
                damaged("postings '" + name + "' of a term past the vocabulary");
            }
        }
    }
    const bool identity = one_u64(image, name + ".identity") != 0;
    FreqTable table(documents, std::move(terms), std::move(offsets),
                    image.array<std::uint64_t>(name + ".term_blocks", Kind::u64),
                    image.array<DocId>(name + ".block_last", Kind::u32),
                    image.array<std::uint64_t>(name + ".block_at", Kind::u64),
                    image.array<std::uint8_t>(name + ".data", Kind::u8), false);
    if (identity) {
        table.terms_known_in_order();
    }
    if (image.verified()) {
        table.check();
    }
    return table;
}

// ---------------------------------------------------------------------------
// Weights: the derived part as its tables, explicit columns whole.

enum ColumnKind : std::uint8_t { explicit_sparse = 0, explicit_dense = 1 };

bool same_postings(const FreqTable &a, const FreqTable &b) {
    return a.documents() == b.documents() && a.data().data() == b.data().data() &&
           a.data().size() == b.data().size() && a.term_ids().data() == b.term_ids().data() &&
           a.block_at().data() == b.block_at().data();
}

void add_weights(const Base &model, const std::string &name, const WeightTable &tf, IndexWriter &writer) {
    const std::shared_ptr<const DerivedWeights> &derived = tf.derived();
    std::uint64_t mode = 0;
    if (derived) {
        mode = tf.derived_covers_postings() ? 1 : 2;
    }
    writer.add_owned(name + ".derived", Kind::u64, std::vector<std::uint64_t>{mode});
    if (derived) {
        const DerivedWeights &w = *derived;
        writer.add(name + ".derived_terms", Kind::u32, tf.derived_terms().data(), tf.derived_terms().size());
        writer.add_owned(name + ".documents", Kind::u64, std::vector<std::uint64_t>{w.documents});
        writer.add_owned(name + ".presence", Kind::u64, std::vector<std::uint64_t>{w.presence ? 1u : 0u});
        writer.add(name + ".class_of_doc", Kind::u32, w.class_of_doc.data(), w.class_of_doc.size());
        writer.add(name + ".dense", Kind::f64, w.dense.data(), w.dense.size());
        writer.add(name + ".large_offsets", Kind::u64, w.large_offsets.data(), w.large_offsets.size());
        writer.add(name + ".large_counts", Kind::u64, w.large_counts.data(), w.large_counts.size());
        writer.add(name + ".large_values", Kind::f64, w.large_values.data(), w.large_values.size());
        writer.add(name + ".fill", Kind::f64, &w.fill, 1);
        writer.add(name + ".background_docs", Kind::u32, w.background_docs.data(), w.background_docs.size());
        writer.add(name + ".background_values", Kind::f64, w.background_values.data(),
                   w.background_values.size());
        writer.add(name + ".term_max", Kind::f64, w.term_max.data(), w.term_max.size());
        writer.add(name + ".block_max", Kind::f64, w.block_max.data(), w.block_max.size());
        writer.add(name + ".index_places", Kind::u32, w.index_places.data(), w.index_places.size());
        writer.add(name + ".index_bits", Kind::u64, w.index_bits.data(), w.index_bits.size());
        writer.add(name + ".index_before", Kind::u32, w.index_before.data(), w.index_before.size());
        const bool of_freq = same_postings(w.postings, model.freq);
        writer.add_owned(name + ".postings_of_freq", Kind::u64, std::vector<std::uint64_t>{of_freq ? 1u : 0u});
        if (!of_freq) {
            add_postings(name + ".postings", w.postings, writer);
        }
    }
    // Explicit columns: every one that the derived part does not give.
    std::vector<TermId> explicit_terms;
    std::vector<std::uint8_t> kinds;
    std::vector<double> fills;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> position_offsets{0};
    std::vector<std::uint64_t> value_offsets{0};
    // Columns of an earlier derived part, kept per term, are stored sparse.
    auto stored = std::make_shared<std::vector<Column>>();
    tf.for_each_explicit([&](TermId id, const Column &column) {
        const Column plain = column.explicit_form();
        explicit_terms.push_back(id);
        kinds.push_back(plain.is_dense() ? explicit_dense : explicit_sparse);
        fills.push_back(plain.fill());
        sizes.push_back(plain.size());
        position_offsets.push_back(position_offsets.back() + plain.positions().size());
        value_offsets.push_back(value_offsets.back() + plain.values().size());
        stored->push_back(plain);
    });
    writer.keep(stored);
    writer.add_owned(name + ".explicit", Kind::u32, std::move(explicit_terms));
    writer.add_owned(name + ".kinds", Kind::u8, std::move(kinds));
    writer.add_owned(name + ".fills", Kind::f64, std::move(fills));
    writer.add_owned(name + ".sizes", Kind::u64, std::move(sizes));
    writer.add_owned(name + ".position_offsets", Kind::u64, std::move(position_offsets));
    writer.add_owned(name + ".value_offsets", Kind::u64, std::move(value_offsets));
    writer.add(name + ".positions", Kind::u32, nullptr, 0);
    for (const Column &column : *stored) {
        writer.append(column.positions().data(), column.positions().size());
    }
    writer.add(name + ".values", Kind::f64, nullptr, 0);
    for (const Column &column : *stored) {
        writer.append(column.values().data(), column.values().size());
    }
}

// Explicit columns, built on first use: nothing here reads the large arrays
// at load; each column checks what it reads when it is built.
class StoredColumns : public ColumnSource {
public:
    StoredColumns(const IndexImage &image, const std::string &name, std::size_t vocabulary) {
        explicit_ = image.array<TermId>(name + ".explicit", Kind::u32);
        kinds_ = image.array<std::uint8_t>(name + ".kinds", Kind::u8);
        fills_ = image.array<double>(name + ".fills", Kind::f64);
        sizes_ = image.array<std::uint64_t>(name + ".sizes", Kind::u64);
        position_offsets_ = image.array<std::uint64_t>(name + ".position_offsets", Kind::u64);
        value_offsets_ = image.array<std::uint64_t>(name + ".value_offsets", Kind::u64);
        positions_ = image.array<DocId>(name + ".positions", Kind::u32);
        values_ = image.array<double>(name + ".values", Kind::f64);
        const std::size_t e = explicit_.size();
        if (kinds_.size() != e || fills_.size() != e || sizes_.size() != e || position_offsets_.size() != e + 1 ||
            value_offsets_.size() != e + 1) {
            damaged("the weight columns' tables do not fit together");
        }
        for (std::size_t i = 0; i < e; ++i) {
            if (explicit_[i] >= vocabulary || (i > 0 && explicit_[i] <= explicit_[i - 1])) {
                damaged("weight columns of terms out of order or past the vocabulary");
            }
        }
    }

    const Array<TermId> &terms() const override { return explicit_; }

    Column column(TermId id) const override {
        const TermId *it = std::lower_bound(explicit_.begin(), explicit_.end(), id);
        if (it == explicit_.end() || *it != id) {
            damaged("no weight column for a listed term");
        }
        return stored(static_cast<std::size_t>(it - explicit_.begin()));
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

    Array<TermId> explicit_;
    Array<std::uint8_t> kinds_;
    Array<double> fills_;
    Array<std::uint64_t> sizes_, position_offsets_, value_offsets_;
    Array<DocId> positions_;
    Array<double> values_;
};

WeightTable read_weights(const IndexImage &image, const std::string &name, const FreqTable &freq,
                         std::size_t vocabulary) {
    WeightTable table(std::make_shared<StoredColumns>(image, name, vocabulary));
    const std::uint64_t mode = one_u64(image, name + ".derived");
    if (mode == 0) {
        return table;
    }
    if (mode > 2) {
        damaged("weight table '" + name + "' of unknown form " + std::to_string(mode));
    }
    auto w = std::make_shared<DerivedWeights>();
    w->documents = one_u64(image, name + ".documents");
    w->presence = one_u64(image, name + ".presence") != 0;
    w->class_of_doc = image.array<std::uint32_t>(name + ".class_of_doc", Kind::u32);
    w->dense = image.array<double>(name + ".dense", Kind::f64);
    w->large_offsets = image.array<std::uint64_t>(name + ".large_offsets", Kind::u64);
    w->large_counts = image.array<std::uint64_t>(name + ".large_counts", Kind::u64);
    w->large_values = image.array<double>(name + ".large_values", Kind::f64);
    w->fill = image.scalar<double>(name + ".fill", Kind::f64);
    w->background_docs = image.array<DocId>(name + ".background_docs", Kind::u32);
    w->background_values = image.array<double>(name + ".background_values", Kind::f64);
    w->term_max = image.array<double>(name + ".term_max", Kind::f64);
    w->block_max = image.array<double>(name + ".block_max", Kind::f64);
    w->index_places = image.array<std::uint32_t>(name + ".index_places", Kind::u32);
    w->index_bits = image.array<std::uint64_t>(name + ".index_bits", Kind::u64);
    w->index_before = image.array<std::uint32_t>(name + ".index_before", Kind::u32);
    w->postings = one_u64(image, name + ".postings_of_freq") != 0 ? freq : read_postings(image, name + ".postings", vocabulary);
    w->check();
    w->indexes_unchecked();
    if (image.verified()) {
        w->check_indexes();
    }
    if (w->term_max.empty() && w->postings.terms() > 0) {
        w->compute_ranking_data();  // a file that lacks them
    }
    std::vector<TermId> covered;
    if (mode == 2) {
        const Array<TermId> terms = image.array<TermId>(name + ".derived_terms", Kind::u32);
        for (std::size_t i = 0; i < terms.size(); ++i) {
            if (terms[i] >= vocabulary || (i > 0 && terms[i] <= terms[i - 1])) {
                damaged("derived weight columns of terms out of order or past the vocabulary");
            }
        }
        covered = terms.to_vector();
    }
    // The explicit columns keep their source: install_derived must not build
    // them, so the derived part is put in first, on an empty table.
    WeightTable result;
    result.install_derived(std::move(w), mode == 1, std::move(covered));
    return WeightTable::with_source(std::move(result), std::make_shared<StoredColumns>(image, name, vocabulary));
}

// ---------------------------------------------------------------------------
// Term values.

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

// The number of tables of a list of tables, bounded by what the file can hold.
std::uint64_t table_count(const IndexImage &image, const std::string &name) {
    const std::uint64_t count = one_u64(image, name + ".tables");
    if (count > image.file_size()) {
        damaged("section '" + name + ".tables' claims " + std::to_string(count) + " tables");
    }
    return count;
}

// ---------------------------------------------------------------------------
// Version 1: raw postings and weight tables by (class, count), converted at
// load into the forms above, every array checked on the way.

FreqTable read_postings_v1(const IndexImage &image, const std::string &name) {
    const Array<TermId> terms = image.array<TermId>(name + ".terms", Kind::u32);
    const Array<std::uint64_t> offsets = image.array<std::uint64_t>(name + ".offsets", Kind::u64);
    const Array<DocId> docs = image.array<DocId>(name + ".docs", Kind::u32);
    const Array<std::uint8_t> counts = image.array<std::uint8_t>(name + ".counts", Kind::u8);
    struct Escape {
        std::uint64_t at;
        std::uint64_t count;
    };
    const Array<Escape> escapes = image.array<Escape>(name + ".escapes", Kind::pair_u64);
    const std::uint64_t documents = one_u64(image, name + ".documents");
    if (terms.empty() && offsets.empty() && docs.empty()) {
        return FreqTable();  // never filled (BM25F's own postings are per field)
    }
    if (offsets.size() != terms.size() + 1 || counts.size() != docs.size() || offsets[0] != 0 ||
        offsets.back() != docs.size()) {
        damaged("postings '" + name + "' do not fit their terms");
    }
    for (std::size_t i = 0; i < escapes.size(); ++i) {
        if (escapes[i].at >= counts.size() || (i > 0 && escapes[i].at <= escapes[i - 1].at)) {
            damaged("postings '" + name + "' escape counts out of order or past the postings");
        }
    }
    PostingsEncoder encoder(documents);
    std::vector<Count> term_counts;
    std::size_t e = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const std::uint64_t first = offsets[t];
        const std::uint64_t last = offsets[t + 1];
        if ((t > 0 && terms[t] <= terms[t - 1]) || last < first || last > docs.size()) {
            damaged("postings '" + name + "' list terms out of order or outside their section");
        }
        term_counts.clear();
        for (std::uint64_t p = first; p < last; ++p) {
            if (docs[p] >= documents || (p > first && docs[p] <= docs[p - 1])) {
                damaged("postings '" + name + "' list documents out of order or past " + std::to_string(documents));
            }
            Count c = counts[p];
            if (c == 0xFF) {
                while (e < escapes.size() && escapes[e].at < p) {
                    ++e;
                }
                if (e == escapes.size() || escapes[e].at != p) {
                    damaged("postings '" + name + "' lack an escaped count");
                }
                c = escapes[e].count;
            }
            term_counts.push_back(c);
        }
        encoder.add_term(terms[t], docs.data() + first, term_counts.data(), last - first);
    }
    return encoder.finish();
}

WeightTable read_weights_v1(const IndexImage &image, const std::string &name, const FreqTable &freq,
                            std::size_t vocabulary) {
    // The explicit columns as in version 3.
    auto stored = std::make_shared<StoredColumns>(image, name, vocabulary);
    Array<TermId> with_column = one_u64(image, name + ".terms_of_freq") != 0
                                    ? freq.term_ids()
                                    : image.array<TermId>(name + ".terms", Kind::u32);
    for (std::size_t i = 0; i < with_column.size(); ++i) {
        if (with_column[i] >= vocabulary || (i > 0 && with_column[i] <= with_column[i - 1])) {
            damaged("weight columns of terms out of order or past the vocabulary");
        }
    }
    // Rebuilt columns: the terms with a column that is not stored.
    std::vector<TermId> rebuilt;
    {
        const Array<TermId> &stored_terms = stored->terms();
        std::size_t s = 0;
        for (TermId id : with_column) {
            while (s < stored_terms.size() && stored_terms[s] < id) {
                ++s;
            }
            if (s == stored_terms.size() || stored_terms[s] != id) {
                rebuilt.push_back(id);
            }
        }
    }
    const std::uint64_t documents = one_u64(image, name + ".documents");
    if (rebuilt.empty()) {
        return WeightTable(stored);
    }
    if (documents == 0 || freq.documents() < documents) {
        damaged("weight columns with nothing to rebuild them from");
    }
    const Array<std::uint32_t> class_of_doc = image.array<std::uint32_t>(name + ".class_of_doc", Kind::u32);
    const Array<std::uint64_t> class_offsets = image.array<std::uint64_t>(name + ".class_offsets", Kind::u64);
    const Array<std::uint64_t> class_counts = image.array<std::uint64_t>(name + ".class_counts", Kind::u64);
    const Array<double> class_values = image.array<double>(name + ".class_values", Kind::f64);
    const Array<DocId> background_docs = image.array<DocId>(name + ".background_docs", Kind::u32);
    const Array<double> background_values = image.array<double>(name + ".background_values", Kind::f64);
    const std::size_t classes = class_offsets.empty() ? 0 : class_offsets.size() - 1;
    if (class_of_doc.size() != documents || class_offsets.empty() || class_offsets[0] != 0 ||
        class_offsets.back() != class_counts.size() || class_counts.size() != class_values.size()) {
        damaged("the weight columns' tables do not fit together");
    }
    for (std::size_t cls = 0; cls < classes; ++cls) {
        if (class_offsets[cls + 1] < class_offsets[cls]) {
            damaged("a length class outside its section");
        }
        for (std::uint64_t i = class_offsets[cls] + 1; i < class_offsets[cls + 1]; ++i) {
            if (class_counts[i] <= class_counts[i - 1]) {
                damaged("the counts of a length class are out of order");
            }
        }
    }
    auto w = std::make_shared<DerivedWeights>();
    w->documents = documents;
    w->presence = false;
    w->class_of_doc = class_of_doc;
    // Weights by (class, count) as the file lists them; pairs it lacks are
    // never read (every posting's pair is checked below).
    std::vector<double> dense(classes * DerivedWeights::dense_counts, NAN);
    std::vector<std::uint64_t> large_offsets(classes + 1, 0);
    std::vector<std::uint64_t> large_counts;
    std::vector<double> large_values;
    std::vector<std::uint8_t> known(classes * DerivedWeights::dense_counts, 0);
    for (std::size_t cls = 0; cls < classes; ++cls) {
        for (std::uint64_t i = class_offsets[cls]; i < class_offsets[cls + 1]; ++i) {
            const Count c = class_counts[i];
            if (c < DerivedWeights::dense_counts) {
                dense[cls * DerivedWeights::dense_counts + c] = class_values[i];
                known[cls * DerivedWeights::dense_counts + c] = 1;
            } else {
                large_counts.push_back(c);
                large_values.push_back(class_values[i]);
            }
        }
        large_offsets[cls + 1] = large_counts.size();
    }
    w->dense = Array<double>(std::move(dense));
    w->large_offsets = Array<std::uint64_t>(std::move(large_offsets));
    w->large_counts = Array<std::uint64_t>(std::move(large_counts));
    w->large_values = Array<double>(std::move(large_values));
    w->fill = image.scalar<double>(name + ".fill", Kind::f64);
    w->background_docs = background_docs;
    w->background_values = background_values;
    // The postings among the first `documents` documents, every one weighed.
    PostingsEncoder encoder(documents);
    std::vector<DocId> docs;
    std::vector<Count> counts;
    for (std::size_t t = 0; t < freq.terms(); ++t) {
        docs.clear();
        counts.clear();
        freq.for_each_posting(t, [&](DocId d, Count c) {
            if (d >= documents) {
                return;
            }
            const std::uint32_t cls = class_of_doc[d];
            if (cls >= classes) {
                damaged("a document of no length class");
            }
            if (c < DerivedWeights::dense_counts ? !known[cls * DerivedWeights::dense_counts + c]
                                                 : !std::binary_search(class_counts.data() + class_offsets[cls],
                                                                       class_counts.data() + class_offsets[cls + 1],
                                                                       c)) {
                damaged("no weight for a document's count");
            }
            docs.push_back(d);
            counts.push_back(c);
        });
        if (!docs.empty()) {
            encoder.add_term(freq.term(t), docs.data(), counts.data(), docs.size());
        }
    }
    w->postings = encoder.finish();
    w->check();
    w->compute_ranking_data();
    // The rebuilt columns are exactly the postings' terms when the file says
    // so and no column is stored.
    const bool all = rebuilt.size() == w->postings.terms() &&
                     std::equal(rebuilt.begin(), rebuilt.end(), w->postings.term_ids().begin());
    WeightTable result;
    result.install_derived(std::move(w), all, all ? std::vector<TermId>{} : std::move(rebuilt));
    return WeightTable::with_source(std::move(result), std::move(stored));
}

// ---------------------------------------------------------------------------
// Members.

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
                add_postings(name, *value, writer);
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
                    add_postings(name + "." + std::to_string(i), (*value)[i], writer);
                }
            }
        },
        member.field);
}

FreqTable read_freq(const IndexImage &image, const std::string &name, std::size_t vocabulary) {
    FreqTable table =
        image.version() == oldest_version ? read_postings_v1(image, name) : read_postings(image, name, vocabulary);
    if (image.version() == oldest_version) {
        for (TermId id : table.term_ids()) {
            if (id >= vocabulary) {
                damaged("postings '" + name + "' of a term past the vocabulary");
            }
        }
    }
    return table;
}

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
                *value = image.version() == oldest_version ? read_weights_v1(image, name, model.freq, vocabulary)
                                                           : read_weights(image, name, model.freq, vocabulary);
            } else if constexpr (std::is_same_v<T, FreqTable>) {
                *value = read_freq(image, name, vocabulary);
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
                    value->push_back(read_freq(image, name + "." + std::to_string(i), vocabulary));
                }
            }
        },
        member.field);
}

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
}

}  // namespace quorvex::index
