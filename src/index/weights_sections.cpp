/*
 * Writes a weight table as named sections of an index file and turns such sections back into a
 * table. A table has a derived part, whose weights come from shared tables and postings, and
 * explicit columns stored whole; each side handles both, and the readers join them at the end
 * through `with_source`. `add_weights` and `read_weights` agree on section names, kinds and the
 * mode number, so a change to one needs the same change in the other. `read_legacy_weights`
 * instead rebuilds the derived part from weights listed by length class and count. Counts and
 * offsets from the file are checked before they are used as indexes.
 */
#include "index/weights_sections.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/column.h"
#include "core/position_index.h"
#include "index/postings_sections.h"

namespace quorvex::index {

namespace {

// These numbers are the bytes of the `.kinds` section, so changing them would misread files
// already written.
enum ColumnKind : std::uint8_t { explicit_sparse = 0, explicit_dense = 1 };

// The documents' length classes, in the width the file holds them.
DocClasses doc_classes(const IndexImage &image, const std::string &name) {
    // The width follows the kind recorded for the section itself, not the file's version.
    // `add_weights` chose that kind from the class width: 1 byte gives u8, 2 give u16, any other
    // u32.
    switch (image.kind_of(name)) {
    case Kind::u8:
        return DocClasses(image.array<std::uint8_t>(name, Kind::u8));
    case Kind::u16:
        return DocClasses(image.array<std::uint16_t>(name, Kind::u16));
    default:
        return DocClasses(image.array<std::uint32_t>(name, Kind::u32));
    }
}

// The counts of the position indexes: 16-bit from a base per superblock, or
// before version 5, 32-bit for every word (split as they are read).
void read_index_counts(const IndexImage &image, const std::string &name, DerivedWeights &w) {
    if (image.version() >= 5) {
        w.index_before = image.array<std::uint16_t>(name + ".index_before", Kind::u16);
        w.index_base = image.array<std::uint32_t>(name + ".index_base", Kind::u32);
        return;
    }
    const Array<std::uint32_t> counts = image.array<std::uint32_t>(name + ".index_before", Kind::u32);
    std::vector<std::uint16_t> before;
    std::vector<std::uint32_t> base;
    // The number of words comes from `w.documents`, so the caller must have set that before this
    // call.
    const std::size_t words = PositionIndex::words_for(w.documents);
    // A table without position indexes leaves both arrays empty. This return comes before the
    // division test, so such a table is accepted even when `words` is 0.
    if (counts.empty()) {
        return;
    }
    // Every index takes exactly `words` counts: with 4 words, 12 counts are three indexes and 10
    // are refused. Testing for 0 first keeps the remainder from dividing by zero.
    if (words == 0 || counts.size() % words != 0) {
        damaged("weight table '" + name + "' whose position indexes do not fit the documents");
    }
    before.reserve(counts.size());
    for (std::size_t i = 0; i < counts.size(); i += words) {
        if (!PositionIndex::split_counts(counts.part(i, words), words, before, base)) {
            damaged("weight table '" + name + "' whose position index disagrees with its postings");
        }
    }
    w.index_before = std::move(before);
    w.index_base = std::move(base);
}

// The blocks' bounds: 16-bit, or before version 5, floats (rounded up to 16
// bits as they are read).
Array<std::uint16_t> read_block_bounds(const IndexImage &image, const std::string &name) {
    if (image.version() >= 5) {
        return image.array<std::uint16_t>(name, Kind::u16);
    }
    const Array<float> bounds = image.array<float>(name, Kind::f32);
    std::vector<std::uint16_t> out(bounds.size());
    const float *in = bounds.data();
    for (std::size_t b = 0; b < out.size(); ++b) {
        // Rounding up keeps the value an upper bound; rounded down, it could fall below a weight
        // in its block.
        out[b] = bound16_up(in[b]);
    }
    return Array<std::uint16_t>(std::move(out));
}

// Whether two tables share their arrays (where they start, read unchecked).
bool same_postings(const FreqTable &a, const FreqTable &b) {
    // Sizes are compared first, then addresses: `part(0, 0)` asks for no elements and serves only
    // to give the start. Equal contents in separate arrays count as different, which costs only
    // room, since `add_weights` then writes the postings under the table's own name.
    return a.documents() == b.documents() && a.data().size() == b.data().size() &&
           a.term_ids().size() == b.term_ids().size() && a.data().part(0, 0) == b.data().part(0, 0) &&
           a.block_at().same_memory(b.block_at()) && a.term_ids().part(0, 0) == b.term_ids().part(0, 0);
}

// The explicit columns: stored whole, one after the other.
std::uint64_t add_explicit(const std::string &name, const WeightTable &tf, IndexWriter &writer) {
    std::vector<TermId> terms;
    std::vector<std::uint8_t> kinds;
    std::vector<double> fills;
    std::vector<std::uint64_t> sizes;
    // Both offset lists begin with 0 and gain one entry per column, so they hold one entry more
    // than there are columns, even when there are none. A sparse column of 3 entries followed by a
    // dense one of 5 gives position offsets 0, 3, 3 and value offsets 0, 3, 8.
    std::vector<std::uint64_t> position_offsets{0};
    std::vector<std::uint64_t> value_offsets{0};
    // Columns of an earlier derived part, kept per term, are stored sparse.
    auto stored = std::make_shared<std::vector<Column>>();
    std::uint64_t longest = 0;
    tf.for_each_explicit([&](TermId id, const Column &column) {
        const Column plain = column.explicit_form();
        terms.push_back(id);
        kinds.push_back(plain.is_dense() ? explicit_dense : explicit_sparse);
        fills.push_back(plain.fill());
        sizes.push_back(plain.size());
        // A dense column's size is backed by as many values in the file. A sparse column's size is
        // a bare number that the reader holds against its count limit, so only sparse sizes count
        // here.
        if (!plain.is_dense()) {
            longest = std::max(longest, plain.size());
        }
        position_offsets.push_back(position_offsets.back() + plain.positions().size());
        value_offsets.push_back(value_offsets.back() + plain.values().size());
        stored->push_back(plain);
    });
    // The columns are handed to the writer so that the arrays appended below stay alive after this
    // function returns.
    writer.keep(stored);
    writer.add_owned(name + ".explicit", Kind::u32, std::move(terms));
    writer.add_owned(name + ".kinds", Kind::u8, std::move(kinds));
    writer.add_owned(name + ".fills", Kind::f64, std::move(fills));
    writer.add_owned(name + ".sizes", Kind::u64, std::move(sizes));
    writer.add_owned(name + ".position_offsets", Kind::u64, std::move(position_offsets));
    writer.add_owned(name + ".value_offsets", Kind::u64, std::move(value_offsets));
    // The section starts empty and grows by one column at a time. `append` names no section, so
    // all positions must be appended before `.values` is begun, and both loops must keep the
    // column order that the offsets were built in.
    writer.add(name + ".positions", Kind::u32, nullptr, 0);
    for (const Column &column : *stored) {
        writer.append(column.positions().data(), column.positions().size());
    }
    writer.add(name + ".values", Kind::f64, nullptr, 0);
    for (const Column &column : *stored) {
        writer.append(column.values().data(), column.values().size());
    }
    return longest;
}

// The explicit columns of a file, built on first use. What grows with the
// columns' number is checked here, at load; each column checks its positions
// when it is built (all of them at load when the reading is complete).
class StoredColumns : public ColumnSource {
public:
    StoredColumns(const Reading &r, const std::string &name) {
        const IndexImage &image = r.image;
        explicit_ = image.array<TermId>(name + ".explicit", Kind::u32);
        kinds_ = image.array<std::uint8_t>(name + ".kinds", Kind::u8);
        fills_ = image.array<double>(name + ".fills", Kind::f64);
        sizes_ = image.array<std::uint64_t>(name + ".sizes", Kind::u64);
        position_offsets_ = image.array<std::uint64_t>(name + ".position_offsets", Kind::u64);
        value_offsets_ = image.array<std::uint64_t>(name + ".value_offsets", Kind::u64);
        positions_ = image.array<DocId>(name + ".positions", Kind::u32);
        values_ = image.array<double>(name + ".values", Kind::f64);
        const std::size_t e = explicit_.size();
        // The tables are parallel, and the loops below index all of them by the same column
        // number, so their lengths must agree first. The offset tables need the extra closing
        // entry.
        if (kinds_.size() != e || fills_.size() != e || sizes_.size() != e || position_offsets_.size() != e + 1 ||
            value_offsets_.size() != e + 1) {
            damaged("the weight columns' tables do not fit together");
        }
        // `column` finds a term by binary search and the legacy reader compares this list with
        // others by merging, so the terms must be ascending.
        check_terms(explicit_, r.vocabulary, "the stored weight columns");
        check_offsets(position_offsets_, positions_.size(), "the stored columns' position offsets");
        check_offsets(value_offsets_, values_.size(), "the stored columns' value offsets");
        const std::uint8_t *kinds = kinds_.data();
        const std::uint64_t *sizes = sizes_.data();
        const std::uint64_t *p = position_offsets_.data();
        const std::uint64_t *v = value_offsets_.data();
        for (std::size_t c = 0; c < e; ++c) {
            // These differences are lengths only because the offsets were checked just above; a
            // descending pair would wrap around to a huge number.
            const std::uint64_t positions = p[c + 1] - p[c], values = v[c + 1] - v[c];
            // A dense column of size 5 needs no positions and 5 values. A sparse one with 3
            // positions needs 3 values, and its size may be anything up to the count limit. An
            // unknown kind never fits.
            const bool fits = kinds[c] == explicit_dense ? positions == 0 && values == sizes[c]
                              : kinds[c] == explicit_sparse ? positions == values && sizes[c] <= r.count_limit
                                                            : false;
            if (!fits) {
                damaged("stored weight column " + std::to_string(c) + " does not fit its kind and size");
            }
        }
        if (r.complete) {
            for (std::size_t c = 0; c < e; ++c) {
                // The column is built only for the checks that `stored` makes on its positions;
                // the result is dropped.
                stored(c);
            }
        }
    }

