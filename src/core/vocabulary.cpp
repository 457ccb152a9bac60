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
    vocab.refresh();
    vocab.rebuild(capacity_for(ids.size()));
    return vocab;
}

Vocabulary::Stash Vocabulary::stash_of(const std::vector<std::uint32_t> &order,
                                       const std::vector<std::uint32_t> &moved) const {
    Stash stash;
    stash.new_id.assign(size(), none);
    for (std::size_t i = 0; i < order.size(); ++i) {
        stash.new_id[order[i]] = static_cast<TermId>(i);
    }
    // The slots can be made again run by run when the capacity stays what
    // interning gives both sizes (and the table is then what interning
    // made): a run's terms keep their places unless one of them goes or
    // moves, and a run that changes keeps to its own slots.
    const std::size_t capacity = slots_.size();
    if (capacity == capacity_for(size()) && capacity == capacity_for(order.size())) {
        // A run holds no more terms than there are: address space for that
        // many, of which only the longest changed run is ever written.
        stash.run.reserve(order.size());
        stash.by_runs = true;
    }
    std::uint64_t total = 0;
    for (std::uint32_t id : moved) {
        total += term(id).size();
    }
    stash.bytes.reserve(total);
    stash.ends.reserve(moved.size());
    stash.moved.assign(size(), false);
    for (std::uint32_t id : moved) {
        stash.moved[id] = true;
        const std::string_view t = term(id);
        stash.bytes.insert(stash.bytes.end(), t.begin(), t.end());
        stash.ends.push_back(stash.bytes.size());
    }
    return stash;
}

void Vocabulary::keep_in_place(const std::vector<std::uint32_t> &order, const std::vector<std::uint32_t> &moved,
                               Stash &stash) noexcept {
    char *bytes = bytes_.data_in_place();
    std::uint64_t *starts = starts_.data_in_place();
    const std::size_t terms = size();
    auto moved_at = [&](std::uint32_t id) {
        const auto it = std::lower_bound(moved.begin(), moved.end(), id);
        return it != moved.end() && *it == id ? static_cast<std::size_t>(it - moved.begin()) : moved.size();
    };
    std::uint64_t written = 0;
    std::size_t next = 0;  // in order
    // Each term's old start, carried: its entry may be written over by then.
    std::uint64_t old_start = 0;
    auto put_moved = [&](std::size_t k) {
        const std::uint64_t from = k == 0 ? 0 : stash.ends[k - 1];
        const std::uint64_t length = stash.ends[k] - from;
        std::memcpy(bytes + written, stash.bytes.data() + from, length);
        written += length;
        starts[++next] = written;
    };
    for (std::uint32_t id = 0; id < terms; ++id) {
        const std::uint64_t old_end = starts[id + 1];
        const std::uint64_t length = old_end - old_start;
        const std::uint64_t from = old_start;
        old_start = old_end;
        if (stash.moved[id]) {
            continue;
        }
        // The moved terms that come before this one now, and whether it
        // stays at all.
        std::size_t placed = next;
        std::uint64_t placed_bytes = 0;
        while (placed < order.size() && stash.moved[order[placed]]) {
            const std::size_t k = moved_at(order[placed]);
            placed_bytes += stash.ends[k] - (k == 0 ? 0 : stash.ends[k - 1]);
            ++placed;
        }
        if (placed == order.size() || order[placed] != id) {
            continue;  // it goes
        }
        // Its bytes first, to their new place past the moved terms' (which
        // may land where they lay), then the moved terms'.
        std::memmove(bytes + written + placed_bytes, bytes + from, length);
        while (next < placed) {
            put_moved(moved_at(order[next]));
        }
        written += length;
        starts[++next] = written;
    }
    while (next < order.size()) {
        put_moved(moved_at(order[next]));
    }
    starts[0] = 0;
    starts_.resize_in_place(order.size() + 1);
    bytes_.resize_in_place(written);
    refresh();
    if (stash.by_runs) {
        keep_slots_by_runs(stash);
        refresh();
        return;
    }
    // The slots, as interning the terms in order from empty makes them.
    const std::size_t capacity = capacity_for(order.size());
    Slot *slots = slots_.resize_in_place(capacity);
    std::fill(slots, slots + capacity, Slot{none, 0});
    const std::size_t mask = capacity - 1;
    for (TermId id = 0; id < order.size(); ++id) {
        const std::uint64_t h = hash(term(id));
        std::size_t i = h & mask;
        while (slots[i].id != none) {
            i = (i + 1) & mask;
        }
        slots[i] = {id, static_cast<std::uint32_t>(h >> 32)};
    }
    refresh();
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

namespace quorvex {

void Vocabulary::keep_slots_by_runs(Stash &stash) noexcept {
    Slot *slots = slots_.data_in_place();
    const std::size_t capacity = slots_.size();
    const std::size_t mask = capacity - 1;
    std::size_t start = 0;
    while (slots[start].id != none) {
        ++start;  // a table at most half full has an empty slot
    }
    std::vector<std::pair<TermId, std::uint32_t>> &run = stash.run;
    // A slot may still name an id that a truncation after a failed change
    // forgot (one that ran short of memory for new slots keeps the old):
    // it goes, as a term that goes does.
    auto now_of = [&stash](TermId old) { return old < stash.new_id.size() ? stash.new_id[old] : none; };
    std::size_t k = 1;
    while (k <= capacity) {
        const std::size_t first = (start + k) & mask;
        if (slots[first].id == none) {
            ++k;
            continue;
        }
        // The run from `first` to the next empty slot.
        std::size_t length = 0;
        bool changes = false;
        while (slots[(first + length) & mask].id != none) {
            const TermId old = slots[(first + length) & mask].id;
            changes = changes || now_of(old) == none || stash.moved[old];
            ++length;
        }
        if (!changes) {
            for (std::size_t j = 0; j < length; ++j) {
                Slot &slot = slots[(first + j) & mask];
                slot.id = now_of(slot.id);
            }
        } else {
            // Its terms that stay, interned again in their new order.
            run.clear();
            for (std::size_t j = 0; j < length; ++j) {
                Slot &slot = slots[(first + j) & mask];
                if (now_of(slot.id) != none) {
                    run.emplace_back(now_of(slot.id), slot.tag);
                }
                slot = Slot{none, 0};
            }
            std::sort(run.begin(), run.end());
            for (const auto &[id, tag] : run) {
                std::size_t i = hash(term(id)) & mask;
                while (slots[i].id != none) {
                    i = (i + 1) & mask;
                }
                slots[i] = {id, tag};
            }
        }
        k += length + 1;
    }
}

}  // namespace quorvex
