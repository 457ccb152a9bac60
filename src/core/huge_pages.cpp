#include "core/huge_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvex {

namespace {

constexpr std::size_t huge = std::size_t{2} << 20;
constexpr std::size_t page = 4096;

std::size_t whole_pages(std::size_t bytes) { return (bytes + page - 1) / page * page; }

// Unmaps what it was given at its current place and length: both change
// when the memory grows (grow_page_memory), so the deleter keeps them, not
// the pointer the owners were made with.
struct PageUnmapper {
    void *address = nullptr;
    std::size_t length = 0;
    std::size_t advised = 0;  // the first bytes, asked to be held in huge pages
    void operator()(void *) const {
#if defined(__linux__)
        if (length > 0) {
            munmap(address, length);
        }
#endif
    }
};

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Huge pages for the whole 2 MiB stretches of the first `bytes`; the tail
// past the last of them, and the room beyond, keep small ones, so that no
// more than the bytes written is ever resident (the system would otherwise
// gather the tail's pages into a huge one, most of it room never written).
// Returns the bytes advised.
std::size_t ask_huge_pages(void *memory, std::size_t bytes, std::size_t length) {
    const std::size_t stretches = bytes / huge * huge;
    if (stretches > 0) {
        madvise(memory, stretches, MADV_HUGEPAGE);
    }
    if (stretches < length) {
        madvise(static_cast<char *>(memory) + stretches, length - stretches, MADV_NOHUGEPAGE);
    }
    return stretches;
}
#endif

}  // namespace

std::shared_ptr<void> huge_page_memory(std::size_t bytes, std::size_t capacity) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (capacity < bytes) {
        capacity = bytes;
    }
    if (bytes == 0 || capacity > SIZE_MAX - 2 * huge) {
        return nullptr;
    }
    const std::size_t length = whole_pages(capacity);
    // Mapped with a huge page of slack, then trimmed to an aligned range.
    void *mapped = mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge - 1) / huge * huge;
    if (aligned > start) {
        munmap(mapped, aligned - start);
    }
    if (start + huge > aligned) {
        munmap(reinterpret_cast<void *>(aligned + length), start + huge - aligned);
    }
    void *memory = reinterpret_cast<void *>(aligned);
    const std::size_t advised = ask_huge_pages(memory, bytes, length);
    return std::shared_ptr<void>(memory, PageUnmapper{memory, length, advised});
#else
    (void)bytes;
    (void)capacity;
    return nullptr;
#endif
}

std::size_t page_capacity(const std::shared_ptr<const void> &memory) {
    const PageUnmapper *unmapper = std::get_deleter<PageUnmapper>(memory);
    return unmapper != nullptr ? unmapper->length : 0;
}

bool grow_page_memory(std::shared_ptr<const void> &memory, std::size_t used, std::size_t capacity) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_FIXED)
    PageUnmapper *unmapper = std::get_deleter<PageUnmapper>(memory);
    if (unmapper == nullptr) {
        return false;
    }
    const std::size_t length = whole_pages(capacity);
    if (length <= unmapper->length) {
        return true;
    }
    std::shared_ptr<void> fresh = huge_page_memory(used, length);
    if (!fresh) {
        return false;
    }
    PageUnmapper *place = std::get_deleter<PageUnmapper>(fresh);
    char *from = static_cast<char *>(unmapper->address);
    char *to = static_cast<char *>(place->address);
    // The stretches held in huge pages and the tail are two mappings of the
    // system's (advised apart), which one remap cannot take: the stretches
    // move to the new place whole (their pages remapped, not copied), the
    // tail (less than a huge page, and the room after it) is copied. Only
    // the move can fail, before anything has changed.
    const std::size_t head = std::min(unmapper->advised, used);
    if (head > 0 && mremap(from, head, head, MREMAP_MAYMOVE | MREMAP_FIXED, to) == MAP_FAILED) {
        return false;  // `fresh` unmaps the new place
    }
    std::memcpy(to + head, from + head, used - head);
    munmap(from + head, unmapper->length - head);
    // The new place is this memory's now; what `fresh` held is let go
    // without unmapping.
    unmapper->address = to;
    unmapper->length = place->length;
    unmapper->advised = place->advised;
    place->address = nullptr;
    place->length = 0;
    memory = std::shared_ptr<const void>(memory, to);
    return true;
#else
    (void)memory;
    (void)used;
    (void)capacity;
    return false;
#endif
}

}  // namespace quorvex