    const Array<TermId> &terms() const override { return explicit_; }

    // The place of the term in the sorted list is also its place in the parallel tables. Callers
    // may ask only for terms in `terms()`: another term is reported as damage, not answered with
    // an empty column.
    Column column(TermId id) const override {
        const TermId *first = explicit_.begin();
        const TermId *it = std::lower_bound(first, explicit_.end(), id);
        if (it == explicit_.end() || *it != id) {
            damaged("no weight column for a listed term");
        }
        return stored(static_cast<std::size_t>(it - first));
    }

private:
    // Builds column `e` from its slices of the shared arrays. Nothing is cached here, so each call
    // on a sparse column walks its positions again.
    Column stored(std::size_t e) const {
        const std::uint64_t p0 = position_offsets_[e], p1 = position_offsets_[e + 1];
        const std::uint64_t v0 = value_offsets_[e], v1 = value_offsets_[e + 1];
        const std::uint64_t size = sizes_[e];
        // A dense column has a value for every document, so its size is the number of values and
        // its stored fill is not used.
        if (kinds_[e] == explicit_dense) {
            return Column::dense(values_.slice(v0, v1 - v0));
        }
        const DocId *positions = positions_.part(p0, p1 - p0);
        for (std::uint64_t i = 0; i < p1 - p0; ++i) {
            // Positions must rise strictly and stay below the size: for size 6, the list 2, 5
            // passes, while 2, 5, 5 and 2, 6 fail. An empty list passes.
            if (positions[i] >= size || (i > 0 && positions[i] <= positions[i - 1])) {
                damaged("a weight column lists documents out of order or past its size");
            }
        }
        return Column::sparse(size, fills_[e], positions_.slice(p0, p1 - p0), values_.slice(v0, v1 - v0));
    }

