// A vector that may instead view memory owned elsewhere.
//
// Tables loaded from an index file point into the file's bytes (a read-only
// mapping or a buffer), kept alive by a shared owner, instead of copying them.
// Reads see the same elements either way. The first write copies a viewed
// array into a vector of its own, so the file's bytes are never written.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvex {

template <class T>
class Array {
public:
    Array() = default;
    Array(std::vector<T> values) : own_(std::move(values)) {}  // NOLINT: a vector is an array
    Array(std::size_t n, const T &value) : own_(n, value) {}

    // A view of `size` elements at `data`, which `owner` keeps alive.
    static Array view(const T *data, std::size_t size, std::shared_ptr<const void> owner) {
        Array a;
        a.view_ = data;
        a.view_size_ = size;
        a.owner_ = std::move(owner);
        return a;
    }

    Array(const Array &other) { *this = other; }
    Array(Array &&other) noexcept { *this = std::move(other); }
    Array &operator=(const Array &other) {
        if (this != &other) {
            own_ = other.own_;
            view_ = other.view_;
            view_size_ = other.view_size_;
            owner_ = other.owner_;
        }
        return *this;
    }
    Array &operator=(Array &&other) noexcept {
        own_ = std::move(other.own_);
        view_ = other.view_;
        view_size_ = other.view_size_;
        owner_ = std::move(other.owner_);
        other.view_ = nullptr;
        other.view_size_ = 0;
        return *this;
    }

    bool is_view() const { return view_ != nullptr; }
    const T *data() const { return view_ != nullptr ? view_ : own_.data(); }
    std::size_t size() const { return view_ != nullptr ? view_size_ : own_.size(); }
    bool empty() const { return size() == 0; }
    const T &operator[](std::size_t i) const { return data()[i]; }
    const T &back() const { return data()[size() - 1]; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + size(); }
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    // Writable access: copies a view first.
    std::vector<T> &edit() {
        if (view_ != nullptr) {
            if constexpr (std::is_copy_constructible_v<T>) {
                std::vector<T> copy(view_, view_ + view_size_);
                own_ = std::move(copy);
            }
            view_ = nullptr;
            view_size_ = 0;
            owner_.reset();
        }
        return own_;
    }
    T &at_edit(std::size_t i) { return edit()[i]; }
    void clear() {
        view_ = nullptr;
        view_size_ = 0;
        owner_.reset();
        own_.clear();
    }

private:
    std::vector<T> own_;
    const T *view_ = nullptr;
    std::size_t view_size_ = 0;
    std::shared_ptr<const void> owner_;
};

}  // namespace quorvex
