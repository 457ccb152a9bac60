// A term table: at most one value per term, keyed by the term's id in the
// owning model's vocabulary. Iteration follows the ids, an order that carries
// no meaning.
//
// A table whose terms are most of the ids up to its largest (df, idf, tf of a
// fitted model) is held dense: a value and a presence byte per id, looked up
// directly. A table holding few terms spread over a large vocabulary (one
// field's statistics in a model of many fields, a handful of written entries)
// is held as a hash map instead, so that every table costs memory in
// proportion to its own entries, never to the vocabulary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/vocabulary.h"

namespace quorvex {

template <class T>
class TermTable {
public:
    TermTable() = default;
    // A dense table over existing arrays (as an index file holds them):
    // present[id] != 0 marks the entries; `count` of them.
    TermTable(Array<T> values, Array<std::uint8_t> present, std::size_t count)
        : values_(std::move(values)), present_(std::move(present)), count_(count) {}

    bool contains(TermId id) const {
        return dense_ ? id < present_.size() && present_[id] != 0 : sparse_.count(id) != 0;
    }
    const T *find(TermId id) const {
        if (dense_) {
            return id < present_.size() && present_[id] != 0 ? &values_[id] : nullptr;
        }
        const auto it = sparse_.find(id);
        return it == sparse_.end() ? nullptr : &it->second;
    }
    T *find_mutable(TermId id) {
        if (!contains(id)) {
            return nullptr;
        }
        return &(*this)[id];
    }

    // The entry of `id`, created with T{} when absent.
    T &operator[](TermId id) {
        if (!dense_) {
            auto [it, added] = sparse_.try_emplace(id);
            if (added) {
                ++count_;
                span_ = std::max<std::size_t>(span_, std::size_t{id} + 1);
                if (worth_dense(span_, count_)) {
                    make_dense();
                    return values_.edit()[id];
                }
            }
            return it->second;
        }
        if (id >= present_.size()) {
            const std::size_t span = std::size_t{id} + 1;
            if (too_sparse(span, count_ + 1)) {
                make_sparse();
                return (*this)[id];
            }
            values_.edit().resize(span);
            present_.edit().resize(span, 0);
        }
        std::vector<std::uint8_t> &presence = present_.edit();
        std::vector<T> &values = values_.edit();
        if (presence[id] == 0) {
            presence[id] = 1;
            ++count_;
        }
        return values[id];
    }

    // Makes room for ids below `span`, so that operator[] on them cannot fail
    // for lack of memory. (A sparse table stays as it is.)
    void reserve_ids(std::size_t span) {
        if (dense_ && span > present_.size() && !too_sparse(span, count_)) {
            values_.edit().resize(span);
            present_.edit().resize(span, 0);
        }
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() {
        values_.clear();
        present_.clear();
        sparse_.clear();
        dense_ = true;
        count_ = 0;
        span_ = 0;
    }

    // f(id, value) for every entry, by ascending id.
    template <class F>
    void for_each(F f) const {
        if (dense_) {
            for (std::size_t id = 0; id < present_.size(); ++id) {
                if (present_[id] != 0) {
                    f(static_cast<TermId>(id), values_[id]);
                }
            }
            return;
        }
        for (TermId id : keys()) {
            f(id, sparse_.at(id));
        }
    }
    template <class F>
    void for_each(F f) {
        if (dense_) {
            for (std::size_t id = 0; id < present_.size(); ++id) {
                if (present_[id] != 0) {
                    f(static_cast<TermId>(id), values_.edit()[id]);
                }
            }
            return;
        }
        for (TermId id : keys()) {
            f(id, sparse_.at(id));
        }
    }

    // The ids of the entries, ascending.
    std::vector<TermId> keys() const {
        std::vector<TermId> ids;
        ids.reserve(count_);
        if (dense_) {
            for (std::size_t id = 0; id < present_.size(); ++id) {
                if (present_[id] != 0) {
                    ids.push_back(static_cast<TermId>(id));
                }
            }
        } else {
            for (const auto &entry : sparse_) {
                ids.push_back(entry.first);
            }
            std::sort(ids.begin(), ids.end());
        }
        return ids;
    }

    // In place, for a change that may not copy the table (core/array.h).
    // Room for ids below `span` in a dense table whose arrays are its own
    // and no other table's: false when it is not such a table. Throws
    // std::bad_alloc; changes no entry.
    bool reserve_in_place(std::size_t span) {
        if (!dense_ || values_.holders() != 1 || present_.holders() != 1) {
            return false;
        }
        return values_.reserve_in_place(span) && present_.reserve_in_place(span);
    }
    // After reserve_in_place(span): ids up to span, none of them new entries.
    void grow_in_place(std::size_t span) noexcept {
        if (span > present_.size()) {
            values_.resize_in_place(span);
            present_.resize_in_place(span);
        }
    }
    // Sets an entry of an id below the span; cannot fail.
    void set_in_place(TermId id, const T &value) noexcept {
        std::uint8_t *present = present_.data_in_place();
        if (present[id] == 0) {
            present[id] = 1;
            ++count_;
        }
        values_.data_in_place()[id] = value;
    }
    // Keeps the ids below `span` (an entry for each), in place; cannot fail.
    void keep_first_in_place(std::size_t span) noexcept {
        if (span < present_.size()) {
            values_.resize_in_place(span);
            present_.resize_in_place(span);
        }
        count_ = span;
    }
    // f(id, writable value) for every entry of a table reserved in place.
    template <class F>
    void for_each_in_place(F f) noexcept {
        const std::uint8_t *present = present_.data_in_place();
        T *values = values_.data_in_place();
        for (std::size_t id = 0; id < present_.size(); ++id) {
            if (present[id] != 0) {
                f(static_cast<TermId>(id), values[id]);
            }
        }
    }

    // The dense arrays, for an index file (empty for a sparse table).
    bool is_dense() const { return dense_; }
    const Array<T> &values() const { return values_; }
    const Array<std::uint8_t> &presence() const { return present_; }

private:
    // Dense pays while at least a quarter of the ids up to the largest are
    // entries (a presence byte and a value per id, against a hash node per
    // entry); small tables stay dense. A dense table turns sparse only below an
    // eighth, so that a table near the line does not change form at every
    // insertion.
    static bool worth_dense(std::size_t span, std::size_t count) { return span <= 4 * count + 1024; }
    static bool too_sparse(std::size_t span, std::size_t count) { return span > 8 * count + 2048; }

    void make_sparse() {
        std::unordered_map<TermId, T> map;
        map.reserve(count_);
        for (std::size_t id = 0; id < present_.size(); ++id) {
            if (present_[id] != 0) {
                map.emplace(static_cast<TermId>(id), std::move(values_.edit()[id]));
            }
        }
        span_ = present_.size();
        sparse_ = std::move(map);
        values_.clear();
        present_.clear();
        dense_ = false;
    }
    void make_dense() {
        std::vector<T> values(span_);
        std::vector<std::uint8_t> present(span_, 0);
        for (auto &entry : sparse_) {
            values[entry.first] = std::move(entry.second);
            present[entry.first] = 1;
        }
        values_ = Array<T>(std::move(values));
        present_ = Array<std::uint8_t>(std::move(present));
        sparse_.clear();
        dense_ = true;
    }

    bool dense_ = true;
    Array<T> values_;
    Array<std::uint8_t> present_;
    std::unordered_map<TermId, T> sparse_;
    std::size_t count_ = 0;
    std::size_t span_ = 0;  // sparse: one past the largest id
};

}  // namespace quorvex