    // Entry `e` of each table describes one column, except that the two offset tables hold a
    // closing entry as well. `positions_` and `values_` hold the data of all columns end to end.
    Array<TermId> explicit_;
    Array<std::uint8_t> kinds_;
    Array<double> fills_;
    Array<std::uint64_t> sizes_, position_offsets_, value_offsets_;
    Array<DocId> positions_;
    Array<double> values_;
};

// The documents the weights of absence list apart from the fill: ascending,
// below the documents.
void check_background(const Array<DocId> &docs, const Array<double> &values, std::uint64_t documents) {
    if (docs.size() != values.size()) {
        damaged("the weight columns' tables do not fit together");
    }
    const DocId *d = docs.data();
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Equal neighbours are refused along with descending ones: among 10 documents, 3, 7, 7
        // fails at the second 7, and a listed document 10 fails the range.
        if (d[i] >= documents || (i > 0 && d[i] <= d[i - 1])) {
            damaged("the documents every rebuilt column lists are out of order or past " +
                    std::to_string(documents));
        }
    }
}

}  // namespace

std::uint64_t add_weights(const Base &model, const std::string &name, const WeightTable &tf, IndexWriter &writer) {
    const std::shared_ptr<const DerivedWeights> &derived = tf.derived();
    std::uint64_t mode = 0;
    if (derived) {
        mode = tf.derived_covers_postings() ? 1 : 2;
    }
    // The mode is written even when there is no derived part, because the reader asks for it first
    // and a 0 tells it to look for no derived sections.
    writer.add_owned(name + ".derived", Kind::u64, std::vector<std::uint64_t>{mode});
    if (derived) {
        const DerivedWeights &w = *derived;
        // What a mapped load left to first use, checked before the bytes are
        // copied (see add_postings).
        w.check_whole();
        // Many sections below are added by pointer into these tables, down to the single `fill`
        // member, so the writer shares ownership of them. The cast only drops const from the
        // pointer type; nothing here changes the tables.
        writer.keep(std::const_pointer_cast<DerivedWeights>(derived));
        writer.add(name + ".derived_terms", Kind::u32, tf.derived_terms().data(), tf.derived_terms().size());
        writer.add_owned(name + ".documents", Kind::u64, std::vector<std::uint64_t>{w.documents});
        writer.add_owned(name + ".presence", Kind::u64, std::vector<std::uint64_t>{w.presence ? 1u : 0u});
        // The classes are written as raw bytes in their present width, and the section's kind
        // records that width for `doc_classes`.
        const unsigned class_width = w.class_of_doc.width();
        writer.add(name + ".class_of_doc", class_width == 1 ? Kind::u8 : class_width == 2 ? Kind::u16 : Kind::u32,
                   w.class_of_doc.bytes(), w.class_of_doc.size());
        writer.add(name + ".dense", Kind::f64, w.dense.data(), w.dense.size());
        writer.add(name + ".large_offsets", Kind::u64, w.large_offsets.data(), w.large_offsets.size());
        writer.add(name + ".large_counts", Kind::u64, w.large_counts.data(), w.large_counts.size());
        writer.add(name + ".large_values", Kind::f64, w.large_values.data(), w.large_values.size());
        writer.add(name + ".fill", Kind::f64, &w.fill, 1);
        writer.add(name + ".background_docs", Kind::u32, w.background_docs.data(), w.background_docs.size());
        writer.add(name + ".background_values", Kind::f64, w.background_values.data(),
                   w.background_values.size());
        if (w.bounds_exact) {
            writer.add(name + ".term_max", Kind::f32, w.term_max.data(), w.term_max.size());
            writer.add(name + ".block_max", Kind::u16, w.block_max.data(), w.block_max.size());
        } else {
            // Bounds kept since the fit, bounds but not exact: the file
            // holds the exact ones.
            std::vector<float> term_bounds;
            std::vector<std::uint16_t> block_bounds;
            // The exact bounds are computed into local vectors, which are moved into the writer
            // because they would not outlive this block.
            w.exact_bounds(term_bounds, block_bounds);
            writer.add_owned(name + ".term_max", Kind::f32, std::move(term_bounds));
            writer.add_owned(name + ".block_max", Kind::u16, std::move(block_bounds));
        }
        writer.add(name + ".index_places", Kind::u32, w.index_places.data(), w.index_places.size());
        writer.add(name + ".index_bits", Kind::u64, w.index_bits.data(), w.index_bits.size());
        writer.add(name + ".index_before", Kind::u16, w.index_before.data(), w.index_before.size());
        writer.add(name + ".index_base", Kind::u32, w.index_base.data(), w.index_base.size());
        // Postings shared with the model are recorded by the flag alone and not stored a second
        // time; the reader then takes the model's `freq`.
        const bool of_freq = same_postings(w.postings, model.freq);
        writer.add_owned(name + ".postings_of_freq", Kind::u64, std::vector<std::uint64_t>{of_freq ? 1u : 0u});
        if (!of_freq) {
            add_postings(name + ".postings", w.postings, writer);
        }
    }
    std::uint64_t longest = add_explicit(name, tf, writer);
    if (derived) {
        // The derived part's document count is also a bare number that the reader limits, so it
        // joins the maximum: a longest sparse column of 400 with 1000 documents returns 1000.
        longest = std::max(longest, derived->documents);
    }
    return longest;
}

