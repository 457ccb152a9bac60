#include "index/vocabulary_sections.h"

#include <string>
#include <vector>

#include "index/reading.h"

namespace quorvex::index {

namespace {

// The slot table of the vocabulary for a file: at most two thirds full rather
// than half, so it costs less room; look-ups stay short, and the first term
// interned after a load rebuilds it at the usual size.
std::vector<Vocabulary::Slot> compact_slots(const Vocabulary &vocab) {
    std::size_t capacity = 1024;
    while (2 * capacity < 3 * vocab.size()) {
        capacity *= 2;
    }
    std::vector<Vocabulary::Slot> slots(capacity, Vocabulary::Slot{Vocabulary::none, 0});
    for (TermId id = 0; id < vocab.size(); ++id) {
        const std::uint64_t h = Vocabulary::hash(vocab.term(id));
        std::size_t i = h & (capacity - 1);
        while (slots[i].id != Vocabulary::none) {
            i = (i + 1) & (capacity - 1);
        }
        slots[i] = {id, static_cast<std::uint32_t>(h >> 32)};
    }
    return slots;
}

}  // namespace

void add_vocabulary(const Vocabulary &vocab, IndexWriter &writer) {
    writer.add("vocab.bytes", Kind::u8, vocab.bytes().data(), vocab.bytes().size());
    writer.add("vocab.starts", Kind::u64, vocab.starts().data(), vocab.starts().size());
    writer.add_owned("vocab.slots", Kind::pair_u32, compact_slots(vocab));
}

Vocabulary read_vocabulary(const IndexImage &image) {
    Array<char> bytes = image.array<char>("vocab.bytes", Kind::u8);
    Array<std::uint64_t> starts = image.array<std::uint64_t>("vocab.starts", Kind::u64);
    Array<Vocabulary::Slot> slots = image.array<Vocabulary::Slot>("vocab.slots", Kind::pair_u32);
    if (starts.empty() || starts.size() - 1 >= Vocabulary::none) {
        damaged("the vocabulary's starts hold " + std::to_string(starts.size()) + " entries");
    }
    const std::size_t terms = starts.size() - 1;
    check_offsets(starts, bytes.size(), "the vocabulary's starts");
    const std::size_t capacity = slots.size();
    if (capacity == 0 || (capacity & (capacity - 1)) != 0 || capacity <= terms) {
        damaged("a slot table of " + std::to_string(capacity) + " slots for " + std::to_string(terms) + " terms");
    }
    const char *text = bytes.data();
    const std::uint64_t *start = starts.data();
    const Vocabulary::Slot *slot = slots.data();
    const std::size_t mask = capacity - 1;
    std::size_t empty = 0;
    while (slot[empty].id != Vocabulary::none) {
        if (++empty == capacity) {
            damaged("the slot table has no empty slot");
        }
    }
    // Every term's hash first, in the order the terms lie in the file: the
    // walk below reads the slots in their order, whose terms lie anywhere.
    std::vector<std::uint64_t> hashes(terms);
    for (std::size_t t = 0; t < terms; ++t) {
        hashes[t] = Vocabulary::hash(std::string_view(text + start[t], start[t + 1] - start[t]));
    }
    // From an empty slot on, once around: a term is found when every slot from
    // its hash's place to its own is taken (the current run of taken slots
    // reaches back that far).
    std::vector<std::uint8_t> seen(terms, 0);
    std::size_t found = 0, run = 0;
    for (std::size_t step = 1; step <= capacity; ++step) {
        const std::size_t i = (empty + step) & mask;
        const Vocabulary::Slot &entry = slot[i];
        if (entry.id == Vocabulary::none) {
            run = 0;
            continue;
        }
        ++run;
        if (entry.id >= terms || seen[entry.id]) {
            damaged("the slot table names term " + std::to_string(entry.id) +
                    (entry.id >= terms ? " past the vocabulary" : " twice"));
        }
        seen[entry.id] = 1;
        ++found;
        const std::uint64_t h = hashes[entry.id];
        if (entry.tag != static_cast<std::uint32_t>(h >> 32) || ((i - h) & mask) >= run) {
            damaged("the slot table does not find term " + std::to_string(entry.id));
        }
    }
    if (found != terms) {
        damaged("the slot table lacks " + std::to_string(terms - found) + " terms");
    }
    return Vocabulary(std::move(bytes), std::move(starts), std::move(slots));
}

}  // namespace quorvex::index
