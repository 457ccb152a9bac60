// The per-document term counts (`freq`), held term by term: for every term
// that occurs, the ascending indices of the documents that hold it and how
// often. This is both the count table of each document and the postings that
// the weighting pass and the queries walk, stored once.
//
// Postings are compressed in blocks of 128 (the last block of a term may be
// shorter), as the search engines keep them: per block, the gaps between its
// documents and its counts, each bit-packed at the width of its largest value,
// and beside the blocks the last document of each, so that a walk can skip
// whole blocks. A block of consecutive documents whose counts are all 1 (the
// common case for frequent terms) costs two bytes.
//
// Block b of the data holds, from data[block_at[b]]:
//   byte 0   the gap width g (0..32), byte 1 the count width c (0..64);
//   then the n gaps in n·g bits, then the n counts minus 1 (mod 2^64) in n·c
//   bits, each part padded to a whole byte.
// Document j of a block is base + gap_0 + ... + gap_j + j, base being one past
// the previous block's last document of the term (0 for its first block).
//
// The table lists the terms it holds (ascending ids), so it costs memory in
// proportion to its own terms and postings, never to the vocabulary. Every
// array may view an index file (core/array.h); a table read from one is checked
// before it is trusted: the term-level arrays as a whole (check()), each block
// every time it is decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/bitpack.h"
#include "core/check_marks.h"
#include "core/narrow_array.h"
#include "core/vocabulary.h"

namespace quorvex {

using Count = std::uint64_t;
using DocId = std::uint32_t;

constexpr std::size_t posting_block = 128;

// Offsets into postings, blocks and bytes, in the narrowest width that holds
// the last: most tables need no more than 32 bits.
using Offsets = NarrowArray<std::uint16_t, std::uint32_t, std::uint64_t>;

class FreqTable {
public:
    FreqTable() = default;
    // A table over existing arrays, as an index file holds them. `checked`
    // false: check() must pass before anything reads it.
    FreqTable(std::uint64_t documents, Array<TermId> terms, Offsets offsets, Offsets term_blocks,
              Array<DocId> block_last, Offsets block_at, Array<std::uint8_t> data, bool checked);

    // Throws std::invalid_argument unless the term-level arrays form a table:
    // terms ascending, offsets rising from 0 to the number of postings, each
    // term's blocks as many as its postings need, block data rising inside the
    // data array with its read padding, every block's last document ascending
    // within a term and below documents(). Remembered once it passed. Blocks
    // are checked again, in full, whenever they are decoded.
    void check() const;
    // check(), and every block decoded once: everything a read of the table
    // can refuse, refused now (for a table read whole).
    void check_blocks() const;
    // The same for the term at place t alone (what a query reads of it);
    // every read of a place passes it first. Remembered per term.
    void check_term(std::size_t t) const {
        if (checks_ && !checks_->all.load(std::memory_order_acquire) && !checks_->has(t)) {
            check_term_arrays(t);
        }
    }
    bool checked() const { return !checks_ || checks_->all.load(std::memory_order_acquire); }
    // Tells that the terms are known ascending (ids made by the reader).
    void terms_known_in_order() const {
        if (checks_) {
            checks_->order.store(true, std::memory_order_release);
        }
    }

    // Number of documents (count tables), empty ones included.
    std::uint64_t documents() const { return documents_; }
    // Number of postings: pairs of a document and a term it holds.
    std::uint64_t postings() const { return offsets_.empty() ? 0 : offsets_.back(); }
    std::size_t terms() const { return terms_.size(); }
    std::size_t blocks() const { return block_last_.size(); }

    // The place of `id` in the term list, or terms() when it has none.
    std::size_t place(TermId id) const;
    TermId term(std::size_t t) const { return terms_[t]; }
    // Postings of the term at place t, and their first index among all.
    std::uint64_t size(std::size_t t) const { return offsets_[t + 1] - offsets_[t]; }
    std::uint64_t first_posting(std::size_t t) const { return offsets_[t]; }
    std::uint64_t first_block(std::size_t t) const { return term_blocks_[t]; }
    std::uint64_t end_block(std::size_t t) const { return term_blocks_[t + 1]; }
    DocId block_last(std::uint64_t b) const { return block_last_[b]; }
    // The postings of place t whose documents are below n.
    std::uint64_t size_before(std::size_t t, std::uint64_t n) const;
    // The same, by term id (0 for a term without postings).
    std::uint64_t df_before(TermId id, std::uint64_t n) const {
        const std::size_t t = place(id);
        return t < terms() ? size_before(t, n) : 0;
    }

