// Interned terms: every distinct term of a model is held once, and the tables
// refer to it by a small integer id.
//
// The table is open addressing with linear probing over a power-of-two array of
// slots, each holding an id and the upper half of the term's hash, so a probe
// rarely touches the term bytes of a non-matching term.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvex {

using TermId = std::uint32_t;

class Vocabulary {
public:
    static constexpr TermId none = UINT32_MAX;

    // The id of `term`, or `none` when it was never interned.
    TermId find(std::string_view term) const;
    // The id of `term`, interning it when it is new.
    TermId intern(std::string_view term);

    std::string_view term(TermId id) const {
        return {bytes_.data() + starts_[id], static_cast<std::size_t>(starts_[id + 1] - starts_[id])};
    }
    std::size_t size() const { return starts_.size() - 1; }

    // Forgets the terms with ids from `size` on: undoes the interning of a
    // conversion that failed before any table came to refer to them.
    void truncate(std::size_t size);
    void clear();

private:
    struct Slot {
        TermId id;
        std::uint32_t tag;
    };
    static std::uint64_t hash(std::string_view term);
    void rebuild(std::size_t capacity);

    std::vector<char> bytes_;                     // every term's bytes, back to back
    std::vector<std::uint64_t> starts_{0};        // term id's bytes: [starts_[id], starts_[id + 1])
    std::vector<Slot> slots_;                     // id == none: empty
    std::size_t mask_ = 0;
};

}  // namespace quorvex
