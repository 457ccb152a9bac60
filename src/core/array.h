// An immutable-by-default array: its elements are shared between copies, or
// view memory owned elsewhere, and are copied on the first write.
//
// Two uses. Tables loaded from an index file point into the file's bytes (a
// read-only mapping or a buffer), kept alive by a shared owner, instead of
// copying them; the file's bytes are never written. And every change to a
// model builds its new tables aside and then swaps them in: copying a table
// to change part of it costs a reference per array, not its elements.
//
// A view of a mapped file whose checksums are checked where first read
// carries a guard: nothing is read through the array before the guard has
// checked the bytes it reads. An element read checks that element's block, a
// walk over the whole array (data(), begin(), to_vector(), edit()) checks all
// of it, and slice() or part() check only their range; once all of a view is
// checked, the array remembers it and reads cost nothing more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/huge_pages.h"

namespace quorvex {

// Checks bytes before they are first read, a block at a time: each block's
// check runs once (check_block, implemented by the index file reader,
// persist/index_format.h), remembered in one atomic bit, so that a read of
// checked bytes costs a bit test and readers on several threads may check at
// once (a block checked twice costs time, never a wrong answer). Lives as long
// as the owner of the arrays that name it.
class ArrayGuard {
public:
    ArrayGuard(const ArrayGuard &) = delete;
    ArrayGuard &operator=(const ArrayGuard &) = delete;

    // Throws std::invalid_argument when the bytes [first, first + size), or
    // the blocks that hold them, are not those the file was written with.
    void check(const void *first, std::size_t size) const {
        if (size == 0) {
            return;
        }
        const auto [lo, hi] = range(first, size);
        for (std::uint64_t b = lo >> shift_; b <= (hi - 1) >> shift_; ++b) {
            const std::uint64_t bit = std::uint64_t{1} << (b & 63);
            if ((done_[b >> 6].load(std::memory_order_acquire) & bit) == 0) {
                check_block(b);
                done_[b >> 6].fetch_or(bit, std::memory_order_acq_rel);
            }
        }
    }
    // Whether the bytes [first, first + size) are checked already (nothing
    // is checked here).
    bool checked(const void *first, std::size_t size) const {
        if (size == 0) {
            return true;
        }
        const auto [lo, hi] = range(first, size);
        for (std::uint64_t b = lo >> shift_; b <= (hi - 1) >> shift_; ++b) {
            if ((done_[b >> 6].load(std::memory_order_acquire) & (std::uint64_t{1} << (b & 63))) == 0) {
                return false;
            }
        }
        return true;
    }

protected:
    // Guards `size` bytes at `begin` in blocks of 2^shift bytes.
    ArrayGuard(const char *begin, std::uint64_t size, unsigned shift)
        : begin_(begin), size_(size), shift_(shift), done_(new std::atomic<std::uint64_t>[words(size, shift)]) {
        for (std::uint64_t w = 0; w < words(size, shift); ++w) {
            done_[w].store(0, std::memory_order_relaxed);
        }
    }
    ~ArrayGuard() = default;
    // Throws unless block b (bytes from b << shift on) is sound.
    virtual void check_block(std::uint64_t b) const = 0;

private:
    // The byte range of the guarded bytes that [first, first + size) covers:
    // arrays view their own bytes only; anything else is checked whole.
    std::pair<std::uint64_t, std::uint64_t> range(const void *first, std::size_t size) const {
        const char *p = static_cast<const char *>(first);
        if (p >= begin_ && p <= begin_ + size_ && size <= static_cast<std::uint64_t>(begin_ + size_ - p)) {
            const auto lo = static_cast<std::uint64_t>(p - begin_);
            return {lo, lo + size};
        }
        return {0, size_};
    }
    static std::uint64_t words(std::uint64_t size, unsigned shift) {
        return ((size >> shift) + 1 + 63) / 64;
    }