    // Decodes block b of place t (first_block(t) <= b < end_block(t)) into
    // docs and counts (posting_block entries each); returns its size. Throws
    // std::invalid_argument when the block's bytes are damaged.
    std::size_t decode(std::size_t t, std::uint64_t b, DocId *docs, Count *counts) const;
    // Only the documents.
    std::size_t decode_docs(std::size_t t, std::uint64_t b, DocId *docs) const;
    // decode(), the counts as they are stored (each minus one) in 32 bits,
    // unwidened: `ones` when they are all 1 (stored in no bits, and not
    // written). Returns the block's size, or 0, with nothing decoded, for a
    // block whose counts take more than 32 bits, which decode() reads.
    std::size_t decode_stored(std::size_t t, std::uint64_t b, DocId *docs, std::uint32_t *stored, bool &ones) const;
    // Block b's packed counts, for several look-ups by packed_count(): sets
    // its size and the counts' width.
    const std::uint8_t *block_counts(std::size_t t, std::uint64_t b, std::size_t &n, unsigned &count_width) const;
    // The count of posting j (< n) of a block whose counts block_counts() gave.
    static Count packed_count(const std::uint8_t *counts, std::size_t n, unsigned count_width, std::size_t j) {
        if (n == bitpack::vertical_values && count_width > 0 && count_width <= 32) {
            return Count{bitpack::unpack_one_vertical(counts, j, count_width)} + 1;
        }
        return bitpack::unpack_one(counts, j, count_width) + 1;  // stored minus one, modulo 2^64
    }

    // f(doc, count) for every posting of place t, in document order.
    template <class F>
    void for_each_posting(std::size_t t, F f) const {
        check_term(t);
        DocId docs[posting_block];
        Count counts[posting_block];
        for (std::uint64_t b = first_block(t); b < end_block(t); ++b) {
            const std::size_t n = decode(t, b, docs, counts);
            for (std::size_t j = 0; j < n; ++j) {
                f(docs[j], counts[j]);
            }
        }
    }
    // f(id, place) for every term with postings, by ascending id.
    template <class F>
    void for_each_term(F f) const {
        for (std::size_t t = 0; t < terms_.size(); ++t) {
            f(terms_[t], t);
        }
    }

    const Array<TermId> &term_ids() const { return terms_; }
    const Offsets &offsets() const { return offsets_; }
    const Offsets &term_blocks() const { return term_blocks_; }
    const Array<DocId> &block_lasts() const { return block_last_; }
    const Offsets &block_at() const { return block_at_; }
    const Array<std::uint8_t> &data() const { return data_; }

    // The same postings under other term ids, given in the same order.
    FreqTable renamed(Array<TermId> terms) const;

    // The bytes of block b of place t (checked against its neighbours), and
    // their number: what PostingsEncoder::copy_block takes.
    const std::uint8_t *block_bytes(std::size_t t, std::uint64_t b, std::size_t &size) const;
    // The first document of place t (a term with postings).
    DocId first_doc(std::size_t t) const;

    // The size of block b of place t.
    std::size_t block_size(std::size_t t, std::uint64_t b) const {
        const std::uint64_t before = (b - term_blocks_[t]) * posting_block;
        const std::uint64_t n = size(t) - before;
        return n < posting_block ? static_cast<std::size_t>(n) : posting_block;
    }

private:
    friend class FreqTableBuilder;
    friend class PostingsAppend;
    friend class PostingsRemove;
    // The block's data, checked against its neighbours; sets the widths.
    const std::uint8_t *block_data(std::size_t t, std::uint64_t b, std::size_t n, unsigned &gap_width,
                                   unsigned &count_width) const;
    void unpack_docs(std::size_t t, std::uint64_t b, const std::uint8_t *p, std::size_t n, unsigned gap_width,
                     DocId *docs) const;

    // What has been checked of a table read from a file, shared by copies
    // (they view the same arrays) and safe to update from concurrent readers.
    struct Checks : CheckMarks {
        explicit Checks(std::size_t terms) : CheckMarks(terms) {}
        std::atomic<bool> all{false};
        std::atomic<bool> order{false};  // terms ascending
        std::atomic<bool> blocks{false};  // every block decoded once (check_blocks())
    };
    void check_term_arrays(std::size_t t) const;
    void check_shapes() const;

