// A model's whole native state as the sections of an index file, and back.
//
// Every member is written under its name: Base's tables, and the members of
// the class's key table (parameters, BM25T's fitted k, BM25F's field tables).
// Weight columns that the postings reproduce are not stored: a fitted
// column's weight for a document depends only on the document's length (its
// length class) and the term's count there, so one small table of weights per
// (length class, count) and the postings rebuild it. The writer checks that
// claim for every column, bit for bit, and stores explicitly every column it
// does not hold for (hand-written, BM25T, BM25F, or any other).
#pragma once

#include <memory>

#include "core/base.h"
#include "persist/index_format.h"

namespace quorvex::index {

// A count that sizes what a table reads out (a count table's documents, a
// stored column's length) takes at least this many bytes of the file: the
// reader refuses larger counts, and the writer pads the file to allow them.
constexpr std::uint64_t bytes_per_count = 8;

// Adds the model's sections to `writer`; they view the model's memory, which
// must stay as it is until the writer has written.
void add_model(const Base &model, IndexWriter &writer);

// Fills `fresh`, a new object of the file's class, from the image: tables
// view the image's bytes, weight columns are built on first use. Every array
// is checked against the others before anything reads through it: at once
// when the image was verified whole, and otherwise what grows with the terms
// at once and what grows with the postings or documents where first read.
// Throws std::invalid_argument for a file of another class or damaged
// sections.
void read_model(const IndexImage &image, Base &fresh);

}  // namespace quorvex::index
