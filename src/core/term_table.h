// A term table: at most one value per term, indexed by the term's id in the
// owning model's vocabulary. Iteration follows the ids, an order that carries
// no meaning.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vocabulary.h"

namespace quorvex {

template <class T>
class TermTable {
public:
    bool contains(TermId id) const { return id < present_.size() && present_[id]; }
    const T *find(TermId id) const { return contains(id) ? &values_[id] : nullptr; }
    T *find(TermId id) { return contains(id) ? &values_[id] : nullptr; }

    // The entry of `id`, created with T{} when absent.
    T &operator[](TermId id) {
        if (id >= present_.size()) {
            present_.resize(static_cast<std::size_t>(id) + 1, 0);
            values_.resize(static_cast<std::size_t>(id) + 1);
        }
        if (!present_[id]) {
            present_[id] = 1;
            ++count_;
        }
        return values_[id];
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() {
        values_.clear();
        present_.clear();
        count_ = 0;
    }

    // f(id, value) for every entry.
    template <class F>
    void for_each(F f) const {
        for (std::size_t id = 0; id < present_.size(); ++id) {
            if (present_[id]) {
                f(static_cast<TermId>(id), values_[id]);
            }
        }
    }
    template <class F>
    void for_each(F f) {
        for (std::size_t id = 0; id < present_.size(); ++id) {
            if (present_[id]) {
                f(static_cast<TermId>(id), values_[id]);
            }
        }
    }

    // The ids of the entries, ascending.
    std::vector<TermId> keys() const {
        std::vector<TermId> ids;
        ids.reserve(count_);
        for_each([&](TermId id, const T &) { ids.push_back(id); });
        return ids;
    }

private:
    std::vector<T> values_;
    std::vector<std::uint8_t> present_;
    std::size_t count_ = 0;
};

}  // namespace quorvex
