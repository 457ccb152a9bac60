// The one selection of the query path: the k best of a stream of (score,
// document) entries under the ranking's total order.
//
// The order: descending score; among equal scores (-0.0 equal to +0.0, NaN
// equal to NaN) ascending document; NaN after every number. A plain `>` on
// scores is no strict weak order once NaN appears (undefined behaviour inside a
// sort), and leaves ties to chance; this order makes the answer for n the
// first n entries of the full ranking.
//
// Selection keeps a running threshold, the k-th best entry so far: an entry
// below it costs one comparison. Entries above it are gathered and, now and
// then, cut back to the k best, which raises the threshold.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/freq_table.h"

namespace quorvex {

struct Scored {
    double score;
    DocId doc;
};

// Whether `a` ranks before `b`.
inline bool ranks_before(const Scored &a, const Scored &b) {
    const bool nan_a = std::isnan(a.score);
    const bool nan_b = std::isnan(b.score);
    if (nan_a != nan_b) {
        return nan_b;
    }
    if (!nan_a && a.score != b.score) {
        return a.score > b.score;
    }
    return a.doc < b.doc;
}
// ranks_before as a type of its own, so that the standard algorithms inline it
// (a function pointer is called through at every comparison).
struct RanksBefore {
    bool operator()(const Scored &a, const Scored &b) const { return ranks_before(a, b); }
};

class TopK {
public:
    // Empties the selection, which keeps at most k entries from now on.
    void reset(std::size_t k);

    // Whether the entry ranks before the k-th best entry so far: only such
    // entries can be among the k best.
    bool would_enter(double score, DocId doc) const {
        if (!full_) {
            return true;
        }
        if (score > threshold_.score) {
            return true;
        }
        if (score < threshold_.score) {
            return false;
        }
        return ranks_before({score, doc}, threshold_);  // a tie, or NaN on either side
    }

    // Adds an entry that would_enter() admits.
    void push(double score, DocId doc) {
        buffer_.push_back({score, doc});
        if (buffer_.size() == capacity_) {
            cut();
        }
    }
    void offer(double score, DocId doc) {
        if (would_enter(score, doc)) {
            push(score, doc);
        }
    }

    // Entries gathered so far (more than k until select() or sort()).
    std::size_t size() const { return buffer_.size(); }
    // Cuts to the k best, in no order but for the worst kept, which is last:
    // with k entries kept, that is the k-th best.
    void select();
    // Cuts to the k best and sorts them best first.
    void sort();
    // The k-th best score: after select() or sort(), with k entries kept.
    double kth_score() const { return buffer_.back().score; }
    const std::vector<Scored> &entries() const { return buffer_; }

private:
    void cut();

    std::size_t k_ = 0;
    std::size_t capacity_ = 0;
    bool full_ = false;
    Scored threshold_{0.0, 0};
    std::vector<Scored> buffer_;
};

}  // namespace quorvex