WeightTable read_weights(const Reading &r, const std::string &name, const FreqTable &freq) {
    const IndexImage &image = r.image;
    // The explicit columns are read in every mode; in mode 0 they are the whole table.
    auto stored = std::make_shared<StoredColumns>(r, name);
    const std::uint64_t mode = one_u64(image, name + ".derived");
    if (mode == 0) {
        return WeightTable(std::move(stored));
    }
    if (mode > 2) {
        damaged("weight table '" + name + "' of unknown form " + std::to_string(mode));
    }
    auto w = std::make_shared<DerivedWeights>();
    w->documents = one_u64(image, name + ".documents");
    // The count is limited before anything depends on it; `read_index_counts` later derives its
    // words per index from it.
    if (w->documents > r.count_limit) {
        damaged("weight table '" + name + "' claims " + std::to_string(w->documents) +
                " documents, more than a file of " + std::to_string(image.file_size()) + " bytes holds");
    }
    const std::uint64_t presence = one_u64(image, name + ".presence");
    if (presence > 1) {
        damaged("weight table '" + name + "' of unknown mode " + std::to_string(presence));
    }
    w->presence = presence != 0;
    w->class_of_doc = doc_classes(image, name + ".class_of_doc");
    w->dense = image.array<double>(name + ".dense", Kind::f64);
    w->large_offsets = image.array<std::uint64_t>(name + ".large_offsets", Kind::u64);
    w->large_counts = image.array<std::uint64_t>(name + ".large_counts", Kind::u64);
    w->large_values = image.array<double>(name + ".large_values", Kind::f64);
    w->fill = image.scalar<double>(name + ".fill", Kind::f64);
    w->background_docs = image.array<DocId>(name + ".background_docs", Kind::u32);
    w->background_values = image.array<double>(name + ".background_values", Kind::f64);
    w->term_max = image.array<float>(name + ".term_max", Kind::f32);
    w->block_max = read_block_bounds(image, name + ".block_max");
    w->index_places = image.array<std::uint32_t>(name + ".index_places", Kind::u32);
    w->index_bits = image.array<std::uint64_t>(name + ".index_bits", Kind::u64);
    read_index_counts(image, name, *w);
    const std::uint64_t of_freq = one_u64(image, name + ".postings_of_freq");
    if (of_freq > 1) {
        damaged("weight table '" + name + "' of unknown postings " + std::to_string(of_freq));
    }
    // `freq` must already be read when the flag is set; otherwise the table has postings sections
    // of its own.
    w->postings = of_freq != 0 ? freq : read_postings(r, name + ".postings");
    checked_as_file("weight table '" + name + "'", [&] {
        // The checks wait until all the tables and the postings are in place, and this one comes
        // before the steps that prepare data from them.
        w->check();
        w->index_large_counts();
        w->ranking_data_unchecked();
        // Every query reads the classes of documents from all over the
        // collection, and the table of their weights: their checksums are
        // checked now, not piecemeal by the first queries, as the per-term
        // sections are.
        w->class_of_doc.check();
        w->dense.check();
        // These further checks run at load only for a complete reading.
        if (r.complete) {
            w->check_classes();
            w->check_weights();
            w->check_indexes();
        }
    });
    std::vector<TermId> covered;
    const Array<TermId> terms = image.array<TermId>(name + ".derived_terms", Kind::u32);
    // In mode 1 the covered terms are those of the postings, so a list beside them would be a
    // second answer to the same question. In mode 2 the list is the only source.
    if (mode == 1 && !terms.empty()) {
        damaged("the derived weight columns' terms are given twice");
    }
    if (mode == 2) {
        check_terms(terms, r.vocabulary, "the derived weight columns");
        covered = terms.to_vector();
    }
    // The explicit columns keep their source: the derived part is put in
    // first, on a table of no explicit columns.
    WeightTable result;
    result.install_derived(std::move(w), mode == 1, std::move(covered));
    return WeightTable::with_source(std::move(result), std::move(stored));
}

