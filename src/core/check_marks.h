// Marks of what has been checked of tables read from a file: one bit per
// item (a term, an index), set once its check passed. Shared by the copies of
// a table, which view the same arrays, and safe for concurrent readers: two
// that check the same item at once both pass and both set its bit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex {

class CheckMarks {
public:
    explicit CheckMarks(std::size_t items) : bits_((items + 63) / 64) {}
    bool has(std::size_t i) const { return (bits_[i >> 6].load(std::memory_order_acquire) >> (i & 63)) & 1; }
    void set(std::size_t i) { bits_[i >> 6].fetch_or(std::uint64_t{1} << (i & 63), std::memory_order_acq_rel); }

private:
    std::vector<std::atomic<std::uint64_t>> bits_;
};

}  // namespace quorvex
