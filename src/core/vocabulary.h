// Interned terms: every distinct term of a model is held once, and the tables
// refer to it by a small integer id.
//
// The table is open addressing with linear probing over a power-of-two array of
// slots, each holding an id and the upper half of the term's hash (a fixed
// function, term_hash, so a vocabulary written to an index file is found by any
// build), so a probe rarely touches the term bytes of a non-matching term.
// The arrays may view an index file; interning copies them first. Look-ups
// stay within the arrays whatever they hold.
#pragma once

#include <cstdint>
#include <cstring>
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

    Vocabulary() { refresh(); }
    // A vocabulary over existing arrays, as an index file holds them: the
    // terms' bytes, the start of each term in them (size() + 1 entries) and a
    // power-of-two table of slots.
    Vocabulary(Array<char> bytes, Array<std::uint64_t> starts, Array<Slot> slots);
    Vocabulary(const Vocabulary &other)
        : bytes_(other.bytes_), starts_(other.starts_), slots_(other.slots_) { refresh(); }
    Vocabulary(Vocabulary &&other) noexcept
        : bytes_(std::move(other.bytes_)), starts_(std::move(other.starts_)), slots_(std::move(other.slots_)) {
        refresh();
        other.refresh();
    }
    Vocabulary &operator=(const Vocabulary &other) {
        Vocabulary copy(other);
        return *this = std::move(copy);
    }
    Vocabulary &operator=(Vocabulary &&other) noexcept {
        bytes_ = std::move(other.bytes_);
        starts_ = std::move(other.starts_);
        slots_ = std::move(other.slots_);
        refresh();
        other.refresh();
        return *this;
    }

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
        const std::uint64_t first = starts_at_[id];
        const std::uint64_t last = starts_at_[id + 1];
        if (first > last || last > bytes_size_) {
            return {};
        }
        return {bytes_at_ + first, static_cast<std::size_t>(last - first)};
    }
    std::size_t size() const { return terms_; }

    // The terms `ids` of `source` (distinct), numbered 0, 1, ... in that
    // order: the vocabulary interning them one by one gives, built at once.
    static Vocabulary select(const Vocabulary &source, const std::vector<TermId> &ids);

    // Forgets the terms with ids from `size` on: undoes the interning of a
    // conversion that failed before any table came to refer to them. Cannot
    // fail: it runs while another error is on its way out.
    void truncate(std::size_t size) noexcept;
    void clear();

    // Keeping some terms in a new order in place (core/postings_remove.h):
    // whether the arrays are this vocabulary's own, and no other's; the
    // bytes of the terms `moved` (ascending ids), kept aside by
    // stash_of(); and the change itself: term order[i] (an old id) becomes
    // id i, where `moved` lists the terms that come later than their old
    // place, and the slots are made again as interning the terms in their
    // new order from empty makes them. Cannot fail.
    struct Stash {
        std::vector<char> bytes;
        std::vector<std::uint64_t> ends;
        std::vector<bool> moved;          // per old id
        std::vector<TermId> new_id;       // per old id: its id after, or none
        // Room for a run of slots with no empty one between, when the slots
        // are made again run by run (the table's capacity stays).
        std::vector<std::pair<TermId, std::uint32_t>> run;
        bool by_runs = false;
    };
    bool sole() const { return bytes_.holders() == 1 && starts_.holders() == 1 && slots_.holders() == 1; }
    Stash stash_of(const std::vector<std::uint32_t> &order, const std::vector<std::uint32_t> &moved) const;
    // Whether the slots can be made again in place for `terms` terms.
    bool slots_hold(std::size_t terms) const { return capacity_for(terms) <= slots_.size(); }
    void keep_in_place(const std::vector<std::uint32_t> &order, const std::vector<std::uint32_t> &moved,
                       Stash &stash) noexcept;

    const Array<char> &bytes() const { return bytes_; }
    const Array<std::uint64_t> &starts() const { return starts_; }
    const Array<Slot> &slots() const { return slots_; }

    static std::uint64_t hash(std::string_view term);

private:
    void rebuild(std::size_t capacity);
    void keep_slots_by_runs(Stash &stash) noexcept;
    // The capacity interning `terms` terms from empty reaches: doubled from
    // 1024 while more than half full.
    static std::size_t capacity_for(std::size_t terms) {
        std::size_t capacity = 1024;
        while (2 * terms > capacity) {
            capacity *= 2;
        }
        return capacity;
    }
    // Whether id names `term` (false for an id a damaged file garbled).
    bool matches(TermId id, std::string_view term) const {
        if (id >= terms_) {
            return false;
        }
        const std::uint64_t first = starts_at_[id];
        const std::uint64_t last = starts_at_[id + 1];
        return last - first == term.size() && first <= last && last <= bytes_size_ &&
               std::memcmp(bytes_at_ + first, term.data(), term.size()) == 0;
    }
    // The arrays' places, read on every look-up: taken again after each change.
    void refresh() noexcept {
        bytes_at_ = bytes_.data();
        bytes_size_ = bytes_.size();
        starts_at_ = starts_.data();
        terms_ = starts_.empty() ? 0 : starts_.size() - 1;
        slots_at_ = slots_.data();
        capacity_ = slots_.size();
    }

    Array<char> bytes_;                                            // every term's bytes, back to back
    Array<std::uint64_t> starts_{std::vector<std::uint64_t>{0}};  // term id's bytes: [starts_[id], starts_[id + 1])
    Array<Slot> slots_;                                            // id == none: empty
    const char *bytes_at_ = nullptr;
    std::size_t bytes_size_ = 0;
    const std::uint64_t *starts_at_ = nullptr;
    std::size_t terms_ = 0;
    const Slot *slots_at_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace quorvex
