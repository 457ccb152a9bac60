#include "core/weight_table.h"

#include <atomic>

namespace quorvex {

std::uint64_t WeightTable::new_generation() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quorvex
