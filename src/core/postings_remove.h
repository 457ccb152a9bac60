// Documents removed from a table of postings in place: the table becomes
// exactly what encoding the remaining collection from scratch gives, block
// for block, with its terms in the order a fit of that collection numbers
// them (as far as the table can tell: core/corpus_update.h), within the
// memory the table already holds.
//
// Later documents move down past the removed ones. A list whose blocks hold
// no removed document in their range keeps its bytes (a list wholly before
// the first removed document, or the blocks of a list before it); a block
// whose range holds one has its gaps narrowed and is encoded again; and from
// the first block that loses a posting on, the list is cut into blocks of 128
// again. A term that loses every posting goes; a term that loses its first
// (its first occurrence) moves to where its next document puts it, later in
// the order, and every term keeps its relative place otherwise.
//
// Two steps, as in core/postings_append.h: the constructor walks the table
// and plans, measuring every term's new bytes (it may fail, or find that the
// table cannot change in place: a width of its offsets would narrow, the
// terms are in no fit's order); apply() rewrites the table's arrays from the
// first byte on, each term's new bytes written where the earlier terms' end,
// and cannot fail. A list cut anew can take a few more bytes than before
// (two gaps joined where a posting goes may need a wider block): where the
// terms up to one would end past its old end, the old bytes first move up
// by that much within the table's own memory, so that no term is written
// over bytes not yet read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/array.h"
#include "core/freq_table.h"

namespace quorvex {

class PostingsRemove {
public:
    // `removed`: ascending, distinct, each below table.documents().
    PostingsRemove(const FreqTable &table, const std::vector<DocId> &removed);

    // False: the table cannot change in place (apply() must not be called).
    bool possible() const { return possible_; }
    // Whether the term order is certainly a fit's (a moved term shares its
    // first document with other terms' first occurrences: its place among
    // them is a guess).
    bool order_known() const { return order_known_; }
    // After the change: documents, terms (their old places, in the new order:
    // the new place of order()[i] is i), blocks.
    std::uint64_t documents() const { return documents_; }
    const std::vector<std::uint32_t> &order() const { return order_; }
    std::size_t terms() const { return order_.size(); }
    // The terms that move (old places, ascending): a table per term that
    // follows order() must keep their entries aside first, as apply() does.
    const std::vector<std::uint32_t> &moved() const { return moved_; }
    bool is_moved(std::uint32_t place) const { return moved_flags_[place]; }
    // The number of removed documents below d.
    std::uint64_t removed_below(std::uint64_t d) const;
    // The postings each old place keeps (0: the term goes).
    const std::vector<std::uint32_t> &kept() const { return kept_; }

    // The postings of `removed` documents (ascending, distinct, below
    // table.documents()) in each place of `table`, without changing it: a
    // block is decoded only when its range holds one of them.
    static std::vector<std::uint32_t> lost_postings(const FreqTable &table, const std::vector<DocId> &removed);

    // Whether the arrays of `table` are its own, shared only with `holders`
    // - 1 other tables (which the caller drops before apply()).
    static bool in_place(const FreqTable &table, long holders);
    // The memory apply() works in (the moved terms' new blocks, one term's
    // at a time), and room for the table's bytes where they may grow: false
    // when the table's own memory has no such room. Throws std::bad_alloc.
    bool reserve(FreqTable &table);

    // The change, in place, after reserve(), with the table the only holder
    // of its arrays.
    // `block_bounds`, when not null, is one 16-bit bound per block of the
    // table (core/derived_weights.h), rewritten alike: a block keeps its
    // bound, and a block cut anew takes the largest of the blocks its
    // postings come from. Cannot fail.
    void apply(FreqTable &table, Array<std::uint16_t> *block_bounds) noexcept;

    PostingsRemove(const PostingsRemove &) = delete;
    PostingsRemove &operator=(const PostingsRemove &) = delete;
    ~PostingsRemove();

private:
    enum State : std::uint8_t { untouched, affected, losing, gone };
    struct Walk;
    struct Buffers;

    const std::vector<DocId> &removed_;
    bool possible_ = true;
    bool order_known_ = true;
    std::uint64_t documents_ = 0;
    std::vector<std::uint8_t> state_;        // per old place
    std::vector<std::uint32_t> kept_;        // per old place
    std::vector<std::uint32_t> order_;
    std::vector<std::uint32_t> moved_;
    std::vector<bool> moved_flags_;  // per old place
    // What apply() encodes aside: each moved term's new bytes and blocks,
    // and the most a term that stays is encoded into.
    std::vector<std::uint64_t> moved_bytes_;
    std::vector<std::uint64_t> moved_blocks_;
    std::uint64_t largest_bytes_ = 0;
    std::uint64_t largest_blocks_ = 0;
    std::uint64_t bytes_ = 0;  // the table's block bytes after the change
    // How far the old bytes move up before the rewrite: the most that the
    // new bytes of a term and the terms before it run past its old end.
    std::uint64_t shift_ = 0;
    std::unique_ptr<Buffers> buffers_;
};

}  // namespace quorvex
