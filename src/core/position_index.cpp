#include "core/position_index.h"

namespace quorvex {

void PositionIndex::build(const std::uint32_t *positions, std::size_t count, std::uint64_t size,
                          std::vector<std::uint64_t> &bits, std::vector<std::uint32_t> &before) {
    const std::size_t first = bits.size();
    const std::size_t words = words_for(size);
    bits.resize(first + words, 0);
    before.resize(first + words, 0);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t p = positions[k];
        bits[first + (p >> 6)] |= std::uint64_t{1} << (p & 63);
    }
    std::uint32_t seen = 0;
    for (std::size_t w = 0; w < words; ++w) {
        before[first + w] = seen;
        seen += ones(bits[first + w]);
    }
}

bool PositionIndex::matches(const std::uint64_t *bits, const std::uint32_t *before, std::size_t words,
                            const std::uint32_t *positions, std::size_t count) {
    std::size_t k = 0;
    for (std::size_t w = 0; w < words; ++w) {
        if (before[w] != k) {
            return false;
        }
        std::uint64_t expected = 0;
        for (; k < count && (positions[k] >> 6) == w; ++k) {
            expected |= std::uint64_t{1} << (positions[k] & 63);
        }
        if (bits[w] != expected) {
            return false;
        }
    }
    return k == count;
}

}  // namespace quorvex
