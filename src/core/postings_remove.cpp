#include "core/postings_remove.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <tuple>

#include "core/bitpack.h"
#include "core/derived_weights.h"
#include "core/position_index.h"

namespace quorvex {

namespace {

constexpr std::uint64_t none = UINT64_MAX;

// The larger of two 16-bit bounds (NaN, 0x7FC0, over any number).
std::uint16_t larger_bound(std::uint16_t a, std::uint16_t b) {
    const float x = bound16_value(a);
    const float y = bound16_value(b);
    if (std::isnan(x) || std::isnan(y)) {
        return 0x7FC0;
    }
    return y > x ? b : a;
}

// The removed documents as bits, with the number of them before each word:
// whether a document is removed, and how many are below it, at once.
class RemovedSet {
public:
    RemovedSet(const std::vector<DocId> &removed, std::uint64_t documents)
        : bits_((documents + 63) / 64 + 1, 0), before_(bits_.size(), 0) {
        for (DocId d : removed) {
            bits_[d >> 6] |= std::uint64_t{1} << (d & 63);
        }
        std::uint32_t seen = 0;
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            before_[w] = seen;
            seen += PositionIndex::ones(bits_[w]);
        }
    }
    bool has(DocId d) const { return (bits_[d >> 6] >> (d & 63)) & 1; }
    std::uint64_t below(DocId d) const {
        const std::uint64_t low = bits_[d >> 6] & ((std::uint64_t{1} << (d & 63)) - 1);
        return before_[d >> 6] + PositionIndex::ones(low);
    }
    // Those up to d, d too.
    std::uint64_t below_or_at(DocId d) const {
        const unsigned shift = 63 - (d & 63);
        return before_[d >> 6] + PositionIndex::ones((bits_[d >> 6] << shift));
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> before_;
};

// Where a term's old bytes and blocks lie, read before anything is written
// over them (apply() writes each term where the earlier ones end, and may
// have written over the start of the next term's entries already).
struct OldTerm {
    std::uint64_t first_block = 0;
    std::uint64_t end_block = 0;
    std::uint64_t postings = 0;
    std::uint64_t first_byte = 0;  // block_at[first_block]
};

// The blocks of one term after the change, from its first affected block
// on: encoded into `out` (or only measured when it is null).
struct TermScan {
    std::uint64_t first_changed = 0;  // the first block that changes (end_block: none)
    std::uint64_t lost = 0;           // postings of removed documents
    bool first_removed = false;
    std::uint64_t first_after = none;  // its first document after the change
};

// The new bytes and blocks of a term from its first changed block on.
struct Size {
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;
};

}  // namespace

// The new blocks of a term, from its first changed block on.
struct TermOut {
    std::vector<std::uint8_t> bytes;
    std::vector<DocId> lasts;
    std::vector<std::uint64_t> ends;
    std::vector<std::uint16_t> bounds;
    void clear() {
        bytes.clear();
        lasts.clear();
        ends.clear();
        bounds.clear();
    }
};

namespace {

// Where a term's new blocks go, block by block: `copy` a block whose bytes
// stay (its last document moved down), `encode` a block of postings from
// `base` on; `same` a block whose postings stay as they are but whose gaps
// may narrow (its new bytes at most its old `size`).
//
// Measure only counts: exactly, or (not `exact`) a block that keeps its
// postings as its old size, which bounds its new one.
struct Measure {
    static constexpr bool measures = true;
    Size &scan;
    bool exact;
    void copy(const std::uint8_t *, std::size_t size, DocId, std::uint16_t) {
        scan.bytes += size;
        ++scan.blocks;
    }
    void same(const DocId *docs, const Count *counts, std::size_t k, std::uint64_t base, std::uint16_t bound,
              std::size_t size) {
        if (exact) {
            encode(docs, counts, k, base, bound);
            return;
        }
        scan.bytes += size;
        ++scan.blocks;
    }
    void encode(const DocId *docs, const Count *counts, std::size_t k, std::uint64_t base, std::uint16_t) {
        std::uint64_t next = base;
        std::uint32_t gaps = 0;
        Count stored = 0;
        for (std::size_t j = 0; j < k; ++j) {
            gaps |= static_cast<std::uint32_t>(docs[j] - next);
            next = std::uint64_t{docs[j]} + 1;
            stored |= counts[j] - 1;
        }
        scan.bytes += 2 + bitpack::packed_bytes(k, bitpack::width_of(gaps)) +
                      bitpack::packed_bytes(k, bitpack::width_of(stored));
        ++scan.blocks;
    }
};

// Into a term's own buffer (reserved to its measured size: nothing grows).
struct Scratch {
    static constexpr bool measures = false;
    Size &scan;
    TermOut &out;
    void copy(const std::uint8_t *bytes, std::size_t size, DocId last, std::uint16_t bound) {
        out.bytes.insert(out.bytes.end(), bytes, bytes + size);
        close(last, bound);
    }
    void same(const DocId *docs, const Count *counts, std::size_t k, std::uint64_t base, std::uint16_t bound,
              std::size_t) {
        encode(docs, counts, k, base, bound);
    }
    void encode(const DocId *docs, const Count *counts, std::size_t k, std::uint64_t base, std::uint16_t bound) {
        encode_postings_block(out.bytes, docs, counts, k, base);
        close(docs[k - 1], bound);
    }
    void close(DocId last, std::uint16_t bound) {
        out.lasts.push_back(last);
        out.ends.push_back(out.bytes.size());
        out.bounds.push_back(bound);
        scan.bytes = out.bytes.size();
        ++scan.blocks;
    }
};

// Straight into the table, where the earlier terms' blocks end: for a term
// that keeps its postings, each block of which takes at most its old bytes
// (so a block is written no further than where it was read from).
template <class At>
struct Direct {
    static constexpr bool measures = false;
    std::uint8_t *data;
    DocId *lasts;
    std::uint16_t *bounds;
    At *at;
    std::uint64_t &byte;
    std::uint64_t &block;
    void copy(const std::uint8_t *bytes, std::size_t size, DocId last, std::uint16_t bound) {
        std::memmove(data + byte, bytes, size);
        close(size, last, bound);
    }
    void same(const DocId *docs, const Count *counts, std::size_t k, std::uint64_t base, std::uint16_t bound,
              std::size_t) {
        encode(docs, counts, k, base, bound);
    }
    void encode(const DocId *docs, const Count *counts, std::size_t k, std::uint64_t base, std::uint16_t bound) {
        // Aside first: the block's new bytes may run over its old ones, not
        // yet read to the end.
        std::uint8_t block[max_block_bytes];
        const std::size_t size = encode_postings_block(block, docs, counts, k, base);
        std::memcpy(data + byte, block, size);
        close(size, docs[k - 1], bound);
    }
    void close(std::size_t size, DocId last, std::uint16_t bound) {
        at[block] = static_cast<At>(byte);
        lasts[block] = last;
        if (bounds != nullptr) {
            bounds[block] = bound;
        }
        byte += size;
        ++block;
    }
};

// Postings gathered into blocks of 128 once a list is cut anew, each handed
// to the sink as it fills.
template <class Sink>
class Blocks {
public:
    Blocks(Sink &sink, std::uint64_t base) : sink_(sink), base_(base) {}

