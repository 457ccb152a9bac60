// Unsigned values held in the narrowest of three widths that holds the
// largest of them.
//
// At millions of entries, a table of lengths, classes or offsets in 64 bits
// weighs as much as a good part of the postings, while its values mostly fit
// 16 or 32 bits. A narrower width never changes a value: reads widen it back.
// The array may view a file, whose bytes are checked where first read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/array.h"

namespace quorvex {

template <class Narrow, class Middle, class Wide>
class NarrowArray {
    static_assert(std::is_unsigned_v<Narrow> && sizeof(Narrow) < sizeof(Middle) && sizeof(Middle) < sizeof(Wide),
                  "three unsigned widths, narrowest first");

public:
    using value_type = Wide;

    NarrowArray() = default;
    // `values`, in the narrowest width that holds `largest` (at least their
    // largest; a larger one keeps the width a caller fixes by it).
    NarrowArray(const std::vector<Wide> &values, Wide largest) { assign(values, largest); }
    explicit NarrowArray(const std::vector<Wide> &values) { assign(values, largest_of(values)); }
    explicit NarrowArray(std::vector<Wide> &&values) {
        const Wide largest = largest_of(values);
        if (largest > max_of<Middle>()) {
            wide_ = Array<Wide>(std::move(values));
            width_ = sizeof(Wide);
        } else {
            assign(values, largest);
        }
    }
    explicit NarrowArray(Array<Narrow> a) : narrow_(std::move(a)), width_(sizeof(Narrow)) {}
    explicit NarrowArray(Array<Middle> a) : middle_(std::move(a)), width_(sizeof(Middle)) {}
    explicit NarrowArray(Array<Wide> a) : wide_(std::move(a)), width_(sizeof(Wide)) {}

    // Bytes per value.
    unsigned width() const { return width_; }
    std::size_t size() const {
        return width_ == sizeof(Narrow) ? narrow_.size() : width_ == sizeof(Middle) ? middle_.size() : wide_.size();
    }
    bool empty() const { return size() == 0; }
    [[gnu::always_inline]] Wide operator[](std::size_t i) const {
        return width_ == sizeof(Narrow)   ? Wide{narrow_[i]}
               : width_ == sizeof(Middle) ? Wide{middle_[i]}
                                          : wide_[i];
    }
    Wide back() const { return (*this)[size() - 1]; }

    // Calls f with the values as a pointer of their own width (every byte
    // checked first when they view a file), and returns what it returns.
    template <class F>
    decltype(auto) visit(F &&f) const {
        if (width_ == sizeof(Narrow)) {
            return f(narrow_.data());
        }
        if (width_ == sizeof(Middle)) {
            return f(middle_.data());
        }
        return f(wide_.data());
    }
    // The same for the values [first, first + count) alone, only their bytes
    // checked.
    template <class F>
    decltype(auto) visit_part(std::size_t first, std::size_t count, F &&f) const {
        if (width_ == sizeof(Narrow)) {
            return f(narrow_.part(first, count));
        }
        if (width_ == sizeof(Middle)) {
            return f(middle_.part(first, count));
        }
        return f(wide_.part(first, count));
    }
    // Checks every value's bytes now (a no-op unless they view a file).
    void check() const {
        visit([](const auto *) {});
    }
    // The array of the width in use, for a writer: its first byte.
    const void *bytes() const {
        return visit([](const auto *values) { return static_cast<const void *>(values); });
    }
    // Whether the values view the same memory as `other`'s.
    bool same_memory(const NarrowArray &other) const {
        auto first = [](const auto *values) { return static_cast<const void *>(values); };
        return width_ == other.width_ && size() == other.size() && visit_part(0, 0, first) == other.visit_part(0, 0, first);
    }
    std::vector<Wide> to_vector() const {
        std::vector<Wide> out(size());
        visit([&out](const auto *values) { std::copy(values, values + out.size(), out.begin()); });
        return out;
    }
    void clear() { *this = NarrowArray(); }

    // In place, as Array's own (core/array.h): the largest value the width
    // in use holds, the holders and room of its array, and f(writable
    // values) after resizing them to n within that room.
    Wide width_max() const {
        return width_ == sizeof(Narrow) ? max_of<Narrow>() : width_ == sizeof(Middle) ? max_of<Middle>() : max_of<Wide>();
    }
    long holders() const {
        return width_ == sizeof(Narrow) ? narrow_.holders() : width_ == sizeof(Middle) ? middle_.holders() : wide_.holders();
    }
    bool reserve_in_place(std::size_t n) {
        return width_ == sizeof(Narrow)   ? narrow_.reserve_in_place(n)
               : width_ == sizeof(Middle) ? middle_.reserve_in_place(n)
                                          : wide_.reserve_in_place(n);
    }
    template <class F>
    void edit_in_place(std::size_t n, F &&f) noexcept {
        if (width_ == sizeof(Narrow)) {
            f(narrow_.resize_in_place(n));
        } else if (width_ == sizeof(Middle)) {
            f(middle_.resize_in_place(n));
        } else {
            f(wide_.resize_in_place(n));
        }
    }

private:
    template <class T>
    static constexpr Wide max_of() {
        return static_cast<Wide>(static_cast<T>(~T{0}));
    }
    static Wide largest_of(const std::vector<Wide> &values) {
        return values.empty() ? Wide{0} : *std::max_element(values.begin(), values.end());
    }
    void assign(const std::vector<Wide> &values, Wide largest) {
        if (largest <= max_of<Narrow>()) {
            narrow_ = Array<Narrow>(std::vector<Narrow>(values.begin(), values.end()));
            width_ = sizeof(Narrow);
        } else if (largest <= max_of<Middle>()) {
            middle_ = Array<Middle>(std::vector<Middle>(values.begin(), values.end()));
            width_ = sizeof(Middle);
        } else {
            wide_ = Array<Wide>(values);
            width_ = sizeof(Wide);
        }
    }

    Array<Narrow> narrow_;
    Array<Middle> middle_;
    Array<Wide> wide_;
    unsigned width_ = sizeof(Wide);
};

}  // namespace quorvex
