#include "core/ranking.h"

#include <algorithm>
#include <numeric>

namespace quorvex {

namespace {

// Sorts `candidates` best first and keeps at most `n` of them.
template <class Index>
void keep_best(std::vector<Index> &candidates, const double *scores, std::size_t n) {
    auto before = [scores](Index a, Index b) { return ranks_before(scores, a, b); };
    if (n < candidates.size()) {
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                          before);
        candidates.resize(n);
    } else {
        std::sort(candidates.begin(), candidates.end(), before);
    }
}

}  // namespace

std::vector<Count> rank_all(const double *scores, Count doc_n, Count n) {
    std::vector<Count> order(doc_n);
    std::iota(order.begin(), order.end(), Count{0});
    keep_best(order, scores, n);
    return order;
}

std::vector<Count> rank_touched(const double *scores, Count doc_n, const std::vector<DocId> &touched, Count n) {
    // Positive scores rank first and only touched documents can have one.
    std::vector<DocId> positive;
    for (DocId doc : touched) {
        if (scores[doc] > 0.0) {
            positive.push_back(doc);
        }
    }
    keep_best(positive, scores, n);
    std::vector<Count> ranking(positive.begin(), positive.end());
    if (ranking.size() == n) {
        return ranking;
    }
    // Then every document scoring ±0.0, touched or not, by ascending index...
    for (Count doc = 0; doc < doc_n && ranking.size() < n; ++doc) {
        if (scores[doc] == 0.0) {
            ranking.push_back(doc);
        }
    }
    if (ranking.size() == n) {
        return ranking;
    }
    // ...then the negative scores, best first, and the NaN scores last.
    std::vector<DocId> rest;
    for (DocId doc : touched) {
        if (!(scores[doc] >= 0.0)) {
            rest.push_back(doc);
        }
    }
    keep_best(rest, scores, n - ranking.size());
    ranking.insert(ranking.end(), rest.begin(), rest.end());
    return ranking;
}

}  // namespace quorvex
