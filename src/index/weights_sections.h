// A weight table (`tf`) in an index file.
//
// Version 3: the derived part as its tables (core/derived_weights.h) under
// `.derived` (0 none, 1 covering the terms of its postings, 2 covering
// `.derived_terms`), with `.postings_of_freq` 1 when its postings are the
// model's `freq` and `.postings.*` otherwise; the explicit columns whole, under
// `.explicit` and the column tables. Versions 1 and 2 stored fitted columns as
// weights by (length class, count) beside raw postings, and are converted at
// load into the same forms.
#pragma once

#include <cstdint>
#include <string>

#include "core/base.h"
#include "index/format.h"
#include "index/reading.h"

namespace quorvex::index {

// Adds the sections of `tf`; returns the length of its longest stored column
// (a count the reader bounds by the file's size).
std::uint64_t add_weights(const Base &model, const std::string &name, const WeightTable &tf, IndexWriter &writer);

// The table `name` of a file of version 3; `freq` is the model's postings,
// read before.
WeightTable read_weights(const Reading &r, const std::string &name, const FreqTable &freq);

// The table `name` of a file of version 1 or 2, checked and converted.
WeightTable read_legacy_weights(const Reading &r, const std::string &name, const FreqTable &freq);

}  // namespace quorvex::index