    void copy(const std::uint8_t *bytes, std::size_t size, DocId last, std::uint16_t bound) {
        sink_.copy(bytes, size, last, bound);
        base_ = std::uint64_t{last} + 1;
    }
    // A block that keeps its postings: the same block, renumbered.
    void same(const DocId *docs, const Count *counts, std::size_t k, std::uint16_t bound, std::size_t size) {
        sink_.same(docs, counts, k, base_, bound, size);
        base_ = std::uint64_t{docs[k - 1]} + 1;
    }
    // Postings of one old block, whose bound they all take.
    void push(const DocId *docs, const Count *counts, std::size_t k, std::uint16_t bound) {
        while (k > 0) {
            const std::size_t take = std::min(k, posting_block - n_);
            std::copy(docs, docs + take, docs_ + n_);
            std::copy(counts, counts + take, counts_ + n_);
            bound_ = n_ == 0 ? bound : larger_bound(bound_, bound);
            n_ += take;
            docs += take;
            counts += take;
            k -= take;
            if (n_ == posting_block) {
                flush();
            }
        }
    }
    void flush() {
        if (n_ == 0) {
            return;
        }
        sink_.encode(docs_, counts_, n_, base_, bound_);
        base_ = std::uint64_t{docs_[n_ - 1]} + 1;
        n_ = 0;
    }

private:
    Sink &sink_;
    std::uint64_t base_;
    std::size_t n_ = 0;
    std::uint16_t bound_ = 0;
    DocId docs_[posting_block];
    Count counts_[posting_block];
};

}  // namespace

// One term's walk, over the table's raw arrays and the term's old place
// (OldTerm), from its first changed block on: the same code measures in the
// plan and writes in apply().
struct PostingsRemove::Walk {
    const std::vector<DocId> &removed;
    const RemovedSet &set;
    const std::uint8_t *data;
    const DocId *lasts;
    const std::uint16_t *bounds;  // may be null

