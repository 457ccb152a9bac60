// Each document's length in tokens, in the narrowest of 16, 32 or 64 bits
// that holds the longest.
//
// A model keeps one length per document; at millions of documents, eight
// bytes each weigh as much as a good part of the postings, while documents
// of more than 65,535 tokens are rare and of more than 2^32 unheard of. The
// values are whole counts whatever the width: narrowing never changes one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array.h"
#include "core/freq_table.h"

namespace quorvex {

class DocLengths {
public:
    DocLengths() = default;
    // `lengths`, in the narrowest width that holds the largest.
    explicit DocLengths(std::vector<Count> lengths) {
        const Count longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
        if (longest <= UINT16_MAX) {
            u16_ = Array<std::uint16_t>(std::vector<std::uint16_t>(lengths.begin(), lengths.end()));
            width_ = 2;
        } else if (longest <= UINT32_MAX) {
            u32_ = Array<std::uint32_t>(std::vector<std::uint32_t>(lengths.begin(), lengths.end()));
            width_ = 4;
        } else {
            u64_ = Array<std::uint64_t>(std::move(lengths));
            width_ = 8;
        }
    }
    explicit DocLengths(Array<std::uint16_t> a) : u16_(std::move(a)), width_(2) {}
    explicit DocLengths(Array<std::uint32_t> a) : u32_(std::move(a)), width_(4) {}
    explicit DocLengths(Array<std::uint64_t> a) : u64_(std::move(a)), width_(8) {}

    // Bytes per length: 2, 4 or 8.
    unsigned width() const { return width_; }
    std::size_t size() const { return width_ == 2 ? u16_.size() : width_ == 4 ? u32_.size() : u64_.size(); }
    bool empty() const { return size() == 0; }
    Count operator[](std::size_t d) const {
        return width_ == 2 ? Count{u16_[d]} : width_ == 4 ? Count{u32_[d]} : u64_[d];
    }
    // Calls f with the lengths as a pointer of their own width (every byte
    // checked first when they view a file), and returns what it returns.
    template <class F>
    decltype(auto) visit(F &&f) const {
        if (width_ == 2) {
            return f(u16_.data());
        }
        if (width_ == 4) {
            return f(u32_.data());
        }
        return f(u64_.data());
    }
    // The array of the width in use, for a writer: its first byte.
    const void *bytes() const {
        return visit([](const auto *lengths) { return static_cast<const void *>(lengths); });
    }
    std::vector<Count> to_vector() const {
        std::vector<Count> out(size());
        visit([&out](const auto *lengths) { std::copy(lengths, lengths + out.size(), out.begin()); });
        return out;
    }
    void clear() { *this = DocLengths(); }

private:
    Array<std::uint16_t> u16_;
    Array<std::uint32_t> u32_;
    Array<std::uint64_t> u64_;
    unsigned width_ = 8;
};

}  // namespace quorvex
