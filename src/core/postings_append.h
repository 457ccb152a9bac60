// Documents appended to a table of postings in place: the table becomes
// exactly what encoding the longer collection from scratch gives, block for
// block, at the cost of the appended postings, not of the table.
//
// Appended documents come after every document the table holds, so each term
// they hold gets them at the end of its list: only its last block changes (a
// block of fewer than 128 postings is encoded again with the new ones after
// its own), and new blocks follow it. A term new to the table (an id above
// every id it holds) gets its blocks after every other term's. The rest of
// the table keeps its bytes; they move up within the table's own arrays,
// which grow where they lie or move, never copied whole (core/array.h), so
// that the change needs memory for what it adds and nothing for what it
// keeps.
//
// Two steps: the constructor encodes the new blocks aside and may fail, as
// may reserve(), which makes room in the table's arrays; apply() then
// changes the table and cannot fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/array.h"
#include "core/freq_table.h"

namespace quorvex {

class PostingsAppend {
public:
    // A term's new blocks: they replace blocks [from, from + replaced) of
    // the table (`replaced` is 0 or 1: a short last block, encoded again),
    // or, for a term new to the table, come after all of them (from ==
    // blocks()).
    struct Tail {
        TermId id = 0;
        std::size_t place = 0;  // in the table after the change
        bool new_term = false;
        std::uint64_t from = 0;
        std::uint64_t replaced = 0;
        std::uint64_t postings = 0;  // appended postings of the term
        // Its blocks in the encoded bytes: [first, first + count), the first
        // of them from document `base` on, and its bytes [byte_first,
        // byte_end) of bytes().
        std::size_t first = 0;
        std::size_t count = 0;
        std::uint64_t base = 0;
        std::uint64_t byte_first = 0;
        std::uint64_t byte_end = 0;
    };

    // The postings of the documents to append (`added`, numbered from 0,
    // its terms under their ids in the table's vocabulary), to be appended
    // to `table` as its documents table.documents() on. `possible()` is false
    // when they cannot be (a new term whose id lies below one of the table's).
    PostingsAppend(const FreqTable &table, const FreqTable &added);

    bool possible() const { return possible_; }
    const std::vector<Tail> &tails() const { return tails_; }
    // The table's size after the change.
    std::uint64_t documents() const { return documents_; }
    std::size_t terms() const { return terms_; }
    std::uint64_t blocks() const { return blocks_; }

    // Decodes block j (< tail.count) of a tail into docs and counts; returns
    // its size.
    std::size_t decode(const Tail &tail, std::size_t j, DocId *docs, Count *counts) const;

    // Whether the arrays of `table` are its own and shared only with
    // `holders` - 1 other tables (which the caller drops before apply()):
    // then reserve() can make room in them, and apply() change them.
    static bool in_place(const FreqTable &table, long holders);
    // Room in the table's arrays for the result: false when they cannot grow
    // where they lie (pages without room, a width too narrow for the new
    // offsets). Throws std::bad_alloc. Changes no value of the table.
    bool reserve(FreqTable &table) const;
    // The change, in place; after reserve(), with the table the only holder
    // of its arrays. Cannot fail.
    void apply(FreqTable &table) const noexcept;

    // An array of one value per block (blocks() of room), changed in place
    // as the postings' blocks are: the kept blocks' values move up, and the
    // new blocks get new_value(b), b counting them tail after tail.
    template <class T, class NewValue>
    void move_blocks(T *values, NewValue new_value) const noexcept {
        std::uint64_t write = blocks_;
        std::uint64_t read = old_blocks_;
        std::size_t b = block_last_.size();
        for (std::size_t k = tails_.size(); k-- > 0;) {
            const Tail &tail = tails_[k];
            const std::uint64_t keep_from = tail.from + tail.replaced;
            const std::uint64_t kept = read - keep_from;
            std::memmove(values + write - kept, values + keep_from, kept * sizeof(T));
            write -= kept;
            for (std::size_t j = tail.count; j-- > 0;) {
                values[--write] = new_value(--b);
            }
            read = tail.from;
        }
    }

private:
    bool possible_ = true;
    std::uint64_t old_documents_ = 0;
    std::uint64_t documents_ = 0;
    std::size_t old_terms_ = 0;
    std::size_t terms_ = 0;
    std::uint64_t old_blocks_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t old_bytes_ = 0;  // the table's block bytes, padding left out
    std::uint64_t bytes_ = 0;
    std::uint64_t postings_ = 0;
    std::vector<Tail> tails_;  // by place
    // The new blocks, tail after tail: bytes, each block's last document and
    // the end of its bytes.
    std::vector<std::uint8_t> bytes_out_;
    std::vector<DocId> block_last_;
    std::vector<std::uint64_t> block_end_;
    std::vector<std::uint32_t> block_size_;
};

}  // namespace quorvex
