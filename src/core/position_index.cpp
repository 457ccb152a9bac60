/*
 * Builds, checks and converts the bit words and two-level counts that PositionIndex::find() reads.
 * build() sets a bit per position and leaves the counts to count_words(), which derives them from
 * the bits alone. matches() recomputes both from a list and compares, while split_counts() only
 * re-expresses full counts. Throughout, a superblock's base plus a word's 16-bit count gives the
 * listed documents before that word.
 */
#include "core/position_index.h"

namespace quorvex {

namespace {

constexpr std::size_t superblock_words = std::size_t{1} << PositionIndex::superblock_shift;

}  // namespace

void PositionIndex::build(const std::uint32_t *positions, std::size_t count, std::uint64_t size,
                          std::vector<std::uint64_t> &bits, std::vector<std::uint16_t> &before,
                          std::vector<std::uint32_t> &base) {
    // The vectors may already hold other indexes, so this one's words start at `first` and its
    // counts start again from 0.
    const std::size_t first = bits.size();
    const std::size_t words = words_for(size);
    bits.resize(first + words, 0);
    before.resize(first + words, 0);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t p = positions[k];
        // Position 130 sets bit 2 of this index's word 2.
        bits[first + (p >> 6)] |= std::uint64_t{1} << (p & 63);
    }
    count_words(bits.data() + first, words, before.data() + first, base);
}

void PositionIndex::count_words(const std::uint64_t *bits, std::size_t words, std::uint16_t *before,
                                std::vector<std::uint32_t> &base) {
    std::uint32_t seen = 0;
    std::uint32_t super_base = 0;
    for (std::size_t w = 0; w < words; ++w) {
        if (w % superblock_words == 0) {
            super_base = seen;
            base.push_back(seen);
        }
        // At most 65,536 - 64 documents of the superblock lie before the word.
        before[w] = static_cast<std::uint16_t>(seen - super_base);
        seen += ones(bits[w]);
    }
}

bool PositionIndex::matches(const std::uint64_t *bits, const std::uint16_t *before, const std::uint32_t *base,
                            std::size_t words, const std::uint32_t *positions, std::size_t count) {
    // On reaching word w, k is the number of positions below 64 * w, which base plus count must
    // equal.
    std::size_t k = 0;
    for (std::size_t w = 0; w < words; ++w) {
        if (w % superblock_words == 0 && base[w / superblock_words] != k) {
            return false;
        }
        if (std::uint64_t{base[w / superblock_words]} + before[w] != k) {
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
    // A position past the last word is never consumed and leaves k short.
    return k == count;
}

bool PositionIndex::split_counts(const std::uint32_t *counts, std::size_t words, std::vector<std::uint16_t> &before,
                                 std::vector<std::uint32_t> &base) {
    std::uint32_t super_base = 0;
    for (std::size_t w = 0; w < words; ++w) {
        if (w % superblock_words == 0) {
            super_base = counts[w];
            base.push_back(super_base);
        }
        // The first test keeps the unsigned subtraction from wrapping. With base 70,000, counts
        // 70,000 to 135,535 pass.
        if (counts[w] < super_base || counts[w] - super_base > UINT16_MAX) {
            return false;
        }
        before.push_back(static_cast<std::uint16_t>(counts[w] - super_base));
    }
    return true;
}

}  // namespace quorvex