    const char *begin_;
    std::uint64_t size_;
    unsigned shift_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> done_;
};

template <class T>
class Array {
public:
    Array() = default;
    Array(std::vector<T> values) {  // NOLINT: a vector converts to the array holding it
        // A large table moves into pages of its own, huge ones where it
        // spans them (core/huge_pages.h): a view of memory of its own.
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (values.size() * sizeof(T) >= own_pages_bytes) {
                const std::size_t bytes = values.size() * sizeof(T);
                if (std::shared_ptr<void> memory = huge_page_memory(bytes, growth_capacity(bytes))) {
                    std::memcpy(memory.get(), values.data(), values.size() * sizeof(T));
                    view_ = static_cast<const T *>(memory.get());
                    view_size_ = values.size();
                    owner_ = std::move(memory);
                    return;
                }
            }
        }
        own_ = std::make_shared<std::vector<T>>(std::move(values));
    }
    Array(std::size_t n, const T &value) : Array(std::vector<T>(n, value)) {}
    // n zeroed elements of memory of its own (pages of their own for a large
    // table, as a vector's would get), written by fill(elements) before
    // anything can read them: a large table made this way is never held
    // twice, as a vector and as its copy.
    template <class F>
    static Array made(std::size_t n, F fill) {
        Array a;
        if constexpr (std::is_trivially_copyable_v<T>) {
            const std::size_t bytes = n * sizeof(T);
            if (bytes >= own_pages_bytes) {
                if (std::shared_ptr<void> memory = huge_page_memory(bytes, growth_capacity(bytes))) {
                    T *elements = static_cast<T *>(memory.get());  // fresh pages: zeroed
                    fill(elements);
                    a.view_ = elements;
                    a.view_size_ = n;
                    a.owner_ = std::move(memory);
                    return a;
                }
            }
        }
        auto own = std::make_shared<std::vector<T>>(n);
        fill(own->data());
        a.own_ = std::move(own);
        return a;
    }

