// A walk over the documents a planned term's column lists, in document order,
// with each document's contribution idf × weight, one block at a time: the
// one way the ranking reads a list, whichever form the column has.
//
// A sparse column's blocks are 128 of its positions, in place, and their
// values times idf. A derived column's are its postings' blocks, decoded when
// first reached, and its contributions come from a table of idf × weight by
// length class (and count), made once per query term: a contribution costs a
// look-up, as the engines' per-query norm tables make it. Either way a
// contribution is the rounded product idf × weight, the first step of every
// score's `idf × weight + score` (core/query/accumulate.h), so adding it to a
// score gives that expression bit for bit.
//
// Beside each block, a bound on its weights, so that pruning can pass over a
// block without decoding it; beside long lists, a position index. Only
// documents below the limit given at reset() are listed: a longer column,
// written by hand, keeps the rest to itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/column.h"
#include "core/query/accumulate.h"
#include "core/derived_weights.h"
#include "core/freq_table.h"
#include "core/position_index.h"

namespace quorvex {

// idf × weight of the postings of a derived table, for one query term. A
// posting of count 1 (every posting in presence mode, most in count mode)
// weighs what its length class gives it: those contributions are tabled by
// class when the term has more postings to read than there are classes, and
// multiplied out per posting otherwise.
//
// A weighted query term multiplies each contribution by its weight q after
// the product idf × weight is rounded: q × c, rounded again.
class Contributions {
public:
    void build(const DerivedWeights &weights, double idf, std::uint64_t postings, double scale = 1.0);
    // The contribution of a posting of document d with count c.
    double of(DocId d, Count c) const;
    // The contributions of a decoded block (counts unread in presence mode;
    // null counts are all 1).
    void block(const DocId *docs, const Count *counts, std::size_t n, double *out) const;
    // The same from counts as a block stores them, each minus one, in 32 bits
    // (FreqTable::decode_stored).
    void block_stored(const DocId *docs, const std::uint32_t *stored, std::size_t n, double *out) const;
    // scores[docs[j]] = contribution + scores[docs[j]] for the block: block()
    // and the additions in one pass.
    void add_block(const DocId *docs, const Count *counts, std::size_t n, double *scores) const;
    void add_block_stored(const DocId *docs, const std::uint32_t *stored, std::size_t n, double *scores) const;

private:
    // The weight of count c (from dense_counts on) of class cls, refused as
    // weight() refuses it when the class lies past `top`, the last.
    double large_of(std::uint32_t cls, std::uint32_t top, Count c) const;
    // The weight of count c of class cls (<= top) from the tables it lies
    // in, dense or large: where the index of counts has none for it.
    [[gnu::noinline]] double listed_weight(std::uint32_t cls, std::uint32_t top, Count c) const;
    // The weight of count c of class cls (<= top) from the index of counts
    // (DerivedWeights::count_index) where it holds one, else as listed.
    double indexed_weight(const double *indexed, std::uint32_t cls, std::uint32_t top, Count c) const {
        if (c < DerivedWeights::indexed_counts) {
            const double v = indexed[std::size_t{cls} * DerivedWeights::indexed_counts + c];
            if (!DerivedWeights::is_absent(v)) [[likely]] {
                return v;
            }
        }
        return listed_weight(cls, top, c);
    }
    // block() over counts of type C, each `Add` below its count.
    template <class C, Count Add>
    void weigh(const DocId *docs, const C *counts, std::size_t n, double *out) const;
    // add_block() over counts of type C, each `Add` below its count.
    template <class C, Count Add>
    void add(const DocId *docs, const C *counts, std::size_t n, double *scores) const;

    const DerivedWeights *weights_ = nullptr;
    DerivedWeights::LargeWeights large_;  // count mode's
    double idf_ = 0.0;
    double scale_ = 1.0;
    bool scaled_ = false;  // scale_ is not 1.0
    bool presence_ = true;
    std::size_t classes_ = 0;    // the weights' length classes
    std::vector<double> table_;  // empty: multiplied out
};

class ListCursor {
public:
    // A sparse (not dense) or derived column, listing its documents below
    // `limit`, its contributions idf × weight: of a derived column from
    // `table` (built for it), of a sparse one computed. `chunk_max` holds a
    // sparse column's bound per block (may be null when no bound is asked
    // for).
    // A weighted term's sparse contributions are scaled by `scale` (a derived
    // column's table is built with it).
    void reset(const Column &column, double idf, const Contributions *table, const double *chunk_max,
               std::uint64_t limit, PositionIndex index = PositionIndex(), double scale = 1.0);
    // A derived list already decoded whole: its documents (size() of them)
    // and, in count mode, their counts (or their counts as stored, each minus
    // one); blocks are then read from there.
    void decoded(const DocId *docs, const Count *counts, const std::uint32_t *stored = nullptr) {
        docs_all_ = docs;
        counts_all_ = counts;
        stored_all_ = stored;
    }

