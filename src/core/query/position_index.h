// Where a long, ascending list of document indices holds a given document,
// answered in constant time: one bit per document, and for every 64
// documents the number of listed documents before them. Long lists (terms in
// a good part of the documents) are probed for single documents during
// ranking; a binary search there costs a chain of dependent reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex {

class PositionIndex {
public:
    PositionIndex() = default;
    // `positions` ascending, all below `size`.
    PositionIndex(const std::uint32_t *positions, std::size_t count, std::uint64_t size);

    bool empty() const { return bits_.empty(); }

    // The index into the list of document d, or -1 when the list lacks it.
    std::ptrdiff_t find(std::uint32_t d) const {
        const std::size_t word = d >> 6;
        if (word >= bits_.size()) {
            return -1;
        }
        const std::uint64_t bits = bits_[word];
        const std::uint64_t bit = std::uint64_t{1} << (d & 63);
        if ((bits & bit) == 0) {
            return -1;
        }
        return static_cast<std::ptrdiff_t>(before_[word] + ones(bits & (bit - 1)));
    }

    // Asks for the memory that find(d) reads, ahead of the call.
    void prefetch(std::uint32_t d) const {
        const std::size_t word = d >> 6;
        if (word < bits_.size()) {
            __builtin_prefetch(&bits_[word]);
            __builtin_prefetch(&before_[word]);
        }
    }

private:
    // The number of set bits, without relying on a popcount instruction that
    // the baseline target may lack.
    static std::uint32_t ones(std::uint64_t x) {
        x = x - ((x >> 1) & 0x5555555555555555ULL);
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
    }

    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> before_;
};

}  // namespace quorvex
