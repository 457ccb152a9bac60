// Ranking of score vectors under one strict total order: descending score,
// ascending document index among equal scores (NaN with NaN, -0.0 with +0.0),
// NaN scores after every number. The answer for n is always the first n
// entries of the full ranking.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/freq_table.h"

namespace quorvex {

// Whether document a ranks before document b. A plain `>` on the scores would
// make no strict weak order once NaN appears (undefined behaviour inside a sort).
inline bool ranks_before(const double *scores, std::uint64_t a, std::uint64_t b) {
    const double sa = scores[a];
    const double sb = scores[b];
    const bool nan_a = std::isnan(sa);
    const bool nan_b = std::isnan(sb);
    if (nan_a != nan_b) {
        return nan_b;
    }
    if (!nan_a && sa != sb) {
        return sa > sb;
    }
    return a < b;
}

// The best n of the doc_n documents of a dense score vector.
std::vector<Count> rank_all(const double *scores, Count doc_n, Count n);

// The best n documents when only the `touched` ones (in any order) may score
// anything but +0.0: every other document scores exactly +0.0.
std::vector<Count> rank_touched(const double *scores, Count doc_n, const std::vector<DocId> &touched, Count n);

}  // namespace quorvex

namespace quorvex {

// One query token for pruned ranking: the documents its weight vector lists
// (ascending, all below doc_n) and their weights, where every contribution
// idf × weight lies in [0, bound] and every other document gets ±0.0.
struct PostingList {
    const DocId *docs;
    const double *weights;
    std::size_t size;
    double idf;
    double bound;
};

// The best n documents and their scores for tokens given in query order, by
// dynamic pruning (MaxScore): lists whose summed bounds cannot lift a document
// above the n-th best score so far are only probed for documents that the
// other lists bring up. Every kept score is summed in query order, exactly as
// a pass over all documents sums it. Returns false, with no answer, when the
// lists hold fewer than n documents of a positive score; the caller then ranks
// without pruning.
bool rank_pruned(const std::vector<PostingList> &tokens, Count n, std::vector<Count> &ranking,
                 std::vector<double> &scores);

}  // namespace quorvex