    // The number of listed documents, and of blocks.
    std::uint64_t size() const { return size_; }
    std::uint64_t blocks() const { return blocks_; }
    // The number a sparse or derived column lists below `limit`.
    static std::uint64_t listed_below(const Column &column, std::uint64_t limit);

    // Sequential walk: block() makes the current block readable; next_block()
    // moves on. `at_end()` once every block was passed.
    bool at_end() const { return block_ >= blocks_; }
    void next_block() {
        ++block_;
        i_ = 0;
    }
    // Decodes the current block, documents and contributions (when it is not
    // yet), and returns its size.
    std::size_t block() {
        if (scored_ != block_) {
            load(block_, true);
        }
        return n_;
    }
    // Decodes only the current block's documents (contributions then come
    // one at a time, from contribution_at()), and returns its size.
    std::size_t block_docs() {
        if (decoded_ != block_) {
            load(block_, false);
        }
        return n_;
    }
    // A derived list's current block decoded, documents and (in count mode)
    // counts, its contributions not computed; returns its size. The counts
    // then come from counts() or, as the block stores them, stored_counts():
    // both null in presence mode and when the block's counts are all 1.
    std::size_t block_postings() {
        if (counted_ != block_) {
            load_postings(block_);
        }
        return n_;
    }
    const Count *counts() const { return counts_form_ == CountsForm::wide ? count_buffer_ : nullptr; }
    const std::uint32_t *stored_counts() const {
        return counts_form_ == CountsForm::stored ? stored_buffer_ : nullptr;
    }
    const DocId *docs() const { return docs_; }
    const double *contributions() const { return contributions_; }

    // Moves to the block that would hold document d (d ascending from call to
    // call, with the walk above), passing whole blocks by their last document
    // alone; false when no block can hold it.
    bool skip_to(DocId d) {
        if (block_ < blocks_ && last_of(block_) < d) {
            advance_to(d);
        }
        return block_ < blocks_;
    }
    // The last document the current block may hold.
    DocId last() const { return last_of(block_); }
    // The bound on the weights of the current block.
    double block_bound() const { return bound_of(block_); }
    // The place of d in the current block after skip_to(d), or -1 when the
    // list lacks it; only the block's documents are decoded. Places only
    // advance: d ascending.
    [[gnu::always_inline]] std::ptrdiff_t find(DocId d) {
        if (decoded_ != block_) {
            load(block_, false);
        }
        // Galloping from the last place: probes come in ascending order, now
        // close together, now far apart.
        std::size_t lo = i_;
        std::size_t step = 1;
        while (lo + step < n_ && docs_[lo + step] < d) {
            lo += step;
            step *= 2;
        }
        std::size_t hi = std::min(lo + step, n_);
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (docs_[mid] < d) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        i_ = lo;
        return i_ < n_ && docs_[i_] == d ? static_cast<std::ptrdiff_t>(i_) : -1;
    }
    // The contribution at place p of the current block (found by find()).
    double contribution_at(std::size_t p) const {
        if (scored_ == block_) {
            return contributions_[p];
        }
        if (derived_ == nullptr) {
            return sparse_contribution(column_->values()[block_ * posting_block + p]);
        }
        return table_->of(docs_[p], derived_->presence ? 1 : count_at(block_ * posting_block + p));
    }

    // The contribution of document d when the list holds it (d ascending
    // from call to call): by the position index when the list has one, else
    // by skipping to its block.
    bool lookup(DocId d, double &contribution) {
        if (!index_.empty()) {
            const std::ptrdiff_t p = index_.find(d);
            if (p < 0) {
                return false;
            }
            contribution = contribution_of(d, static_cast<std::uint64_t>(p));
            return true;
        }
        if (!skip_to(d)) {
            return false;
        }
        const std::ptrdiff_t p = find(d);
        if (p < 0) {
            return false;
        }
        contribution = contribution_at(static_cast<std::size_t>(p));
        return true;
    }
    bool has_index() const { return !index_.empty(); }
    void prefetch(DocId d) const { index_.prefetch(d); }

