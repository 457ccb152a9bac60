// A count table (the postings, `freq`) in an index file.
//
// Version 3 holds the blocks as they are in memory (core/freq_table.h):
// `.documents`, `.identity` (1 when the terms are the ids 0, 1, 2, ..., as a
// fit makes them; `.terms` is then empty), `.terms`, `.offsets`,
// `.block_last`, `.block_at`, `.data`; where each term's blocks start follows
// from the offsets. Versions 1 and 2 held
// raw postings (`.docs`, a byte per count and `.escapes` for larger ones),
// which a load checks whole and encodes in blocks.
#pragma once

#include <string>

#include "core/freq_table.h"
#include "index/format.h"
#include "index/reading.h"

namespace quorvex::index {

void add_postings(const std::string &name, const FreqTable &table, IndexWriter &writer);

// The table `name` of a file of version 3: mapped arrays checked term by term
// where first read, or whole at load when the reading is complete.
FreqTable read_postings(const Reading &r, const std::string &name);

// The table `name` of a file of version 1 or 2, checked and encoded.
FreqTable read_legacy_postings(const Reading &r, const std::string &name);

}  // namespace quorvex::index
