// A model's whole native state as the sections of an index file, and back.
//
// Every member is written under its name: Base's tables, and the members of
// the class's key table (parameters, BM25T's fitted k, BM25F's field tables).
// Postings are written in their blocks (index/postings_sections.h); fitted
// weights as the tables they are derived from, other columns whole
// (index/weights_sections.h); the vocabulary with its slot table
// (index/vocabulary_sections.h). docs/index-format.md describes the bytes.
#pragma once

#include "core/base.h"
#include "index/format.h"

namespace quorvex::index {

// Adds the model's sections to `writer`; they view the model's memory, which
// must stay as it is until the writer has written.
void add_model(const Base &model, IndexWriter &writer);

// Fills `fresh`, a new object of the file's class, from the image: tables
// view the image's bytes. Every array is checked against the others before
// anything reads through it: at once when the image was verified whole, and
// otherwise what grows with the terms at once and what grows with the
// postings or documents where first read. Throws std::invalid_argument for a
// file of another class or damaged sections.
void read_model(const IndexImage &image, Base &fresh);

}  // namespace quorvex::index
