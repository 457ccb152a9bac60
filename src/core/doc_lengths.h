// Each document's length in tokens, in the narrowest of 16, 32 or 64 bits
// that holds the longest.
//
// A model keeps one length per document; at millions of documents, eight
// bytes each weigh as much as a good part of the postings, while documents
// of more than 65,535 tokens are rare and of more than 2^32 unheard of. The
// values are whole counts whatever the width: narrowing never changes one.
#pragma once

#include <cstdint>

#include "core/freq_table.h"
#include "core/narrow_array.h"

namespace quorvex {

using DocLengths = NarrowArray<std::uint16_t, std::uint32_t, Count>;

}  // namespace quorvex
