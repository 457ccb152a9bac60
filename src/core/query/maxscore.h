// MaxScore: the best n documents of a query without reading every posting.
//
// Each term's list carries an upper bound on what it adds to a document.
// Lists are taken in descending order of their bounds. While the bounds of
// the lists not yet taken could lift a document outside the candidates to the
// threshold (a score that n documents are known to reach), a list is
// essential: it is merged into the candidate list (ascending by document, with
// partial sums). Once they cannot, the remaining lists are non-essential: they
// only add to the candidates still in the running, found by position index,
// a walk or galloping. Candidates whose partial sum plus the bounds still to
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
#include <vector>

#include "core/freq_table.h"
#include "core/query/position_index.h"
#include "core/query/topk.h"

namespace quorvex {

// One planned term for MaxScore: the documents its column lists (ascending,
// all below doc_n) and their weights. Every contribution idf × weight lies in
// [0, upper_bound], and every unlisted document gets ±0.0.
struct PostingList {
    const DocId *docs;
    const double *weights;
    std::size_t size;
    double idf;
    double upper_bound;
    const PositionIndex *index;  // null when the list has none
    // Places in the list of its highest weights, highest first (may name
    // places past `size`, which are skipped).
    const std::uint32_t *heaviest;
    std::size_t heaviest_size;
};

// Working lists, kept between queries so that a query allocates nothing.
struct MaxScoreBuffers {
    std::vector<std::size_t> order;
    std::vector<double> upper_bound_from;
    std::vector<std::size_t> cursors;
    std::vector<DocId> candidates, next_candidates;
    std::vector<double> partial, next_partial;
    std::vector<DocId> seed;
    TopK top;
};

// What a run did, for tests that must see pruning happen.
struct MaxScoreReport {
    std::size_t essential_lists = 0;
    std::size_t finalists = 0;
};

// The best n documents, best first, into `out`, lists given in query order.
// Returns false, with no answer, when fewer than n documents score above 0.0:
// documents scoring 0.0 tie with unlisted ones, which only a pass over every
// document can order.
bool maxscore(const std::vector<PostingList> &lists, std::size_t n, MaxScoreBuffers &work,
              std::vector<Scored> &out, MaxScoreReport &report);

}  // namespace quorvex
