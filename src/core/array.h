// An immutable-by-default array: its elements are shared between copies, or
// view memory owned elsewhere, and are copied on the first write.
//
// Two uses. Tables loaded from an index file point into the file's bytes (a
// read-only mapping or a buffer), kept alive by a shared owner, instead of
// copying them; the file's bytes are never written. And every change to a
// model builds its new tables aside and then swaps them in: copying a table
// to change part of it costs a reference per array, not its elements.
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
    Array(std::vector<T> values)  // NOLINT: a vector converts to the array holding it
        : own_(std::make_shared<std::vector<T>>(std::move(values))) {}
    Array(std::size_t n, const T &value) : Array(std::vector<T>(n, value)) {}

    // A view of `size` elements at `data`, which `owner` keeps alive.
    static Array view(const T *data, std::size_t size, std::shared_ptr<const void> owner) {
        Array a;
        a.view_ = data;
        a.view_size_ = size;
        a.owner_ = std::move(owner);
        return a;
    }

    bool is_view() const { return view_ != nullptr; }
    // What keeps the elements alive: views of part of them hold it too.
    std::shared_ptr<const void> owner() const {
        return view_ != nullptr ? owner_ : std::shared_ptr<const void>(own_);
    }
    const T *data() const { return view_ != nullptr ? view_ : own_ ? own_->data() : nullptr; }
    std::size_t size() const { return view_ != nullptr ? view_size_ : own_ ? own_->size() : 0; }
    bool empty() const { return size() == 0; }
    const T &operator[](std::size_t i) const { return data()[i]; }
    const T &back() const { return data()[size() - 1]; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + size(); }
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    // Writable elements, this array's own: a view or storage shared with
    // another copy is copied first.
    std::vector<T> &edit() {
        if (view_ != nullptr || !own_ || own_.use_count() > 1) {
            auto copy = std::make_shared<std::vector<T>>();
            if constexpr (std::is_copy_constructible_v<T>) {
                copy->assign(begin(), end());
            }
            own_ = std::move(copy);
            view_ = nullptr;
            view_size_ = 0;
            owner_.reset();
        }
        return *own_;
    }
    void clear() { *this = Array(); }

private:
    std::shared_ptr<std::vector<T>> own_;
    const T *view_ = nullptr;
    std::size_t view_size_ = 0;
    std::shared_ptr<const void> owner_;
};

}  // namespace quorvex
