// Large tables in huge pages where the system grants them.
//
// Queries read an index scattered: a few bytes of each table per term, a
// class per posting. With 4 KiB pages nearly every such read misses the
// address translation cache, which costs as much as the read itself; a 2 MiB
// page covers 512 times more. Linux grants huge pages to memory that asks for
// them (madvise) in its default configuration, and to no other.
#pragma once

#include <cstddef>
#include <memory>

namespace quorvex {

// Tables from this size on are worth their own huge pages.
constexpr std::size_t huge_table_bytes = std::size_t{4} << 20;

// `bytes` of fresh memory aligned to 2 MiB and asked to be held in huge pages,
// freed when the last owner goes; null when the system has no such memory
// to give (the caller then uses the heap).
std::shared_ptr<void> huge_page_memory(std::size_t bytes);

}  // namespace quorvex
