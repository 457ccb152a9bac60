/*
 * Builds the bits first, then derives the running counts from them.
 */
#include "core/query/position_index.h"

namespace quorvex {

PositionIndex::PositionIndex(const std::uint32_t *positions, std::size_t count, std::uint64_t size)
    : bits_((size + 63) / 64, 0), before_((size + 63) / 64, 0) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t p = positions[k];
        bits_[p >> 6] |= std::uint64_t{1} << (p & 63);
    }
    // Positions 3, 64 and 70 with size 100 give before_ = {0, 1}, so find(70) returns 1 + 1 = 2.
    std::uint32_t before = 0;
    for (std::size_t w = 0; w < bits_.size(); ++w) {
        before_[w] = before;
        before += ones(bits_[w]);
    }
}

}  // namespace quorvex
