#include "core/query/position_index.h"

namespace quorvex {

PositionIndex::PositionIndex(const std::vector<std::uint32_t> &positions, std::uint64_t size)
    : bits_((size + 63) / 64, 0), before_((size + 63) / 64, 0) {
    for (std::uint32_t p : positions) {
        bits_[p >> 6] |= std::uint64_t{1} << (p & 63);
    }
    std::uint32_t count = 0;
    for (std::size_t w = 0; w < bits_.size(); ++w) {
        before_[w] = count;
        count += ones(bits_[w]);
    }
}

}  // namespace quorvex
