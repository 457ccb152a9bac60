// Large tables in huge pages where the system grants them.
//
// Queries read an index scattered: a few bytes of each table per term, a
// class per posting. With 4 KiB pages nearly every such read misses the
// address translation cache, which costs as much as the read itself; a 2 MiB
// page covers 512 times more. Linux grants huge pages to memory that asks for
// them (madvise) in its default configuration, and to no other.
//
// A table that a change may grow in place (documents added to a model) is
// mapped with room beyond its bytes: address space only, which costs no
// memory until it is written, so that growing it moves nothing; past that
// room its pages move to a larger place (grow_page_memory), remapped rather
// than copied.
#pragma once

#include <cstddef>
#include <memory>

namespace quorvex {

// Tables from this size on are worth their own huge pages.
constexpr std::size_t huge_table_bytes = std::size_t{4} << 20;

// Tables from this size on get pages of their own (huge ones where they
// span 2 MiB): a table that lives as long as its model then holds no heap
// pages between it and what the fit freed around it, which the heap could
// not hand back to the system while it stands there.
constexpr std::size_t own_pages_bytes = std::size_t{256} << 10;

// `bytes` of fresh memory aligned to 2 MiB and asked to be held in huge pages,
// with address space for `capacity` bytes (at least `bytes`), freed when the
// last owner goes; null when the system has no such memory to give (the
// caller then uses the heap).
std::shared_ptr<void> huge_page_memory(std::size_t bytes, std::size_t capacity = 0);

// The bytes that memory from huge_page_memory can hold where it lies, or 0
// for any other memory.
std::size_t page_capacity(const std::shared_ptr<const void> &memory);

// Gives memory from huge_page_memory room for `capacity` bytes, of which the
// first `used` are kept, at a new place: its stretches in huge pages are
// remapped there (not copied), the tail after them (less than a huge page)
// is copied; `memory` then points to the new place. False, and nothing
// changed, when the system refuses. The caller must be the only one that
// holds the memory.
bool grow_page_memory(std::shared_ptr<const void> &memory, std::size_t used, std::size_t capacity);

// The address space a table of `bytes` that may grow is given: an eighth
// more, and at least 64 KiB more.
inline std::size_t growth_capacity(std::size_t bytes) {
    const std::size_t more = bytes / 8 > (std::size_t{64} << 10) ? bytes / 8 : std::size_t{64} << 10;
    return bytes + more;
}

}  // namespace quorvex
