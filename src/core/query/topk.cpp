/*
 * Implements the buffered selection: pushes fill the buffer, cut() shrinks it to the k best and
 * raises the threshold, and select() or sort() finishes. reset() must come first, as it sizes the
 * buffer.
 */
#include "core/query/topk.h"

#include <algorithm>

#include "core/query/tuning.h"

namespace quorvex {

void TopK::reset(std::size_t k) {
    k_ = k;
    // A k of 10 gives 40 entries and a k of 5 gives 32, so a cut always frees room.
    capacity_ = std::max(tuning::buffer_per_result * k, tuning::buffer_min);
    if (buffer_.size() < capacity_) {
        buffer_.resize(capacity_);
    }
    size_ = 0;
    // Clearing full_ also retires the old threshold, which is read only when full_ is set.
    full_ = false;
    nan_ = false;
}

void TopK::cut() {
    if (k_ == 0) {
        size_ = 0;
        full_ = true;
        threshold_ = {-HUGE_VAL, 0};
        return;
    }
    with_order([this](auto order, auto first, auto last) {
        std::nth_element(first, first + static_cast<std::ptrdiff_t>(k_ - 1), last, order);
    });
    size_ = k_;
    threshold_ = buffer_[k_ - 1];
    full_ = true;
}

void TopK::select() {
    if (size_ > k_) {
        cut();
    } else if (size_ > 0) {
        // No cut needed, but the k-th best (the worst kept) must end up last.
        with_order([](auto order, auto first, auto last) {
            std::iter_swap(std::max_element(first, last, order), last - 1);
        });
    }
}

void TopK::sort() {
    select();
    with_order([](auto order, auto first, auto last) { std::sort(first, last, order); });
}

}  // namespace quorvex