    std::uint64_t documents_ = 0;
    std::shared_ptr<Checks> checks_;  // none: built here, sound
    Array<TermId> terms_;
    Offsets offsets_{std::vector<std::uint64_t>{0}};
    Offsets term_blocks_{std::vector<std::uint64_t>{0}};
    Array<DocId> block_last_;
    Offsets block_at_{std::vector<std::uint64_t>{0}};
    Array<std::uint8_t> data_;
};

// The most bytes one block takes: its widths, 128 gaps of 32 bits and 128
// counts of 64.
constexpr std::size_t max_block_bytes = 2 + 16 * 32 + 16 * 64;

// Appends the bytes of one block of k postings (documents ascending, from
// `base` on) to `data`, as a table holds them (the layout above); or writes
// them at `out` (room for max_block_bytes) and returns their number.
void encode_postings_block(std::vector<std::uint8_t> &data, const DocId *docs, const Count *counts, std::size_t k,
                           std::uint64_t base);
std::size_t encode_postings_block(std::uint8_t *out, const DocId *docs, const Count *counts, std::size_t k,
                                  std::uint64_t base);
// Decodes the n postings of the block whose bytes begin at p (encoded here,
// so trusted: nothing is checked), its documents from `base` on; only the
// documents when counts is null.
void decode_postings_block(const std::uint8_t *p, std::size_t n, std::uint64_t base, DocId *docs, Count *counts);

// Encodes postings, term by term in ascending id order, into a FreqTable.
// Aligned to a cache line: the encoders of one table's pieces are written
// by different threads side by side.
class alignas(64) PostingsEncoder {
public:
    explicit PostingsEncoder(std::uint64_t documents) : documents_(documents) {}
    // Appends the next term: its documents ascending (below documents) and
    // their counts.
    void add_term(TermId id, const DocId *docs, const Count *counts, std::size_t n);
    FreqTable finish();

    // The next term given piece by piece: its postings in document order
    // (push), and, where a block of it begins (aligned()), whole blocks
    // copied from another table that encode the same postings from the same
    // base; end_term closes it. A copied block of fewer than posting_block
    // postings must be the term's last. Gives the bytes add_term gives.
    void push(DocId doc, Count count) {
        pending_docs_[pending_] = doc;
        pending_counts_[pending_] = count;
        if (++pending_ == posting_block) {
            flush();
        }
    }
    bool aligned() const { return pending_ == 0; }
    void copy_block(const std::uint8_t *bytes, std::size_t size, DocId last, std::size_t n);
    // Closes the term; a term given no posting is not listed at all.
    void end_term(TermId id);
    // The table of `pieces`, encoders of the same documents whose terms
    // follow each other (one table encoded in pieces, apart), emptied.
    static FreqTable join(std::vector<PostingsEncoder> &pieces);
    // Room for this many more bytes of block data.
    void reserve_data(std::size_t bytes) { data_.reserve(data_.size() + bytes); }

private:
    // Encodes one block of k postings; the term's blocks before it end at
    // `base` - 1 (base 0 for its first).
    void encode_block(const DocId *docs, const Count *counts, std::size_t k, std::uint64_t base);
    void flush();

    std::uint64_t documents_;
    // The term given piece by piece: its postings so far, and those not yet
    // in a block.
    std::uint64_t term_postings_ = 0;
    bool term_closed_ = false;  // a short block copied: nothing may follow
    std::size_t pending_ = 0;
    DocId pending_docs_[posting_block];
    Count pending_counts_[posting_block];
    std::vector<TermId> terms_;
    std::vector<std::uint64_t> offsets_{0};
    std::vector<std::uint64_t> term_blocks_{0};
    std::vector<DocId> block_last_;
    std::vector<std::uint64_t> block_at_{0};
    std::vector<std::uint8_t> data_;
};

// Builds a FreqTable from documents given one at a time, in document order.
class FreqTableBuilder {
public:
    // Adds the next document: its distinct terms with their counts, in any order.
    void add_document(const std::vector<std::pair<TermId, Count>> &terms);
    // Adds the next document as the term ids of its tokens, in any order
    // (sorted here): each distinct term counted once per occurrence.
    void add_tokens(std::vector<TermId> &ids);
    std::uint64_t documents() const { return starts_.size() - 1; }
    // The table; the rvalue form frees the builder's memory before it packs
    // the blocks.
    FreqTable build() const &;
    FreqTable build() &&;
    // The table of the documents of `parts` one after the other (builders of
    // consecutive parts of a corpus, filled apart), the same table their
    // appending gives; built by up to `workers` threads, each of which sorts
    // and packs the postings of its own range of terms.
    static FreqTable build(const std::vector<FreqTableBuilder> &parts, unsigned workers);

private:
    FreqTable build(bool release);
    // The one way to a table: `parts` scattered term by term and packed,
    // places split into ranges over up to `workers` threads. `spent`, when
    // given, is the only part, and its memory goes once it is scattered.
    static FreqTable build_from(const std::vector<const FreqTableBuilder *> &parts, unsigned workers,
                                FreqTableBuilder *spent);

    std::vector<std::uint64_t> starts_{0};
    std::vector<TermId> terms_;
    // Counts below 255 in one byte each (nearly all: a term repeated that
    // often in one document is rare), larger ones in a list beside them.
    std::vector<std::uint8_t> small_;
    std::vector<std::pair<std::uint64_t, Count>> large_;
    std::vector<std::pair<TermId, Count>> counted_;  // add_tokens' working table
};

}  // namespace quorvex
