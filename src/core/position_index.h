// Where a long, ascending list of document indices holds a given document,
// answered in constant time: one bit per document, and for every 64
// documents the number of listed documents before them, as a 16-bit count
// from the start of its superblock of 65,536 documents plus the superblock's
// 32-bit base (two bytes per 64 documents where a count of its own would
// take four). Long lists (terms in a good part of the documents) are probed
// for single documents during ranking; a search through their blocks costs a
// chain of dependent reads and a decoded block for every probe.
//
// A view: the words live in arrays a table owns (which may view a file,
// checked where read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array.h"

namespace quorvex {

class PositionIndex {
public:
    PositionIndex() = default;
    // Words per superblock, as a shift: 1,024 words of 64 documents.
    static constexpr unsigned superblock_shift = 10;

    PositionIndex(const std::uint64_t *bits, const std::uint16_t *before, const std::uint32_t *base,
                  std::size_t words)
        : bits_(bits), before_(before), base_(base), words_(words) {}
    // An index whose words are checked where find() reads them, by the guards
    // of the arrays they view (null: checked already): an index spans the
    // whole collection, a query reads a few of its words.
    PositionIndex(const std::uint64_t *bits, const ArrayGuard *bits_guard, const std::uint16_t *before,
                  const ArrayGuard *before_guard, const std::uint32_t *base, const ArrayGuard *base_guard,
                  std::size_t words)
        : bits_(bits),
          before_(before),
          base_(base),
          words_(words),
          bits_guard_(bits_guard),
          before_guard_(before_guard),
          base_guard_(base_guard) {}

    bool empty() const { return bits_ == nullptr; }

    // The index into the list of document d, or -1 when the list lacks it.
    std::ptrdiff_t find(std::uint32_t d) const {
        const std::size_t word = d >> 6;
        if (word >= words_) {
            return -1;
        }
        if (bits_guard_ != nullptr) {
            bits_guard_->check(bits_ + word, sizeof *bits_);
        }
        const std::uint64_t bits = bits_[word];
        const std::uint64_t bit = std::uint64_t{1} << (d & 63);
        if ((bits & bit) == 0) {
            return -1;
        }
        const std::size_t super = word >> superblock_shift;
        if (before_guard_ != nullptr) {
            before_guard_->check(before_ + word, sizeof *before_);
        }
        if (base_guard_ != nullptr) {
            base_guard_->check(base_ + super, sizeof *base_);
        }
        return static_cast<std::ptrdiff_t>(std::uint64_t{base_[super]} + before_[word] + ones(bits & (bit - 1)));
    }

    // Asks for the memory that find(d) reads, ahead of the call.
    void prefetch(std::uint32_t d) const {
        const std::size_t word = d >> 6;
        if (word < words_) {
            __builtin_prefetch(&bits_[word]);
            __builtin_prefetch(&before_[word]);
        }
    }

    // The number of 64-bit words an index over `size` documents takes.
    static std::size_t words_for(std::uint64_t size) { return static_cast<std::size_t>((size + 63) / 64); }
    // The number of superblock bases it takes.
    static std::size_t bases_for(std::uint64_t size) {
        return (words_for(size) + (std::size_t{1} << superblock_shift) - 1) >> superblock_shift;
    }
    // Appends the words and bases of the index of `count` ascending
    // positions, all below `size`, to `bits`, `before` and `base`.
    static void build(const std::uint32_t *positions, std::size_t count, std::uint64_t size,
                      std::vector<std::uint64_t> &bits, std::vector<std::uint16_t> &before,
                      std::vector<std::uint32_t> &base);
    // The counts of `words` words of bits: before[w] for each, and the
    // superblocks' bases appended to `base`.
    static void count_words(const std::uint64_t *bits, std::size_t words, std::uint16_t *before,
                            std::vector<std::uint32_t> &base);
    // Whether the words and bases are exactly the index of the positions (for
    // words read from a file).
    static bool matches(const std::uint64_t *bits, const std::uint16_t *before, const std::uint32_t *base,
                        std::size_t words, const std::uint32_t *positions, std::size_t count);
    // The counts of an index that gives each word a 32-bit count of its own
    // (as files of format version 4 and before hold them), as 16-bit counts
    // from a base per superblock; false when a count lies outside its
    // superblock's range (then no index of any list).
    static bool split_counts(const std::uint32_t *counts, std::size_t words, std::vector<std::uint16_t> &before,
                             std::vector<std::uint32_t> &base);

    // The number of set bits, without relying on a popcount instruction that
    // the baseline target may lack.
    static std::uint32_t ones(std::uint64_t x) {
        x = x - ((x >> 1) & 0x5555555555555555ULL);
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
    }

private:
    const std::uint64_t *bits_ = nullptr;
    const std::uint16_t *before_ = nullptr;
    const std::uint32_t *base_ = nullptr;
    std::size_t words_ = 0;
    const ArrayGuard *bits_guard_ = nullptr;
    const ArrayGuard *before_guard_ = nullptr;
    const ArrayGuard *base_guard_ = nullptr;
};

}  // namespace quorvex