    // The first block of the term that changes (end_block when none).
    std::uint64_t first_changed(const OldTerm &term) const {
        if (removed.empty() || term.first_block == term.end_block) {
            return term.end_block;
        }
        // Blocks before the first that reaches the first removed document
        // keep everything.
        return static_cast<std::uint64_t>(
            std::lower_bound(lasts + term.first_block, lasts + term.end_block, removed.front()) - lasts);
    }

    // A term of one block that changes (most terms of a collection have a
    // few postings): scan() without the carrying from block to block. Its
    // range starts at 0 and reaches a removed document.
    template <class At, class Sink>
    TermScan scan_one_block(const OldTerm &term, const At *at, Sink &sink) const {
        TermScan scan;
        scan.first_changed = term.first_block;
        const std::size_t n = static_cast<std::size_t>(term.postings);
        const std::uint8_t *bytes = data + term.first_byte;
        const auto size = static_cast<std::size_t>(std::uint64_t{at[term.first_block + 1]} - term.first_byte);
        const std::uint16_t bound = bounds != nullptr ? bounds[term.first_block] : 0;
        DocId docs[posting_block];
        Count counts[posting_block];
        // Measured by its old bytes while it keeps its postings, the counts
        // are only read once it loses one: the block is then read again.
        bool with_counts = true;
        if constexpr (Sink::measures) {
            with_counts = sink.exact;
        }
        std::size_t kept = 0;
        for (;;) {
            decode_postings_block(bytes, n, 0, docs, with_counts ? counts : nullptr);
            scan.first_removed = set.has(docs[0]);
            kept = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const DocId d = docs[j];
                if (!set.has(d)) {
                    docs[kept] = static_cast<DocId>(d - set.below(d));
                    counts[kept] = with_counts ? counts[j] : 1;
                    ++kept;
                }
            }
            if (kept == n) {
                scan.first_after = docs[0];
                sink.same(docs, counts, n, 0, bound, size);
                return scan;
            }
            if (with_counts || kept == 0) {
                break;
            }
            with_counts = true;
        }
        scan.lost = n - kept;
        if (kept == 0) {
            return scan;
        }
        scan.first_after = docs[0];
        sink.encode(docs, counts, kept, 0, bound);
        return scan;
    }

