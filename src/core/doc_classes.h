// Each document's length class, in the narrowest of 8, 16 or 32 bits that
// holds the largest class.
//
// Ranking reads a document's class for every posting it weighs, in the
// documents' order within a list but scattered over the collection: the
// classes of a few hundred thousand documents in 16 bits stay in a core's
// cache where 32 bits would not. Collections have few distinct lengths, so a
// class mostly fits 16 bits, often 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array.h"

namespace quorvex {

class DocClasses {
public:
    DocClasses() = default;
    // The classes of `of_doc`, each below `classes`, in the narrowest width.
    DocClasses(const std::vector<std::uint32_t> &of_doc, std::size_t classes) {
        if (classes <= 0x100) {
            u8_ = Array<std::uint8_t>(std::vector<std::uint8_t>(of_doc.begin(), of_doc.end()));
            width_ = 1;
        } else if (classes <= 0x10000) {
            u16_ = Array<std::uint16_t>(std::vector<std::uint16_t>(of_doc.begin(), of_doc.end()));
            width_ = 2;
        } else {
            u32_ = Array<std::uint32_t>(of_doc);
            width_ = 4;
        }
    }
    explicit DocClasses(Array<std::uint8_t> a) : u8_(std::move(a)), width_(1) {}
    explicit DocClasses(Array<std::uint16_t> a) : u16_(std::move(a)), width_(2) {}
    explicit DocClasses(Array<std::uint32_t> a) : u32_(std::move(a)), width_(4) {}

    // Bytes per class: 1, 2 or 4.
    unsigned width() const { return width_; }
    std::size_t size() const {
        return width_ == 1 ? u8_.size() : width_ == 2 ? u16_.size() : u32_.size();
    }
    bool empty() const { return size() == 0; }
    std::uint32_t operator[](std::size_t d) const {
        return width_ == 1 ? u8_[d] : width_ == 2 ? std::uint32_t{u16_[d]} : u32_[d];
    }
    // Calls f with the classes as a pointer of their own width (every byte
    // checked first when they view a file), and returns what it returns.
    template <class F>
    decltype(auto) visit(F &&f) const {
        if (width_ == 1) {
            return f(u8_.data());
        }
        if (width_ == 2) {
            return f(u16_.data());
        }
        return f(u32_.data());
    }
    // Checks every class's bytes now (a no-op unless they view a file).
    void check() const {
        visit([](const auto *) {});
    }
    // The array of the width in use, for a writer: its first byte and size.
    const void *bytes() const {
        return width_ == 1 ? static_cast<const void *>(u8_.data())
               : width_ == 2 ? static_cast<const void *>(u16_.data())
                             : static_cast<const void *>(u32_.data());
    }
    std::vector<std::uint32_t> to_vector() const {
        std::vector<std::uint32_t> out(size());
        visit([&out](const auto *classes) {
            for (std::size_t d = 0; d < out.size(); ++d) {
                out[d] = classes[d];
            }
        });
        return out;
    }

private:
    Array<std::uint8_t> u8_;
    Array<std::uint16_t> u16_;
    Array<std::uint32_t> u32_;
    unsigned width_ = 4;
};

}  // namespace quorvex
