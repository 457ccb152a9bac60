#include "core/query/topk.h"

#include <algorithm>

#include "core/query/tuning.h"

namespace quorvex {

void TopK::reset(std::size_t k) {
    k_ = k;
    capacity_ = std::max(tuning::buffer_per_result * k, tuning::buffer_min);
    if (buffer_.size() < capacity_) {
        buffer_.resize(capacity_);
    }
    size_ = 0;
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
    const auto first = buffer_.begin();
    const auto kth = first + static_cast<std::ptrdiff_t>(k_ - 1);
    const auto last = first + static_cast<std::ptrdiff_t>(size_);
    if (nan_) {
        std::nth_element(first, kth, last, RanksBefore{});
    } else {
        std::nth_element(first, kth, last, NumbersBefore{});
    }
    size_ = k_;
    threshold_ = buffer_[k_ - 1];
    full_ = true;
}

void TopK::select() {
    if (size_ > k_) {
        cut();
    } else if (size_ > 0) {
        // No cut needed, but the k-th best (the worst kept) must end up last.
        const auto first = buffer_.begin();
        const auto last = first + static_cast<std::ptrdiff_t>(size_);
        std::iter_swap(nan_ ? std::max_element(first, last, RanksBefore{}) : std::max_element(first, last, NumbersBefore{}),
                       last - 1);
    }
}

void TopK::sort() {
    select();
    const auto first = buffer_.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(size_);
    if (nan_) {
        std::sort(first, last, RanksBefore{});
    } else {
        std::sort(first, last, NumbersBefore{});
    }
}

}  // namespace quorvex