    // From block `first` (first_changed(), found before anything was
    // written over the term's entries) on.
    template <class At, class Sink>
    TermScan scan(const OldTerm &term, std::uint64_t first, const At *at, Sink &sink) const {
        TermScan scan;
        const std::uint64_t b0 = term.first_block;
        const std::uint64_t b1 = term.end_block;
        scan.first_changed = first;
        if (first == b1) {
            return scan;
        }
        if (first == b0 && b1 == b0 + 1) {
            return scan_one_block(term, at, sink);
        }
        const std::size_t m = removed.size();
        std::size_t p = 0;  // removed documents below the block's range
        // The old last document of the block before, carried: a sink that
        // writes into the table may have written over its entry.
        std::uint64_t previous_last = first == b0 ? 0 : std::uint64_t{lasts[first - 1]};
        Blocks<Sink> blocks(sink, first == b0 ? 0 : previous_last + 1);
        bool cut = false;  // a posting was lost: blocks are cut anew from here
        std::size_t q_before = 0;
        DocId docs[posting_block];
        Count counts[posting_block];
        for (std::uint64_t b = first; b < b1; ++b) {
            const std::uint64_t lo = b == b0 ? 0 : previous_last + 1;
            const std::uint64_t hi = lasts[b];
            previous_last = hi;
            // The removed documents below the range: those up to the last
            // block's end, carried (the ranges of a list's blocks follow each
            // other), found for the first.
            p = b == first ? static_cast<std::size_t>(set.below(static_cast<DocId>(lo))) : q_before;
            const std::uint16_t bound = bounds != nullptr ? bounds[b] : 0;
            const std::uint64_t n = b + 1 < b1 ? posting_block : term.postings - (b - b0) * posting_block;
            const std::uint64_t byte_at = b == b0 ? term.first_byte : std::uint64_t{at[b]};
            const std::uint64_t byte_end = std::uint64_t{at[b + 1]};
            // The removed documents of the block's range: [p, q).
            const std::size_t q = p == m || removed[p] > hi ? p : static_cast<std::size_t>(set.below_or_at(static_cast<DocId>(hi)));
            q_before = q;
            if (!cut && q == p) {
                // No removed document in its range: every document moves
                // down by p, and so does the base: the same bytes.
                blocks.copy(data + byte_at, static_cast<std::size_t>(byte_end - byte_at), static_cast<DocId>(hi - p),
                            bound);
                continue;
            }
            if constexpr (Sink::measures) {
                if (!sink.exact && !cut) {
                    // Measured by its old bytes while it keeps its postings:
                    // only whether it does is needed, from its documents.
                    decode_postings_block(data + byte_at, static_cast<std::size_t>(n), lo, docs, nullptr);
                    bool lost_any = false;
                    if (q - p <= n) {
                        std::size_t j = 0;
                        for (std::size_t r = p; r < q && !lost_any; ++r) {
                            j = static_cast<std::size_t>(std::lower_bound(docs + j, docs + n, removed[r]) - docs);
                            lost_any = j < n && docs[j] == removed[r];
                        }
                    } else {
                        for (std::size_t j = 0; j < n && !lost_any; ++j) {
                            lost_any = set.has(docs[j]);
                        }
                    }
                    if (!lost_any) {
                        if (scan.first_after == none) {
                            scan.first_after = docs[0] - set.below(docs[0]);
                        }
                        // Only its last document, where the next block's
                        // gaps start from, needs its new number.
                        docs[n - 1] = static_cast<DocId>(docs[n - 1] - set.below(docs[n - 1]));
                        blocks.same(docs, counts, n, bound, static_cast<std::size_t>(byte_end - byte_at));
                        continue;
                    }
                }
            }
            decode_postings_block(data + byte_at, static_cast<std::size_t>(n), lo, docs, counts);
            if (b == b0) {
                scan.first_removed = set.has(docs[0]);
            }
            std::size_t kept = 0;
            if (q - p <= n) {
                // Few: the postings between two of them move down alike.
                std::size_t j = 0;
                std::uint64_t below = p;
                for (std::size_t r = p; r < q; ++r) {
                    for (; j < n && docs[j] < removed[r]; ++j) {
                        docs[kept] = static_cast<DocId>(docs[j] - below);
                        counts[kept++] = counts[j];
                    }
                    if (j < n && docs[j] == removed[r]) {
                        ++j;
                    }
                    ++below;
                }
                for (; j < n; ++j) {
                    docs[kept] = static_cast<DocId>(docs[j] - below);
                    counts[kept++] = counts[j];
                }
            } else {
                // Many (a short list over a long range): each posting looks
                // itself up.
                for (std::size_t j = 0; j < n; ++j) {
                    if (!set.has(docs[j])) {
                        docs[kept] = static_cast<DocId>(docs[j] - set.below(docs[j]));
                        counts[kept++] = counts[j];
                    }
                }
            }
            scan.lost += n - kept;
            if (scan.first_after == none && kept > 0) {
                scan.first_after = docs[0];
            }
            if (!cut && kept == n) {
                blocks.same(docs, counts, kept, bound, static_cast<std::size_t>(byte_end - byte_at));
                continue;
            }
            // Blocks of 128 count from a term's first posting: one lost, and
            // every later block is cut anew.
            cut = true;
            blocks.push(docs, counts, kept, bound);
        }
        blocks.flush();
        return scan;
    }
};

std::uint64_t PostingsRemove::removed_below(std::uint64_t d) const {
    return static_cast<std::uint64_t>(std::lower_bound(removed_.begin(), removed_.end(), d) - removed_.begin());
}

