// What every reader of a model's sections shares: the limits a load works
// under and the checks that refuse a damaged table with what is wrong.
//
// Every array is checked against the sections it refers to before anything
// reads through it. What grows with the terms, or is small, is checked at
// load; what grows with the postings or the documents is checked at load when
// the file was read whole (a read load, a pickle, a verified mapping), and
// otherwise where it is first read: a term's postings when a query first
// reads them, a table whole before anything walks all of it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/array.h"
#include "core/vocabulary.h"
#include "index/format.h"

namespace quorvex::index {

// A count that sizes what a table reads out (a count table's documents, a
// stored column's length) takes at least this many bytes of the file: the
// reader refuses larger counts, and the writer pads the file to allow them.
constexpr std::uint64_t bytes_per_count = 8;

struct Reading {
    const IndexImage &image;
    std::size_t vocabulary;  // terms in the file's vocabulary
    // The largest count of documents or values a table may claim: a small
    // fraction of the file, so that reading the table cannot cost more than a
    // small multiple of it (the writer pads files whose tables claim more).
    std::uint64_t count_limit;
    // Whether everything is checked at load (the file was checked whole).
    bool complete;
};

[[noreturn]] inline void damaged(const std::string &what) { IndexImage::damaged(what); }

inline std::uint64_t one_u64(const IndexImage &image, const std::string &name) {
    return image.scalar<std::uint64_t>(name, Kind::u64);
}

// A table's own check, its refusal said as a damaged file's.
template <class Check>
void checked_as_file(const std::string &what, Check check) {
    try {
        check();
    } catch (const std::invalid_argument &error) {
        std::string reason = error.what();
        for (const std::string prefix : {"Damaged postings: ", "Damaged index file: ", "Damaged weight table: "}) {
            if (reason.compare(0, prefix.size(), prefix) == 0) {
                reason.erase(0, prefix.size());
            }
        }
        damaged(what + ": " + reason);
    }
}

// The number of tables of a list of tables, bounded by what the file can hold.
std::uint64_t table_count(const IndexImage &image, const std::string &name);

// Offsets into an array of `total` elements: from 0, never falling, ending at
// `total`.
void check_offsets(const Array<std::uint64_t> &offsets, std::uint64_t total, const std::string &what);

// Term ids strictly ascending, each in the vocabulary.
void check_terms(const Array<TermId> &terms, std::size_t vocabulary, const std::string &what);

}  // namespace quorvex::index
