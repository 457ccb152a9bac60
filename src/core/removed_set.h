// Documents removed from a collection as bits, with the number of them
// before each word: whether a document is removed, and how many are below
// it, at once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/freq_table.h"
#include "core/position_index.h"

namespace quorvex {

// `removed`: ascending, distinct, each below `documents`.
class RemovedSet {
public:
    RemovedSet() = default;
    RemovedSet(const std::vector<DocId> &removed, std::uint64_t documents)
        : bits_((documents + 63) / 64 + 1, 0), before_(bits_.size(), 0) {
        for (DocId d : removed) {
            bits_[d >> 6] |= std::uint64_t{1} << (d & 63);
        }
        std::uint32_t seen = 0;
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            before_[w] = seen;
            seen += PositionIndex::ones(bits_[w]);
        }
    }
    bool has(DocId d) const { return (bits_[d >> 6] >> (d & 63)) & 1; }
    std::uint64_t below(DocId d) const {
        const std::uint64_t low = bits_[d >> 6] & ((std::uint64_t{1} << (d & 63)) - 1);
        return before_[d >> 6] + PositionIndex::ones(low);
    }
    // Those up to d, d too.
    std::uint64_t below_or_at(DocId d) const {
        const unsigned shift = 63 - (d & 63);
        return before_[d >> 6] + PositionIndex::ones((bits_[d >> 6] << shift));
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> before_;
};

}  // namespace quorvex