std::vector<std::uint32_t> PostingsRemove::lost_postings(const FreqTable &table, const std::vector<DocId> &removed) {
    const std::size_t terms = table.terms();
    std::vector<std::uint32_t> lost(terms, 0);
    if (removed.empty() || terms == 0) {
        return lost;
    }
    const RemovedSet set(removed, table.documents());
    const std::uint8_t *data = table.data_.data();
    const DocId *lasts = table.block_last_.data();
    const std::size_t m = removed.size();
    DocId docs[posting_block];
    table.block_at_.visit([&](const auto *at) {
        for (std::size_t t = 0; t < terms; ++t) {
            const std::uint64_t b0 = table.first_block(t);
            const std::uint64_t b1 = table.end_block(t);
            const std::uint64_t postings = table.size(t);
            // Blocks wholly before the first removed document lose nothing.
            std::uint64_t b = static_cast<std::uint64_t>(std::lower_bound(lasts + b0, lasts + b1, removed.front()) - lasts);
            std::uint32_t count = 0;
            for (; b < b1; ++b) {
                const std::uint64_t lo = b == b0 ? 0 : std::uint64_t{lasts[b - 1]} + 1;
                const std::uint64_t hi = lasts[b];
                const std::size_t p = static_cast<std::size_t>(set.below(static_cast<DocId>(lo)));
                if (p == m) {
                    break;  // no removed document from here on
                }
                const std::size_t q = static_cast<std::size_t>(set.below_or_at(static_cast<DocId>(hi)));
                if (q == p) {
                    continue;
                }
                const auto n = static_cast<std::size_t>(b + 1 < b1 ? posting_block : postings - (b - b0) * posting_block);
                decode_postings_block(data + std::uint64_t{at[b]}, n, lo, docs, nullptr);
                if ((q - p) * 16 < n) {
                    // Few beside the block's documents: each searched for.
                    std::size_t j = 0;
                    for (std::size_t r = p; r < q; ++r) {
                        j = static_cast<std::size_t>(std::lower_bound(docs + j, docs + n, removed[r]) - docs);
                        count += j < n && docs[j] == removed[r];
                    }
                } else {
                    // Else each document looks itself up (loads that do not
                    // wait on each other, as a merge's do).
                    for (std::size_t j = 0; j < n; ++j) {
                        count += set.has(docs[j]);
                    }
                }
            }
            lost[t] = count;
        }
    });
    return lost;
}

bool PostingsRemove::in_place(const FreqTable &table, long holders) {
    return !table.checks_ && table.terms_.holders() == holders && table.offsets_.holders() == holders &&
           table.term_blocks_.holders() == holders && table.block_last_.holders() == holders &&
           table.block_at_.holders() == holders && table.data_.holders() == holders;
}

