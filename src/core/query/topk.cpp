#include "core/query/topk.h"

#include <algorithm>

#include "core/query/tuning.h"

namespace quorvex {

void TopK::reset(std::size_t k) {
    k_ = k;
    capacity_ = std::max(tuning::buffer_per_result * k, tuning::buffer_min);
    full_ = false;
    buffer_.clear();
}

void TopK::cut() {
    if (k_ == 0) {
        buffer_.clear();
        full_ = true;
        threshold_ = {-HUGE_VAL, 0};
        return;
    }
    const auto kth = buffer_.begin() + static_cast<std::ptrdiff_t>(k_ - 1);
    std::nth_element(buffer_.begin(), kth, buffer_.end(), RanksBefore{});
    buffer_.resize(k_);
    threshold_ = buffer_.back();
    full_ = true;
}

void TopK::select() {
    if (buffer_.size() > k_) {
        cut();
    } else if (!buffer_.empty()) {
        // No cut needed, but the k-th best (the worst kept) must end up last.
        std::iter_swap(std::max_element(buffer_.begin(), buffer_.end(), RanksBefore{}), buffer_.end() - 1);
    }
}

void TopK::sort() {
    select();
    std::sort(buffer_.begin(), buffer_.end(), RanksBefore{});
}

}  // namespace quorvex
