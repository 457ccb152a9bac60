// The vocabulary in an index file: every term's bytes, where each starts, and
// the slot table that finds them.
#pragma once

#include "core/vocabulary.h"
#include "index/format.h"

namespace quorvex::index {

void add_vocabulary(const Vocabulary &vocab, IndexWriter &writer);

// The vocabulary, checked: every term's bytes inside the byte section, and a
// slot table in which every term is found, by the look-up that interning and
// queries use, in exactly one slot, with an empty slot that ends every probe.
Vocabulary read_vocabulary(const IndexImage &image);

}  // namespace quorvex::index