WeightTable read_legacy_weights(const Reading &r, const std::string &name, const FreqTable &freq) {
    const IndexImage &image = r.image;
    auto stored = std::make_shared<StoredColumns>(r, name);
    const std::uint64_t terms_of_freq = one_u64(image, name + ".terms_of_freq");
    const Array<TermId> listed = image.array<TermId>(name + ".terms", Kind::u32);
    // The terms with a column come either from the model's postings or from the list, never both.
    if (terms_of_freq > 1 || (terms_of_freq == 1 && !listed.empty())) {
        damaged("the weight columns' terms are given twice");
    }
    const Array<TermId> with_column = terms_of_freq != 0 ? freq.term_ids() : listed;
    check_terms(with_column, r.vocabulary, "the weight columns");
    const Array<TermId> &explicit_terms = stored->terms();
    // Every stored column must belong to a term that has a column. `includes` walks both lists
    // once and needs both ascending.
    if (!std::includes(with_column.begin(), with_column.end(), explicit_terms.begin(), explicit_terms.end())) {
        damaged("a stored weight column of a term without one");
    }
    const double fill = image.scalar<double>(name + ".fill", Kind::f64);
    const std::uint64_t documents = one_u64(image, name + ".documents");
    const Array<std::uint32_t> class_of_doc = image.array<std::uint32_t>(name + ".class_of_doc", Kind::u32);
    const Array<DocId> background_docs = image.array<DocId>(name + ".background_docs", Kind::u32);
    const Array<double> background_values = image.array<double>(name + ".background_values", Kind::f64);
    const Array<std::uint64_t> class_offsets = image.array<std::uint64_t>(name + ".class_offsets", Kind::u64);
    const Array<std::uint64_t> class_counts = image.array<std::uint64_t>(name + ".class_counts", Kind::u64);
    const Array<double> class_values = image.array<double>(name + ".class_values", Kind::f64);
    // Each count has one weight, and each document has one class.
    if (class_counts.size() != class_values.size() || class_of_doc.size() != documents) {
        damaged("the weight columns' tables do not fit together");
    }
    // With no offsets there are no classes, which is accepted only if there are no counts and no
    // documents to classify.
    if (class_offsets.empty()) {
        if (!class_counts.empty() || documents != 0) {
            damaged("weights by length class without classes");
        }
    } else {
        check_offsets(class_offsets, class_counts.size(), "the length classes' offsets");
    }
    const std::uint64_t *offsets = class_offsets.data();
    const std::uint64_t *counts = class_counts.data();
    // The offsets have one closing entry: 0, 2, 5 describes two classes, of 2 and 3 counts.
    const std::size_t classes = class_offsets.empty() ? 0 : class_offsets.size() - 1;
    for (std::size_t c = 0; c < classes; ++c) {
        // The first count of a class has no predecessor to compare with, so counts may drop from
        // one class to the next. Within a class they must rise strictly, because the posting check
        // below searches them by halves.
        for (std::uint64_t i = offsets[c] + 1; i < offsets[c + 1]; ++i) {
            if (counts[i] <= counts[i - 1]) {
                damaged("length class " + std::to_string(c) + " lists its counts out of order");
            }
        }
    }
    check_background(background_docs, background_values, documents);
    // The rebuilt columns: the terms with a column that is not stored.
    std::vector<TermId> rebuilt;
    // With columns for terms 2, 5 and 9 and only 5 stored, 2 and 9 are left to rebuild.
    std::set_difference(with_column.begin(), with_column.end(), explicit_terms.begin(), explicit_terms.end(),
                        std::back_inserter(rebuilt));
    if (rebuilt.empty()) {
        return WeightTable(std::move(stored));
    }
    // The postings may cover more documents than the weights, but not fewer.
    if (documents == 0 || freq.documents() < documents) {
        damaged("weight columns with nothing to rebuild them from");
    }
    const std::uint32_t *class_of = class_of_doc.data();
    for (std::uint64_t d = 0; d < documents; ++d) {
        // The class indexes both `dense` and `offsets` below, so it must be in range before any
        // posting is looked at.
        if (class_of[d] >= classes) {
            damaged("document " + std::to_string(d) + " has no length class");
        }
    }
    auto w = std::make_shared<DerivedWeights>();
    w->documents = documents;
    w->presence = false;
    w->class_of_doc = DocClasses(class_of_doc.to_vector(), classes);
    w->fill = fill;
    w->background_docs = background_docs;
    w->background_values = background_values;
    // Weights by (class, count) as the file lists them; pairs it lacks are
    // never read (every posting's pair is checked below).
    std::vector<double> dense(classes * DerivedWeights::dense_counts, NAN);
    // A listed weight may itself be NaN, so NaN in `dense` cannot show that a pair is missing;
    // this flag does. Both use one row of `dense_counts` entries per class.
    std::vector<std::uint8_t> known(dense.size(), 0);
    std::vector<std::uint64_t> large_offsets(classes + 1, 0);
    std::vector<std::uint64_t> large_counts;
    std::vector<double> large_values;
    const double *values = class_values.data();
    for (std::size_t cls = 0; cls < classes; ++cls) {
        for (std::uint64_t i = offsets[cls]; i < offsets[cls + 1]; ++i) {
            if (counts[i] < DerivedWeights::dense_counts) {
                dense[cls * DerivedWeights::dense_counts + counts[i]] = values[i];
                known[cls * DerivedWeights::dense_counts + counts[i]] = 1;
            } else {
                large_counts.push_back(counts[i]);
                large_values.push_back(values[i]);
            }
        }
        // Closes the class's range, also when it added nothing: 1, 0 and 2 large counts in three
        // classes give offsets 0, 1, 1, 3. The counts within a range stay ascending because the
        // file's were.
        large_offsets[cls + 1] = large_counts.size();
    }
    // The postings among the first `documents` documents of the rebuilt
    // columns' terms, each posting's weight looked up once to check it.
    PostingsEncoder encoder(documents);
    std::vector<DocId> docs;
    std::vector<Count> term_counts;
    for (std::size_t t = 0; t < freq.terms(); ++t) {
        const TermId id = freq.term(t);
        if (!std::binary_search(rebuilt.begin(), rebuilt.end(), id)) {
            continue;
        }
        docs.clear();
        term_counts.clear();
        freq.for_each_posting(t, [&](DocId d, Count c) {
            if (d >= documents) {
                return;
            }
            const std::uint32_t cls = class_of[d];
            // Small counts are answered by the flag, larger ones by a search of the class's counts
            // as the file lists them.
            const bool weighed = c < DerivedWeights::dense_counts
                                     ? known[cls * DerivedWeights::dense_counts + c] != 0
                                     : std::binary_search(counts + offsets[cls], counts + offsets[cls + 1], c);
            if (!weighed) {
                damaged("no weight for a document's count");
            }
            docs.push_back(d);
            term_counts.push_back(c);
        });
        // A term left without postings among these documents gets no entry in the encoded
        // postings, which is why the covered terms may have to be listed below.
        if (!docs.empty()) {
            encoder.add_term(id, docs.data(), term_counts.data(), docs.size());
        }
    }
    w->postings = encoder.finish();
    w->dense = Array<double>(std::move(dense));
    w->set_large_counts(Array<std::uint64_t>(std::move(large_offsets)),
                        Array<std::uint64_t>(std::move(large_counts)), Array<double>(std::move(large_values)));
    // The ranking data comes last, once the postings and both weight tables are set.
    w->compute_ranking_data();
    // True when the postings hold exactly the rebuilt terms. If 2 and 9 are rebuilt but 9 kept no
    // posting, it is false and both are passed as a list. The sizes are compared first because
    // `equal` takes no end for the second range, and this must run before `w` is moved away.
    const bool all = rebuilt.size() == w->postings.terms() &&
                     std::equal(rebuilt.begin(), rebuilt.end(), w->postings.term_ids().begin());
    WeightTable result;
    result.install_derived(std::move(w), all, all ? std::vector<TermId>{} : std::move(rebuilt));
    return WeightTable::with_source(std::move(result), std::move(stored));
}

}  // namespace quorvex::index
