#include "core/vocabulary.h"

#include <functional>
#include <stdexcept>

namespace quorvex {

std::uint64_t Vocabulary::hash(std::string_view term) { return std::hash<std::string_view>{}(term); }

TermId Vocabulary::find(std::string_view term) const {
    if (slots_.empty()) {
        return none;
    }
    const std::uint64_t h = hash(term);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot &slot = slots_[i];
        if (slot.id == none) {
            return none;
        }
        if (slot.tag == tag && this->term(slot.id) == term) {
            return slot.id;
        }
    }
}

TermId Vocabulary::intern(std::string_view term) {
    // Keep the load factor at or below one half.
    if (2 * (size() + 1) > slots_.size()) {
        rebuild(slots_.empty() ? 1024 : 2 * slots_.size());
    }
    const std::uint64_t h = hash(term);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
        const Slot &slot = slots_[i];
        if (slot.id == none) {
            break;
        }
        if (slot.tag == tag && this->term(slot.id) == term) {
            return slot.id;
        }
    }
    if (size() >= none) {
        throw std::length_error("Too many distinct terms");
    }
    const auto id = static_cast<TermId>(size());
    bytes_.insert(bytes_.end(), term.begin(), term.end());
    starts_.push_back(bytes_.size());
    slots_[i] = {id, tag};
    return id;
}

void Vocabulary::rebuild(std::size_t capacity) {
    slots_.assign(capacity, Slot{none, 0});
    mask_ = capacity - 1;
    for (TermId id = 0; id < size(); ++id) {
        const std::uint64_t h = hash(term(id));
        std::size_t i = h & mask_;
        while (slots_[i].id != none) {
            i = (i + 1) & mask_;
        }
        slots_[i] = {id, static_cast<std::uint32_t>(h >> 32)};
    }
}

void Vocabulary::truncate(std::size_t size) {
    if (size >= this->size()) {
        return;
    }
    bytes_.resize(starts_[size]);
    starts_.resize(size + 1);
    rebuild(slots_.size());
}

void Vocabulary::clear() {
    bytes_.clear();
    starts_.assign(1, 0);
    slots_.clear();
    mask_ = 0;
}

}  // namespace quorvex
