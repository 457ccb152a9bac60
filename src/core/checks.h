// The checks that keep hand-written tables (property writes, model files) from
// being read past their ends. Each throws std::out_of_range, an IndexError in
// Python, naming the table and the sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/freq_table.h"

namespace quorvex {

// Throws the error every ranking raises for an n above doc_n.
void check_n(Count n, Count doc_n);

// Throws when a table read by document index holds fewer than doc_n entries.
void check_covers(const std::string &table, std::uint64_t size, Count doc_n);

// Throws when a caller's document list cannot cover the ranked indices.
void check_docs(std::size_t docs_size, const std::vector<Count> &ranking);

}  // namespace quorvex
