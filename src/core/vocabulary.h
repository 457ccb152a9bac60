// Interned terms: every distinct term of a model is held once, and the tables
// refer to it by a small integer id.
//
// The table is open addressing with linear probing over a power-of-two array of
// slots, each holding an id and the upper half of the term's hash (XXH64, a
// fixed function, so a vocabulary written to an index file is found by any
// build), so a probe rarely touches the term bytes of a non-matching term.
// The arrays may view an index file; interning copies them first. Look-ups
// stay within the arrays whatever they hold.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/array.h"

namespace quorvex {

using TermId = std::uint32_t;

class Vocabulary {
public:
    static constexpr TermId none = UINT32_MAX;

    struct Slot {
        TermId id;
        std::uint32_t tag;
    };

    Vocabulary() = default;
    // A vocabulary over existing arrays, as an index file holds them: the
    // terms' bytes, the start of each term in them (size() + 1 entries) and a
    // power-of-two table of slots.
    Vocabulary(Array<char> bytes, Array<std::uint64_t> starts, Array<Slot> slots);

    // The id of `term`, or `none` when it was never interned.
    TermId find(std::string_view term) const;
    // The id of `term`, interning it when it is new.
    TermId intern(std::string_view term);

    // The bytes of term `id` (empty for an id past the vocabulary, or whose
    // bounds a damaged file garbled).
    std::string_view term(TermId id) const {
        if (id >= size()) {
            return {};
        }
        const std::uint64_t first = starts_[id];
        const std::uint64_t last = starts_[id + 1];
        if (first > last || last > bytes_.size()) {
            return {};
        }
        return {bytes_.data() + first, static_cast<std::size_t>(last - first)};
    }
    std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }

    // Forgets the terms with ids from `size` on: undoes the interning of a
    // conversion that failed before any table came to refer to them. Cannot
    // fail: it runs while another error is on its way out.
    void truncate(std::size_t size) noexcept;
    void clear();

    const Array<char> &bytes() const { return bytes_; }
    const Array<std::uint64_t> &starts() const { return starts_; }
    const Array<Slot> &slots() const { return slots_; }

    static std::uint64_t hash(std::string_view term);

private:
    void rebuild(std::size_t capacity);

    Array<char> bytes_;                                            // every term's bytes, back to back
    Array<std::uint64_t> starts_{std::vector<std::uint64_t>{0}};  // term id's bytes: [starts_[id], starts_[id + 1])
    Array<Slot> slots_;                                            // id == none: empty
};

}  // namespace quorvex
