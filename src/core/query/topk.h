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

// The same order among numbers, cheaper: for selections that saw no NaN.
struct NumbersBefore {
    bool operator()(const Scored &a, const Scored &b) const {
        return a.score > b.score || (a.score == b.score && a.doc < b.doc);
    }
};

class TopK {
public:
    // The entries gathered, best first after sort().
    struct Entries {
        const Scored *first;
        const Scored *last;
        const Scored *begin() const { return first; }
        const Scored *end() const { return last; }
        const Scored &back() const { return last[-1]; }
        std::size_t size() const { return static_cast<std::size_t>(last - first); }
    };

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
        nan_ |= std::isnan(score);
        buffer_[size_++] = {score, doc};
        if (size_ == capacity_) {
            cut();
        }
    }
    void offer(double score, DocId doc) {
        if (would_enter(score, doc)) {
            push(score, doc);
        }
    }

    // Entries gathered so far (more than k until select() or sort()).
    std::size_t size() const { return size_; }
    // Cuts to the k best, in no order but for the worst kept, which is last:
    // with k entries kept, that is the k-th best.
    void select();
    // Cuts to the k best and sorts them best first.
    void sort();
    // The k-th best score: after select() or sort(), with k entries kept.
    double kth_score() const { return buffer_[size_ - 1].score; }
    Entries entries() const { return {buffer_.data(), buffer_.data() + size_}; }

private:
    void cut();
    // f(order, first, last) over the entries gathered, with the order to
    // compare them by: numbers alone while no NaN was pushed.
    template <class F>
    void with_order(F f) {
        const auto first = buffer_.begin();
        const auto last = first + static_cast<std::ptrdiff_t>(size_);
        if (nan_) {
            f(RanksBefore{}, first, last);
        } else {
            f(NumbersBefore{}, first, last);
        }
    }

    std::size_t k_ = 0;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    bool full_ = false;
    bool nan_ = false;  // whether a NaN was pushed since reset()
    Scored threshold_{0.0, 0};
    // capacity_ entries, of which the first size_ are gathered.
    std::vector<Scored> buffer_;
};

}  // namespace quorvex
