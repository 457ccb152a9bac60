#include "core/huge_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvex {

std::shared_ptr<void> huge_page_memory(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t{2} << 20;
    constexpr std::size_t page = 4096;
    if (bytes == 0 || bytes > SIZE_MAX - 2 * huge) {
        return nullptr;
    }
    // The whole 2 MiB stretches get huge pages; the tail past the last of
    // them keeps small ones, so that no more than `bytes` is ever resident.
    const std::size_t length = (bytes + page - 1) / page * page;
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
    madvise(memory, length, MADV_HUGEPAGE);
    return std::shared_ptr<void>(memory, [length](void *p) { munmap(p, length); });
#else
    (void)bytes;
    return nullptr;
#endif
}

}  // namespace quorvex