PostingsRemove::PostingsRemove(const FreqTable &table, const std::vector<DocId> &removed)
    : removed_(removed), documents_(table.documents() - removed.size()) {
    const std::size_t terms = table.terms();
    // A fit's table: every id from 0 on, each its own place.
    if (terms > 0 && table.term(terms - 1) != terms - 1) {
        possible_ = false;
        return;
    }
    // A small table is measured exactly; a large one's blocks that keep
    // their postings count as many bytes as before, which bounds them (their
    // gaps only narrow), and its offsets cannot narrow (below).
    const bool exact = terms <= (std::size_t{1} << 17);
    state_.assign(terms, untouched);
    kept_.assign(terms, 0);
    moved_flags_.assign(terms, false);
    order_.reserve(terms);
    // The moved terms not yet placed: by their new first document, then
    // their old place (as a fit breaks the tie: core/corpus_update.cpp).
    using Pending = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>;  // first, place, bytes
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
    std::uint64_t written = 0;      // bytes the new terms so far take
    std::uint64_t postings = 0;
    std::uint64_t blocks = 0;
    std::uint64_t last_key = none;  // the first document of the last term placed
    std::size_t group = 0;          // terms placed with that first document
    bool group_moved = false;
    auto place = [&](std::uint32_t t, std::uint64_t key, bool moved) {
        if (key != last_key) {
            last_key = key;
            group = 0;
            group_moved = false;
        }
        ++group;
        group_moved = group_moved || moved;
        if (group > 1 && group_moved) {
            order_known_ = false;
        }
        order_.push_back(t);
    };
    const RemovedSet set(removed, table.documents());
    const Walk walk{removed, set, table.data_.data(), table.block_last_.data(), nullptr};
    std::uint64_t stayed_key = 0;
    table.block_at_.visit([&](const auto *at) {
        for (std::size_t t = 0; t < terms && possible_; ++t) {
            OldTerm old{table.first_block(t), table.end_block(t), table.size(t), std::uint64_t{at[table.first_block(t)]}};
            Size size;
            Measure measure{size, exact};
            const TermScan scan = walk.scan(old, walk.first_changed(old), at, measure);
            const std::uint64_t prefix = std::uint64_t{at[scan.first_changed]} - old.first_byte;
            const std::uint64_t bytes = prefix + size.bytes;
            const std::uint64_t after = old.postings - scan.lost;
            const std::uint64_t end_byte = std::uint64_t{at[old.end_block]};
            if (scan.first_changed < old.end_block) {
                state_[t] = scan.lost > 0 ? losing : affected;
            }
            kept_[t] = static_cast<std::uint32_t>(after);
            if (after == 0) {
                state_[t] = gone;
                continue;
            }
            postings += after;
            blocks += (after + posting_block - 1) / posting_block;
            if (scan.first_removed) {
                moved_.push_back(static_cast<std::uint32_t>(t));
                moved_flags_[t] = true;
                moved_bytes_.push_back(bytes);
                moved_blocks_.push_back(size.blocks);
                pending.emplace(scan.first_after, static_cast<std::uint32_t>(t), bytes);
                continue;
            }
            if (state_[t] == losing) {
                largest_bytes_ = std::max(largest_bytes_, size.bytes);
                largest_blocks_ = std::max(largest_blocks_, size.blocks);
            }
            // Its first document, after the change: it stays, and keeps its
            // place among the terms that stay, which a fit's order ranks by
            // first document.
            const std::uint64_t key =
                scan.first_changed == old.first_block ? scan.first_after : std::uint64_t{table.first_doc(t)};
            if (key < stayed_key) {
                possible_ = false;  // not a fit's order
                break;
            }
            stayed_key = key;
            // A moved term of the same first document goes first: its old
            // place is before this term's.
            while (!pending.empty() && std::get<0>(pending.top()) <= key) {
                written += std::get<2>(pending.top());
                place(std::get<1>(pending.top()), std::get<0>(pending.top()), true);
                pending.pop();
            }
            // A term is written where the earlier ones end, from its start
            // (a term that keeps its postings is written block by block as
            // it is read) to its end; past its own old start, or end, it
            // would land on bytes not yet read, unless every byte is first
            // moved up by that much (shift_).
            if (written > old.first_byte) {
                shift_ = std::max(shift_, written - old.first_byte);
            }
            written += bytes;
            place(static_cast<std::uint32_t>(t), key, false);
            if (written > end_byte) {
                shift_ = std::max(shift_, written - end_byte);
            }
        }
    });
    while (possible_ && !pending.empty()) {
        written += std::get<2>(pending.top());
        place(std::get<1>(pending.top()), std::get<0>(pending.top()), true);
        pending.pop();
    }
    if (!possible_) {
        return;
    }
    bytes_ = written;
    // Offsets keep their width: one that a fit would make narrower cannot
    // change in place.
    auto same_width = [](const Offsets &offsets, std::uint64_t largest) {
        return largest <= offsets.width_max() &&
               (offsets.width() == 2 || largest > (offsets.width() == 4 ? UINT16_MAX : UINT32_MAX));
    };
    if (!same_width(table.offsets_, postings) || !same_width(table.term_blocks_, blocks)) {
        possible_ = false;
    }
    if (exact) {
        possible_ = possible_ && same_width(table.block_at_, written);
    } else {
        // At least two bytes a block, over 65,535 blocks: more than 16 bits
        // of bytes; an upper bound within 32 bits.
        possible_ = possible_ && order_.size() > UINT16_MAX && table.block_at_.width() == 4 && written <= UINT32_MAX;
    }
}

struct PostingsRemove::Buffers {
    struct Stashed {
        TermOut out;
        std::uint64_t postings = 0;
    };
    std::vector<Stashed> stash;  // per moved term
    TermOut scratch;
    std::unique_ptr<RemovedSet> set;
};

PostingsRemove::~PostingsRemove() = default;