    Array(const Array &other)
        : own_(other.own_),
          view_(other.view_),
          view_size_(other.view_size_),
          owner_(other.owner_),
          guard_(other.guard_),
          checked_(other.checked_.load(std::memory_order_acquire)) {}
    Array(Array &&other) noexcept
        : own_(std::move(other.own_)),
          view_(other.view_),
          view_size_(other.view_size_),
          owner_(std::move(other.owner_)),
          guard_(other.guard_),
          checked_(other.checked_.load(std::memory_order_acquire)) {
        other.view_ = nullptr;
        other.view_size_ = 0;
        other.guard_ = nullptr;
    }
    Array &operator=(const Array &other) {
        if (this != &other) {
            Array copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Array &operator=(Array &&other) noexcept {
        if (this != &other) {
            own_ = std::move(other.own_);
            view_ = other.view_;
            view_size_ = other.view_size_;
            owner_ = std::move(other.owner_);
            guard_ = other.guard_;
            checked_.store(other.checked_.load(std::memory_order_acquire), std::memory_order_release);
            other.view_ = nullptr;
            other.view_size_ = 0;
            other.guard_ = nullptr;
        }
        return *this;
    }

    // A view of `size` elements at `data`, which `owner` keeps alive; with a
    // guard, which `owner` keeps alive too, the elements are checked before
    // they are read.
    static Array view(const T *data, std::size_t size, std::shared_ptr<const void> owner,
                      const ArrayGuard *guard = nullptr) {
        Array a;
        a.view_ = data;
        a.view_size_ = size;
        a.owner_ = std::move(owner);
        a.guard_ = size > 0 ? guard : nullptr;
        return a;
    }
    // A view of `count` elements from `first` on (first + count <= size()),
    // keeping the elements alive; nothing is read or checked here.
    Array slice(std::size_t first, std::size_t count) const {
        Array a = view(raw() + first, count, owner(), guard_);
        if (checked_.load(std::memory_order_acquire)) {
            a.guard_ = nullptr;
        }
        return a;
    }
    // The elements [first, first + count) (within size()), checked: a range
    // read without checking the rest of the array.
    const T *part(std::size_t first, std::size_t count) const {
        if (guard_ != nullptr && count > 0 && !checked_.load(std::memory_order_acquire)) {
            guard_->check(view_ + first, count * sizeof(T));
        }
        return raw() + first;
    }

    // The elements [first, first + count) (within size()), not checked, and
    // what checks them: for a reader that reads a few of many elements, each
    // checked as it reads it (guard->check(element, sizeof(T))); the guard is
    // null when all of them are checked already.
    std::pair<const T *, const ArrayGuard *> unchecked_part(std::size_t first, std::size_t count) const {
        const bool checked = guard_ == nullptr || checked_.load(std::memory_order_acquire) ||
                             guard_->checked(raw() + first, count * sizeof(T));
        return {raw() + first, checked ? nullptr : guard_};
    }

    bool is_view() const { return view_ != nullptr; }
    // What keeps the elements alive: views of part of them hold it too.
    std::shared_ptr<const void> owner() const {
        return view_ != nullptr ? owner_ : std::shared_ptr<const void>(own_);
    }
    const T *data() const {
        check_all();
        return raw();
    }
    std::size_t size() const { return view_ != nullptr ? view_size_ : own_ ? own_->size() : 0; }
    bool empty() const { return size() == 0; }
    const T &operator[](std::size_t i) const {
        // The check of a view not yet checked whole kept out of line: the
        // look-up itself is inlined where tables are read value by value.
        if (__builtin_expect(guard_ != nullptr, 0)) {
            check_one(i);
        }
        return raw()[i];
    }
    const T &back() const { return (*this)[size() - 1]; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + size(); }
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }
    // Checks every element now (a no-op for arrays of their own memory).
    void check() const { check_all(); }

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
            guard_ = nullptr;
        }
        return *own_;
    }
    void clear() { *this = Array(); }

    // Changing an array in place, for a change that may not copy its tables
    // (documents added to a model). Only memory of the array's own (a vector,
    // or pages of its own) is ever changed in place, never a view of a file.
    //
    // The number of arrays that share this one's own memory (copies of it),
    // 0 when it has none of its own.
    long holders() const {
        if (view_ != nullptr) {
            return page_capacity(owner_) > 0 ? owner_.use_count() : 0;
        }
        return own_ ? own_.use_count() : 0;
    }
    // How many elements its own memory holds without moving (0 when it has
    // none: it must be copied to change).
    std::size_t capacity() const {
        if (view_ != nullptr) {
            return page_capacity(owner_) / sizeof(T);
        }
        return own_ ? own_->capacity() : 0;
    }
    // Room for n elements in its own memory, no element changed: a vector
    // may move (its holders all read it through the vector they share); own
    // pages move (their pages remapped, never copied) only when this array
    // is their one holder, and are otherwise false without room. Throws
    // std::bad_alloc.
    bool reserve_in_place(std::size_t n) {
        if (view_ != nullptr) {
            if (n <= capacity()) {
                return true;
            }
            const std::size_t bytes = n * sizeof(T);
            if (holders() != 1 || !grow_page_memory(owner_, view_size_ * sizeof(T), growth_capacity(bytes))) {
                return false;
            }
            view_ = static_cast<const T *>(owner_.get());
            return true;
        }
        if (!own_) {
            own_ = std::make_shared<std::vector<T>>();
        }
        own_->reserve(n);
        return true;
    }
    // Resizes its own memory to n elements (at most capacity(): nothing is
    // allocated or copied), new ones value-initialised, and returns them all,
    // writable. Holders of the same vector see the new size; holders of the
    // same pages keep their own, and must be dropped.
    T *resize_in_place(std::size_t n) noexcept {
        if (view_ != nullptr) {
            T *elements = const_cast<T *>(view_);
            for (std::size_t i = view_size_; i < n; ++i) {
                elements[i] = T();
            }
            view_size_ = n;
            return elements;
        }
        own_->resize(n);
        return own_->data();
    }
    // Its own elements, writable.
    T *data_in_place() noexcept { return view_ != nullptr ? const_cast<T *>(view_) : own_ ? own_->data() : nullptr; }

private:
    const T *raw() const { return view_ != nullptr ? view_ : own_ ? own_->data() : nullptr; }
    [[gnu::noinline, gnu::cold]] void check_one(std::size_t i) const {
        if (!checked_.load(std::memory_order_acquire)) {
            guard_->check(view_ + i, sizeof(T));
        }
    }
    void check_all() const {
        if (guard_ != nullptr && !checked_.load(std::memory_order_acquire)) {
            guard_->check(view_, view_size_ * sizeof(T));
            checked_.store(true, std::memory_order_release);
        }
    }

    std::shared_ptr<std::vector<T>> own_;
    const T *view_ = nullptr;
    std::size_t view_size_ = 0;
    std::shared_ptr<const void> owner_;
    const ArrayGuard *guard_ = nullptr;
    // All of a guarded view checked: reads need not ask the guard again.
    mutable std::atomic<bool> checked_{false};
};

}  // namespace quorvex
