// MaxScore: the best n documents of a query without reading every posting.
//
// Each term's list carries an upper bound on what it adds to a document.
// Lists are taken in descending order of their bounds. While the bounds of
// the lists not yet taken could lift a document outside the candidates to the
// threshold (a score that n documents are known to reach), a list is
// essential: it is merged into the candidate list (ascending by document, with
// partial sums). Once they cannot, the remaining lists are non-essential: they
// only add to the candidates still in the running, found by skipping whole
// blocks by their last documents; a candidate that cannot reach the threshold
// even with the bound of the block that would hold it is dropped without the
// block being read. Candidates whose partial sum plus the bounds still to
// come cannot reach the threshold are dropped as soon as that is known, and
// the threshold rises with the n-th best partial sum.
//
// Partial sums are taken in bound order, not query order, so they are
// approximate: every comparison of a partial sum with the threshold is widened
// by a bound on that rounding error. The finalists are then scored exactly,
// contributions added in query order as a pass over all documents adds them,
// so the answer is exactly the exhaustive one. Everything is read in document
// order; no table of all documents is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/freq_table.h"
#include "core/column.h"
#include "core/query/cursor.h"
#include "core/query/filter.h"
#include "core/query/topk.h"

namespace quorvex {

// One planned term for MaxScore: the documents its column lists (ascending,
// all below doc_n) with their weights, read through a cursor. Every
// contribution idf × weight lies in [0, upper_bound] (within a block, in
// [0, idf × the block's bound]), and every unlisted document gets ±0.0.
struct PostingList {
    const Column *column;
    const Contributions *table;  // a derived column's contributions
    const double *chunk_max;  // a sparse column's bounds per block
    std::uint64_t limit;      // documents listed below this
    std::uint64_t size;
    double idf;
    double scale;  // the query term's weight q, finite and not negative
    double upper_bound;
    // A sparse column's documents of highest weight, highest first (may name
    // documents past the limit, which are skipped); null for a derived one.
    const DocId *heaviest;
    std::size_t heaviest_size;
    PositionIndex index;  // empty when the list has none
    // A derived list decoded whole (its documents, and counts in count
    // mode: as stored, each minus one, in 32 bits, or widened where a block
    // stores wider ones), or null.
    const DocId *docs;
    const Count *counts;
    const std::uint32_t *stored;

    // The bound on the contributions of a block whose weights are at most
    // `weight_bound`.
    double contribution_bound(double weight_bound) const { return scale * (idf * weight_bound); }
};

// An allocator whose resize() leaves new elements uninitialised: working
// lists are written before they are read, and zeroing them first would cost
// as much as the merge that fills them.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U> &) {}
    template <class U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using WorkList = std::vector<T, UninitializedAllocator<T>>;

// Working lists, kept between queries so that a query allocates nothing.
struct MaxScoreBuffers {
    std::vector<std::size_t> order;
    std::vector<double> upper_bound_from;
    // One cursor per list for the walk in bound order, one for exact scores.
    std::vector<ListCursor> walk, exact;
    WorkList<DocId> candidates, next_candidates;
    WorkList<double> partial, next_partial;
    std::vector<DocId> seed;
    TopK top, blocks;
};

// What a run did, for tests that must see pruning happen.
struct MaxScoreReport {
    std::size_t essential_lists = 0;
    std::size_t finalists = 0;
};

// The best n documents, best first, into `out`, lists given in query order;
// with a filter, the best n of the documents it allows (no other becomes a
// candidate, a seed or a finalist). Returns false, with no answer, when fewer
// than n documents score above 0.0: documents scoring 0.0 tie with unlisted
// ones, which only a pass over every document can order. `seed_short`: seed
// the threshold before short lists too, which prunes most but costs more
// than merging them whole.
bool maxscore(const std::vector<PostingList> &lists, std::size_t n, const DocFilter *filter, bool seed_short,
              MaxScoreBuffers &work, std::vector<Scored> &out, MaxScoreReport &report);

}  // namespace quorvex
