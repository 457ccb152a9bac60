// Ranking of score vectors under one strict total order: descending score,
// ascending document index among equal scores (NaN with NaN, -0.0 with +0.0),
// NaN scores after every number. The answer for n is always the first n
// entries of the full ranking.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/freq_table.h"
#include "core/position_index.h"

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

// A value and the position it came from, as a selection returns them.
struct Ranked {
    double value;
    DocId index;
};

// Per-document working space of a ranking, all zero between queries.
class Accumulator {
public:
    // One spare slot in the list of reached documents: every posting writes its
    // document there, and counts it only when it is new.
    explicit Accumulator(Count doc_n) : scores(doc_n, 0.0), reached(doc_n, 0), touched_(doc_n + 1) {}

    // Marks document d as reached by the current query; without a branch,
    // since whether a posting's document is new is unpredictable.
    void touch(DocId d) {
        touched_[count_] = d;
        count_ += reached[d] == 0;
        reached[d] = 1;
    }
    Count documents() const { return scores.size(); }
    // The documents reached, each once, in the order first reached.
    const DocId *begin() const { return touched_.data(); }
    const DocId *end() const { return touched_.data() + count_; }
    std::size_t size() const { return count_; }
    // Back to all zero, in time proportional to the documents reached.
    void reset();

    std::vector<double> scores;
    std::vector<std::uint8_t> reached;

    // Working lists of bounded ranking, kept between queries so that a query
    // allocates nothing.
    struct Lists {
        std::vector<std::size_t> order;
        std::vector<double> rest;
        std::vector<std::size_t> at;
        std::vector<double> values;
        // The documents in the running, ascending, with their partial sums,
        // and the buffers the next merge writes into.
        std::vector<DocId> docs, next_docs;
        std::vector<double> sums, next_sums;
        std::vector<DocId> best;
        std::vector<DocId> finalists;
        std::vector<Ranked> top;
    } lists;

private:
    std::vector<DocId> touched_;
    std::size_t count_ = 0;
};

// The best n documents when only the documents the accumulator reached may
// score anything but +0.0: every other document scores exactly +0.0.
std::vector<Count> rank_touched(const Accumulator &acc, Count doc_n, Count n);

// One query token for bounded ranking: the documents its weight vector lists
// (ascending, all below doc_n) and their weights, where every contribution
// idf × weight lies in [0, bound] and every other document gets ±0.0.
struct PostingList {
    const DocId *docs;
    const double *weights;
    std::size_t size;
    double idf;
    double bound;
    const PositionIndex *index;  // null when the list has none
    // Places in the list of its highest weights, highest first (may name
    // places past `size`, which are skipped).
    const std::uint32_t *heaviest;
    std::size_t heaviest_size;
};

// The best n documents and their scores for tokens given in query order,
// without reading every posting (MaxScore, term at a time): lists are merged
// highest bound first into a list of candidates, ascending by document, with
// their partial sums, keeping only the documents that can still reach a floor
// (a score that n documents are known to reach); once the bounds of the lists
// left cannot lift a document outside it to the floor, those lists only add to
// the candidates still in the running, which shrink as the floor rises. Sums in that order are
// approximate; the documents that can reach the top are then scored exactly,
// in query order, as a pass over all documents scores them. Everything is
// read in document order: no table of all documents is touched but for the
// finalists. Returns false, with no answer, when fewer than n documents score
// above 0.0; the caller then ranks without pruning.
bool rank_bounded(const std::vector<PostingList> &tokens, Count n, Accumulator &acc, std::vector<Count> &ranking,
                  std::vector<double> &scores);

}  // namespace quorvex