namespace {

void reserve_out(TermOut &out, std::uint64_t bytes, std::uint64_t blocks) {
    out.bytes.reserve(bytes);
    out.lasts.reserve(blocks);
    out.ends.reserve(blocks);
    out.bounds.reserve(blocks);
}

}  // namespace

bool PostingsRemove::reserve(FreqTable &table) {
    const std::uint64_t old_bytes = table.block_at_.back();
    if (!possible_ ||
        !table.data_.reserve_in_place(std::max(bytes_, old_bytes + shift_) + bitpack::read_padding)) {
        return false;
    }
    auto buffers = std::make_unique<Buffers>();
    buffers->stash.resize(moved_.size());
    for (std::size_t i = 0; i < moved_.size(); ++i) {
        reserve_out(buffers->stash[i].out, moved_bytes_[i], moved_blocks_[i]);
    }
    reserve_out(buffers->scratch, largest_bytes_, largest_blocks_);
    buffers->set = std::make_unique<RemovedSet>(removed_, table.documents());
    buffers_ = std::move(buffers);
    return true;
}

void PostingsRemove::apply(FreqTable &table, Array<std::uint16_t> *block_bounds) noexcept {
    const std::size_t old_terms = table.terms();
    const std::uint64_t old_bytes = table.block_at_.back();
    // The old bytes, moved up first where a term's new bytes would otherwise
    // land on bytes not yet read: read from `from`, written from `data` on.
    std::uint8_t *data = table.data_.resize_in_place(
        std::max<std::uint64_t>(table.data_.size(), std::max(bytes_, old_bytes + shift_) + bitpack::read_padding));
    if (shift_ > 0) {
        std::memmove(data + shift_, data, old_bytes);
    }
    const std::uint8_t *from = data + shift_;
    DocId *lasts = table.block_last_.data_in_place();
    std::uint16_t *bounds = block_bounds != nullptr ? block_bounds->data_in_place() : nullptr;
    const Walk walk{removed_, *buffers_->set, from, lasts, bounds};

    // The moved terms, encoded aside before anything is written over them.
    using Stashed = Buffers::Stashed;
    std::vector<Stashed> &stash = buffers_->stash;
    std::size_t next_moved = 0;  // in moved_
    TermOut &scratch = buffers_->scratch;

    std::uint64_t write_byte = 0;
    std::uint64_t write_block = 0;
    std::uint64_t write_posting = 0;
    std::size_t write_term = 0;
    std::size_t next_order = 0;  // in order_

    table.offsets_.edit_in_place(table.offsets_.size(), [&](auto *offsets) {
        table.term_blocks_.edit_in_place(table.term_blocks_.size(), [&](auto *term_blocks) {
            table.block_at_.edit_in_place(table.block_at_.size(), [&](auto *at) {
                using Offset = std::remove_pointer_t<decltype(offsets)>;
                using TermBlock = std::remove_pointer_t<decltype(term_blocks)>;
                using At = std::remove_pointer_t<decltype(at)>;
                // A term's new blocks, from `out`, written where the terms
                // before it end.
                auto put = [&](const TermOut &out, std::uint64_t postings) {
                    std::memcpy(data + write_byte, out.bytes.data(), out.bytes.size());
                    for (std::size_t j = 0; j < out.lasts.size(); ++j) {
                        at[write_block + j] = static_cast<At>(write_byte + (j == 0 ? 0 : out.ends[j - 1]));
                        lasts[write_block + j] = out.lasts[j];
                        if (bounds != nullptr) {
                            bounds[write_block + j] = out.bounds[j];
                        }
                    }
                    write_byte += out.bytes.size();
                    write_block += out.lasts.size();
                    write_posting += postings;
                };
                auto open_term = [&]() {
                    offsets[write_term] = static_cast<Offset>(write_posting);
                    term_blocks[write_term] = static_cast<TermBlock>(write_block);
                };
                auto close_term = [&]() { ++write_term; };
                auto put_moved = [&](std::uint32_t t) {
                    const auto it = std::lower_bound(moved_.begin(), moved_.end(), t);
                    Stashed &s = stash[static_cast<std::size_t>(it - moved_.begin())];
                    open_term();
                    put(s.out, s.postings);
                    close_term();
                };

                // Each term's old place, carried from the one before: its
                // first entries may be written over by then.
                std::uint64_t old_posting = 0;
                std::uint64_t old_block = 0;
                std::uint64_t old_byte = 0;
                for (std::size_t t = 0; t < old_terms; ++t) {
                    OldTerm old;
                    old.first_block = old_block;
                    old.end_block = std::uint64_t{term_blocks[t + 1]};
                    old.postings = std::uint64_t{offsets[t + 1]} - old_posting;
                    old.first_byte = old_byte;
                    const std::uint64_t end_byte = std::uint64_t{at[old.end_block]};
                    old_posting = std::uint64_t{offsets[t + 1]};
                    old_block = old.end_block;
                    old_byte = end_byte;
                    const std::uint8_t state = state_[t];
                    if (state == gone) {
                        continue;
                    }
                    if (next_moved < moved_.size() && moved_[next_moved] == t) {
                        Stashed &s = stash[next_moved++];
                        Size size;
                        Scratch sink{size, s.out};
                        const TermScan scan = walk.scan(old, walk.first_changed(old), at, sink);
                        s.postings = old.postings - scan.lost;
                        continue;
                    }
                    // A term that stays, after the moved terms that come
                    // before it now: where the terms before it end lies no
                    // further than where its bytes are read from (the plan
                    // made sure of it).
                    const std::uint64_t first = walk.first_changed(old);
                    for (; order_[next_order] != t; ++next_order) {
                        put_moved(order_[next_order]);
                    }
                    ++next_order;
                    open_term();
                    // The blocks before the first that changes keep their
                    // bytes, and move down.
                    const std::uint64_t kept_blocks = first - old.first_block;
                    const std::uint64_t kept_bytes =
                        (first == old.first_block ? old.first_byte : first < old.end_block ? std::uint64_t{at[first]} : end_byte) -
                        old.first_byte;
                    std::memmove(data + write_byte, from + old.first_byte, kept_bytes);
                    std::memmove(lasts + write_block, lasts + old.first_block, kept_blocks * sizeof(DocId));
                    if (bounds != nullptr) {
                        std::memmove(bounds + write_block, bounds + old.first_block,
                                     kept_blocks * sizeof(std::uint16_t));
                    }
                    // Block places ascending: each read before it can be
                    // written over (write_block is at most old.first_block).
                    for (std::uint64_t j = 0; j < kept_blocks; ++j) {
                        const std::uint64_t at_old = j == 0 ? old.first_byte : std::uint64_t{at[old.first_block + j]};
                        at[write_block + j] = static_cast<At>(write_byte + (at_old - old.first_byte));
                    }
                    write_byte += kept_bytes;
                    write_block += kept_blocks;
                    if (state == affected) {
                        // Its postings all stay: block by block, in place.
                        Direct<At> sink{data, lasts, bounds, at, write_byte, write_block};
                        walk.scan(old, first, at, sink);
                        write_posting += old.postings;
                    } else if (state == losing) {
                        scratch.clear();
                        Size size;
                        Scratch sink{size, scratch};
                        const TermScan scan = walk.scan(old, first, at, sink);
                        put(scratch, old.postings - scan.lost);
                    } else {
                        write_posting += old.postings;
                    }
                    close_term();
                }
                for (; next_order < order_.size(); ++next_order) {
                    put_moved(order_[next_order]);
                }
                offsets[write_term] = static_cast<Offset>(write_posting);
                term_blocks[write_term] = static_cast<TermBlock>(write_block);
                at[write_block] = static_cast<At>(write_byte);
            });
        });
    });
    const std::size_t terms = order_.size();
    TermId *ids = table.terms_.resize_in_place(terms);
    for (std::size_t t = 0; t < terms; ++t) {
        ids[t] = static_cast<TermId>(t);
    }
    table.offsets_.edit_in_place(terms + 1, [](auto *) {});
    table.term_blocks_.edit_in_place(terms + 1, [](auto *) {});
    table.block_at_.edit_in_place(write_block + 1, [](auto *) {});
    table.block_last_.resize_in_place(write_block);
    if (block_bounds != nullptr) {
        block_bounds->resize_in_place(write_block);
    }
    std::memset(data + write_byte, 0, bitpack::read_padding);
    table.data_.resize_in_place(write_byte + bitpack::read_padding);
    table.documents_ = documents_;
}

}  // namespace quorvex
