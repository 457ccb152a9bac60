// A walk over the documents a term's column lists, in document order, with
// their weights, one block at a time: the one way the ranking reads a list,
// whichever form the column has.
//
// A sparse column's blocks are 128 positions and values in place; a derived
// column's are its postings' blocks, decoded and weighed when first reached
// (core/derived_weights.h). Beside each block, a bound on its weights, so
// that pruning can pass over a block without decoding it. Only documents
// below the limit given at reset() are listed: a longer column, written by
// hand, keeps the rest to itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/column.h"
#include "core/freq_table.h"

namespace quorvex {

class ListCursor {
public:
    // A sparse (not dense) or derived column, listing its documents below
    // `limit`. `chunk_max` holds a sparse column's bound per block (may be
    // null when no bound is asked for).
    void reset(const Column &column, const double *chunk_max, std::uint64_t limit);

    // The number of listed documents, and of blocks.
    std::uint64_t size() const { return size_; }
    std::uint64_t blocks() const { return blocks_; }

    // Sequential walk: block() makes the current block readable; next_block()
    // moves on. `at_end()` once every block was passed.
    bool at_end() const { return block_ >= blocks_; }
    void next_block() {
        ++block_;
        i_ = 0;
    }
    // Decodes the current block (when it is not yet) and returns its size.
    std::size_t block() {
        if (decoded_ != block_) {
            load(block_);
        }
        return n_;
    }
    const DocId *docs() const { return docs_; }
    const double *weights() const { return weights_; }

    // Moves to the block that would hold document d (d ascending from call to
    // call, with the walk above), passing whole blocks by their last document
    // alone; false when no block can hold it.
    bool skip_to(DocId d) {
        while (block_ < blocks_ && last_of(block_) < d) {
            ++block_;
            i_ = 0;
        }
        return block_ < blocks_;
    }
    // The bound on the weights of the current block.
    double block_bound() const { return bound_of(block_); }
    // The place of d in the current block after skip_to(d), or -1 when the
    // list lacks it. Places only advance: d ascending.
    std::ptrdiff_t find(DocId d) {
        block();
        while (i_ < n_ && docs_[i_] < d) {
            ++i_;
        }
        return i_ < n_ && docs_[i_] == d ? static_cast<std::ptrdiff_t>(i_) : -1;
    }

    // Random access to block b (< blocks()): its bound, and moving there.
    double bound_at(std::uint64_t b) const { return bound_of(b); }
    void move_to(std::uint64_t b) {
        block_ = b;
        i_ = 0;
    }

    // Back to the first block.
    void rewind() {
        block_ = 0;
        i_ = 0;
    }

private:
    DocId last_of(std::uint64_t b) const;
    double bound_of(std::uint64_t b) const;
    void load(std::uint64_t b);

    const Column *column_ = nullptr;
    const DerivedWeights *derived_ = nullptr;
    std::size_t place_ = 0;
    std::uint64_t first_block_ = 0;  // derived: the term's first block in its postings
    const double *chunk_max_ = nullptr;
    std::uint64_t limit_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t block_ = 0;
    std::uint64_t decoded_ = UINT64_MAX;
    std::size_t n_ = 0;
    std::size_t i_ = 0;
    const DocId *docs_ = nullptr;
    const double *weights_ = nullptr;
    DocId doc_buffer_[posting_block];
    Count count_buffer_[posting_block];
    double weight_buffer_[posting_block];
};

}  // namespace quorvex