    // Random access to block b (< blocks()): its bound, and moving there.
    double bound_at(std::uint64_t b) const { return bound_of(b); }
    void move_to(std::uint64_t b) {
        block_ = b;
        i_ = 0;
    }
    // Back to the first block.
    void rewind() {
        block_ = 0;
        i_ = 0;
    }

private:
    double sparse_contribution(double weight) const {
        const double c = idf_ * weight;
        return scaled_ ? nan_first_mul(scale_, c) : c;
    }
    DocId last_of(std::uint64_t b) const;
    double bound_of(std::uint64_t b) const;
    // The first block at or after the current one whose last document is at
    // least d (blocks_ when none): galloping over the blocks' last documents.
    void advance_to(DocId d);
    // The contribution of the listed document d at place p of the whole list.
    double contribution_of(DocId d, std::uint64_t p) const;
    // Count mode: the count at place j of block b, read alone from the
    // block's packed counts, which are found and checked once for the probes
    // that land in it (probes of a list by its position index often land in
    // one block several times in a row).
    Count count_in(std::uint64_t b, std::size_t j) const {
        if (probed_ != b) {
            probe_block(b);
        }
        if (j >= probed_n_) {
            past_block();
        }
        return FreqTable::packed_count(probe_counts_, probed_n_, probe_width_, j);
    }
    // Finds and checks block b's packed counts for count_in().
    void probe_block(std::uint64_t b) const;
    [[noreturn]] static void past_block();
    // Count mode: the count at place p of the whole list, from the list
    // decoded whole or from its block.
    Count count_at(std::uint64_t p) const {
        return stored_all_ != nullptr   ? Count{stored_all_[p]} + 1
               : counts_all_ != nullptr ? counts_all_[p]
                                        : count_in(p / posting_block, static_cast<std::size_t>(p % posting_block));
    }
    // Decodes block b's documents and counts into the buffers, the counts as
    // stored where they fit in 32 bits; counts_form_ says where they are.
    void decode_counted(std::uint64_t b);
    // Decodes block b's documents, and its contributions when `score`.
    void load(std::uint64_t b, bool score);
    void load_postings(std::uint64_t b);

    const Column *column_ = nullptr;
    const DerivedWeights *derived_ = nullptr;
    const Contributions *table_ = nullptr;
    double idf_ = 0.0;
    double scale_ = 1.0;
    bool scaled_ = false;
    std::size_t place_ = 0;
    std::uint64_t first_block_ = 0;  // derived: the term's first block in its postings
    const double *chunk_max_ = nullptr;
    // A derived list's blocks' last documents and bounds (the latter null
    // when the table has no bounds).
    const DocId *block_lasts_ = nullptr;
    const std::uint16_t *block_bounds_ = nullptr;
    PositionIndex index_;
    std::uint64_t limit_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t block_ = 0;
    std::uint64_t decoded_ = UINT64_MAX;  // the block whose documents docs_ holds
    std::uint64_t scored_ = UINT64_MAX;   // the block whose contributions contributions_ holds
    std::uint64_t counted_ = UINT64_MAX;  // the derived block whose documents and counts are decoded
    // Where block counted_'s counts are: nowhere (presence mode, or all 1),
    // as stored (stored_buffer_) or widened (count_buffer_).
    enum class CountsForm { none, stored, wide };
    CountsForm counts_form_ = CountsForm::none;
    std::size_t n_ = 0;
    std::size_t i_ = 0;
    const DocId *docs_ = nullptr;
    const double *contributions_ = nullptr;
    const DocId *docs_all_ = nullptr;   // a derived list decoded whole, or null
    const Count *counts_all_ = nullptr;
    const std::uint32_t *stored_all_ = nullptr;
    DocId doc_buffer_[posting_block];
    Count count_buffer_[posting_block];
    std::uint32_t stored_buffer_[posting_block];  // a block's counts as stored, for its contributions
    double contribution_buffer_[posting_block];
    mutable std::uint64_t probed_ = UINT64_MAX;  // the block whose packed counts probe_counts_ views
    mutable std::size_t probed_n_ = 0;
    mutable unsigned probe_width_ = 0;
    mutable const std::uint8_t *probe_counts_ = nullptr;
};

inline DocId ListCursor::last_of(std::uint64_t b) const {
    const std::uint64_t end = std::min<std::uint64_t>((b + 1) * posting_block, size_);
    if (derived_ == nullptr) {
        return column_->positions()[end - 1];
    }
    if (docs_all_ != nullptr) {
        return docs_all_[end - 1];
    }
    if (end < (b + 1) * posting_block && b + 1 == blocks_) {
        // The last block cut at the limit: its stored last document may lie
        // beyond, and no listed one does.
        return static_cast<DocId>(std::min<std::uint64_t>(block_lasts_[b], limit_ - 1));
    }
    return block_lasts_[b];
}

inline double ListCursor::bound_of(std::uint64_t b) const {
    if (derived_ != nullptr) {
        return derived_->scaled_bound(
            bound16_value(block_bounds_ != nullptr ? block_bounds_[b] : derived_->block_max[first_block_ + b]));
    }
    return chunk_max_ != nullptr ? chunk_max_[b] : NAN;
}

}  // namespace quorvex
