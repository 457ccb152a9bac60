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

// Tables from this size on get pages of their own (huge ones where they
// span 2 MiB): a table that lives as long as its model then holds no heap
// pages between it and what the fit freed around it, which the heap could
// not hand back to the system while it stands there.
constexpr std::size_t own_pages_bytes = std::size_t{256} << 10;

// `bytes` of fresh memory aligned to 2 MiB and asked to be held in huge pages,
// freed when the last owner goes; null when the system has no such memory
// to give (the caller then uses the heap).
std::shared_ptr<void> huge_page_memory(std::size_t bytes);

}  // namespace quorvex
