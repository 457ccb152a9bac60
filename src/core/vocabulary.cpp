#include "core/vocabulary.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/hash.h"

namespace quorvex {

Vocabulary::Vocabulary(Array<char> bytes, Array<std::uint64_t> starts, Array<Slot> slots)
    : bytes_(std::move(bytes)), starts_(std::move(starts)), slots_(std::move(slots)) {
    if (starts_.empty()) {
        starts_ = Array<std::uint64_t>(std::vector<std::uint64_t>{0});
    }
    refresh();
}

std::uint64_t Vocabulary::hash(std::string_view term) { return term_hash(term.data(), term.size()); }

TermId Vocabulary::find(std::string_view term) const {
    const std::size_t capacity = capacity_;
    if (capacity == 0) {
        return none;
    }
    const std::size_t mask = capacity - 1;
    const std::uint64_t h = hash(term);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const Slot *slots = slots_at_;
    // At most one pass over the slots: a table read from a file might hold no
    // empty slot.
    std::size_t i = h & mask;
    for (std::size_t probes = 0; probes < capacity; ++probes, i = (i + 1) & mask) {
        const Slot &slot = slots[i];
        if (slot.id == none) {
            return none;
        }
        if (slot.tag == tag && matches(slot.id, term)) {
            return slot.id;
        }
    }
    return none;
}


TermId Vocabulary::intern(std::string_view term) {
    // Keep the load factor at or below one half.
    if (2 * (size() + 1) > capacity_) {
        rebuild(capacity_ == 0 ? 1024 : 2 * capacity_);
    }
    const std::size_t mask = capacity_ - 1;
    const std::uint64_t h = hash(term);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const Slot *probed = slots_at_;
    std::size_t i = h & mask;
    for (std::size_t probes = 0;; ++probes, i = (i + 1) & mask) {
        if (probes == capacity_) {
            // No empty slot (a table a file gave, though loads refuse one):
            // a table built from the terms has room.
            rebuild(2 * capacity_);
            return intern(term);
        }
        const Slot &slot = probed[i];
        if (slot.id == none) {
            break;
        }
        if (slot.tag == tag && matches(slot.id, term)) {
            return slot.id;
        }
    }
    if (size() >= none) {
        throw std::length_error("Too many distinct terms");
    }
    const auto id = static_cast<TermId>(size());
    std::vector<char> &bytes = bytes_.edit();
    std::vector<std::uint64_t> &starts = starts_.edit();
    std::vector<Slot> &slots = slots_.edit();
    refresh();  // edit() may have copied a view or shared arrays
    // Grow first (geometrically), so that a failed allocation leaves every
    // array as it was.
    if (bytes.capacity() < bytes.size() + term.size()) {
        bytes.reserve(std::max(2 * bytes.capacity(), bytes.size() + term.size()));
    }
    if (starts.capacity() == starts.size()) {
        starts.reserve(2 * starts.capacity() + 16);
    }
    bytes.insert(bytes.end(), term.begin(), term.end());
    starts.push_back(bytes.size());
    slots[i] = {id, tag};
    refresh();
    return id;
}

Vocabulary Vocabulary::select(const Vocabulary &source, const std::vector<TermId> &ids) {
    std::vector<char> bytes;
    std::vector<std::uint64_t> starts;
    starts.reserve(ids.size() + 1);
    starts.push_back(0);
    std::uint64_t total = 0;
    for (TermId id : ids) {
        total += source.term(id).size();
    }
    bytes.reserve(total);
    for (TermId id : ids) {
        const std::string_view term = source.term(id);
        bytes.insert(bytes.end(), term.begin(), term.end());
        starts.push_back(bytes.size());
    }
    Vocabulary vocab;
    vocab.bytes_ = Array<char>(std::move(bytes));
    vocab.starts_ = Array<std::uint64_t>(std::move(starts));
    // The capacity interning reaches: doubled from 1024 while more than half full.
    std::size_t capacity = 1024;
    while (2 * ids.size() > capacity) {
        capacity *= 2;
    }
    vocab.refresh();
    vocab.rebuild(capacity);
    return vocab;
}

void Vocabulary::rebuild(std::size_t capacity) {
    std::vector<Slot> slots(capacity, Slot{none, 0});
    const std::size_t mask = capacity - 1;
    for (TermId id = 0; id < size(); ++id) {
        const std::uint64_t h = hash(term(id));
        std::size_t i = h & mask;
        while (slots[i].id != none) {
            i = (i + 1) & mask;
        }
        slots[i] = {id, static_cast<std::uint32_t>(h >> 32)};
    }
    slots_ = Array<Slot>(std::move(slots));
    refresh();
}

void Vocabulary::truncate(std::size_t size) noexcept {
    if (size >= this->size()) {
        return;
    }
    try {
        std::vector<std::uint64_t> &starts = starts_.edit();
        bytes_.edit().resize(starts[size]);
        starts.resize(size + 1);
        refresh();
        rebuild(slots_.size());
    } catch (...) {
        // Out of memory (for a copy of shared arrays, or for new slots): the
        // terms stay, unused, or the old slots do, and those naming
        // forgotten ids are passed over (every probe checks the id).
    }
    refresh();
}

void Vocabulary::clear() {
    bytes_.clear();
    starts_ = Array<std::uint64_t>(std::vector<std::uint64_t>{0});
    slots_.clear();
    refresh();
}

}  // namespace quorvex
