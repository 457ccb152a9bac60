#include "core/postings_remove.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <tuple>

#include "core/bitpack.h"
#include "core/derived_weights.h"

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

// The first place from p on whose removed document is at least d: galloping,
// as a term's documents jump over many removed ones at a time.
std::size_t advance(const std::vector<DocId> &removed, std::size_t p, std::uint64_t d) {
    const std::size_t m = removed.size();
    if (p >= m || removed[p] >= d) {
        return p;
    }
    std::size_t step = 1;
    std::size_t lo = p;
    while (lo + step < m && removed[lo + step] < d) {
        lo += step;
        step *= 2;
    }
    const std::size_t hi = std::min(lo + step, m);
    return static_cast<std::size_t>(std::lower_bound(removed.begin() + lo + 1, removed.begin() + hi, d) -
                                    removed.begin());
}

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
    std::uint64_t bytes = 0;           // new bytes from first_changed on
    std::uint64_t blocks = 0;          // new blocks from first_changed on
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

// Postings gathered into blocks of 128, each encoded (or measured) once full.
class Blocks {
public:
    Blocks(TermOut *out, TermScan &scan, std::uint64_t base) : out_(out), scan_(scan), base_(base) {}

    // Postings of one old block, whose bound they all take, in blocks of
    // 128 from where the last push left off.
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
    // A whole block of postings as they come, encoded as one.
    void block(const DocId *docs, const Count *counts, std::size_t n, std::uint16_t bound) {
        std::copy(docs, docs + n, docs_);
        std::copy(counts, counts + n, counts_);
        n_ = n;
        bound_ = bound;
        flush();
    }
    // A block whose bytes stay: its last document moves down.
    void copy(const std::uint8_t *bytes, std::size_t size, DocId last, std::uint16_t bound) {
        if (out_ != nullptr) {
            out_->bytes.insert(out_->bytes.end(), bytes, bytes + size);
            out_->lasts.push_back(last);
            out_->ends.push_back(out_->bytes.size());
            out_->bounds.push_back(bound);
        }
        scan_.bytes += size;
        ++scan_.blocks;
        base_ = std::uint64_t{last} + 1;
    }
    void flush() {
        if (n_ == 0) {
            return;
        }
        if (out_ != nullptr) {
            const std::size_t at = out_->bytes.size();
            encode_postings_block(out_->bytes, docs_, counts_, n_, base_);
            out_->lasts.push_back(docs_[n_ - 1]);
            out_->ends.push_back(out_->bytes.size());
            out_->bounds.push_back(bound_);
            scan_.bytes += out_->bytes.size() - at;
        } else {
            std::uint64_t next = base_;
            std::uint32_t gaps = 0;
            Count counts = 0;
            for (std::size_t j = 0; j < n_; ++j) {
                gaps |= static_cast<std::uint32_t>(docs_[j] - next);
                next = std::uint64_t{docs_[j]} + 1;
                counts |= counts_[j] - 1;
            }
            scan_.bytes += 2 + bitpack::packed_bytes(n_, bitpack::width_of(gaps)) +
                           bitpack::packed_bytes(n_, bitpack::width_of(counts));
        }
        ++scan_.blocks;
        base_ = std::uint64_t{docs_[n_ - 1]} + 1;
        n_ = 0;
    }

private:
    TermOut *out_;
    TermScan &scan_;
    std::uint64_t base_;
    std::size_t n_ = 0;
    std::uint16_t bound_ = 0;
    DocId docs_[posting_block];
    Count counts_[posting_block];
};

}  // namespace

// One term's walk, over the table's raw arrays and the term's old place
// (OldTerm): the same code measures in the plan and encodes in apply().
struct PostingsRemove::Walk {
    const std::vector<DocId> &removed;
    const std::uint8_t *data;
    const DocId *lasts;
    const std::uint16_t *bounds;  // may be null

    template <class At>
    TermScan scan(const OldTerm &term, const At *at, TermOut *out) const {
        TermScan scan;
        const std::uint64_t b0 = term.first_block;
        const std::uint64_t b1 = term.end_block;
        scan.first_changed = b1;
        if (removed.empty() || b0 == b1) {
            return scan;
        }
        // Blocks before the first that reaches the first removed document
        // keep everything.
        const DocId *first_reaching = std::lower_bound(lasts + b0, lasts + b1, removed.front());
        const auto first = static_cast<std::uint64_t>(first_reaching - lasts);
        scan.first_changed = first;
        if (first == b1) {
            return scan;
        }
        const std::size_t m = removed.size();
        std::size_t p = 0;  // removed documents below the block's range
        Blocks blocks(out, scan, first == b0 ? 0 : std::uint64_t{lasts[first - 1]} + 1);
        bool cut = false;  // a posting was lost: blocks are cut anew from here
        DocId docs[posting_block];
        Count counts[posting_block];
        for (std::uint64_t b = first; b < b1; ++b) {
            const std::uint64_t lo = b == b0 ? 0 : std::uint64_t{lasts[b - 1]} + 1;
            const std::uint64_t hi = lasts[b];
            p = advance(removed, p, lo);
            const std::uint16_t bound = bounds != nullptr ? bounds[b] : 0;
            const std::uint64_t n = b + 1 < b1 ? posting_block : term.postings - (b - b0) * posting_block;
            const std::uint64_t byte_at = b == b0 ? term.first_byte : std::uint64_t{at[b]};
            if (!cut && (p == m || removed[p] > hi)) {
                // No removed document in its range: every document moves
                // down by p, and so does the base: the same bytes.
                const std::uint64_t byte_end = std::uint64_t{at[b + 1]};
                blocks.copy(data + byte_at, static_cast<std::size_t>(byte_end - byte_at),
                            static_cast<DocId>(hi - p), bound);
                continue;
            }
            // Blocks of 128 count from a term's first posting: one lost, and
            // every later block is cut anew.
            decode_postings_block(data + byte_at, static_cast<std::size_t>(n), lo == 0 ? 0 : lo, docs, counts);
            std::size_t q = p;
            std::size_t kept = 0;
            bool lost_here = false;
            for (std::size_t j = 0; j < n; ++j) {
                if (q < m && removed[q] < docs[j]) {
                    q = advance(removed, q, docs[j]);
                }
                if (q < m && removed[q] == docs[j]) {
                    ++scan.lost;
                    lost_here = true;
                    if (b == b0 && j == 0) {
                        scan.first_removed = true;
                    }
                    continue;
                }
                docs[kept] = static_cast<DocId>(docs[j] - q);
                counts[kept] = counts[j];
                if (scan.first_after == none) {
                    scan.first_after = docs[kept];
                }
                ++kept;
            }
            if (!cut && !lost_here) {
                blocks.block(docs, counts, kept, bound);
                continue;
            }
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
    const Walk walk{removed, table.data_.data(), table.block_last_.data(), nullptr};
    std::uint64_t stayed_key = 0;
    table.block_at_.visit([&](const auto *at) {
        for (std::size_t t = 0; t < terms && possible_; ++t) {
            OldTerm old{table.first_block(t), table.end_block(t), table.size(t), std::uint64_t{at[table.first_block(t)]}};
            const TermScan scan = walk.scan(old, at, nullptr);
            const std::uint64_t prefix = std::uint64_t{at[scan.first_changed]} - old.first_byte;
            const std::uint64_t bytes = prefix + scan.bytes;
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
                moved_blocks_.push_back(scan.blocks);
                pending.emplace(scan.first_after, static_cast<std::uint32_t>(t), bytes);
                continue;
            }
            largest_bytes_ = std::max(largest_bytes_, scan.bytes);
            largest_blocks_ = std::max(largest_blocks_, scan.blocks);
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
            written += bytes;
            place(static_cast<std::uint32_t>(t), key, false);
            // A term is written where the earlier ones end; written past its
            // own old end, it would land on bytes not yet read, unless every
            // byte is first moved up by that much (shift_).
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
    if (!same_width(table.offsets_, postings) || !same_width(table.term_blocks_, blocks) ||
        !same_width(table.block_at_, written)) {
        possible_ = false;
    }
}

struct PostingsRemove::Buffers {
    struct Stashed {
        TermOut out;
        std::uint64_t postings = 0;
    };
    std::vector<Stashed> stash;  // per moved term
    TermOut scratch;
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
    const Walk walk{removed_, from, lasts, bounds};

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
                        const TermScan scan = walk.scan(old, at, &s.out);
                        s.postings = old.postings - scan.lost;
                        continue;
                    }
                    // A term that stays: its new blocks from the first that
                    // changes, aside; the blocks before that keep their
                    // bytes and move to their new place first, past the moved
                    // terms that come before the term now.
                    scratch.clear();
                    const TermScan scan = state == untouched ? TermScan{old.end_block, 0, false, none, 0, 0}
                                                             : walk.scan(old, at, &scratch);
                    const std::uint64_t kept_blocks = scan.first_changed - old.first_block;
                    const std::uint64_t kept_bytes =
                        (scan.first_changed < old.end_block ? std::uint64_t{at[scan.first_changed]} : end_byte) -
                        old.first_byte;
                    std::uint64_t before_bytes = 0;
                    std::uint64_t before_blocks = 0;
                    std::size_t placed = next_order;
                    while (order_[placed] != t) {
                        const auto it = std::lower_bound(moved_.begin(), moved_.end(), order_[placed]);
                        const Stashed &s = stash[static_cast<std::size_t>(it - moved_.begin())];
                        before_bytes += s.out.bytes.size();
                        before_blocks += s.out.lasts.size();
                        ++placed;
                    }
                    const std::uint64_t to_byte = write_byte + before_bytes;
                    const std::uint64_t to_block = write_block + before_blocks;
                    std::memmove(data + to_byte, from + old.first_byte, kept_bytes);
                    std::memmove(lasts + to_block, lasts + old.first_block, kept_blocks * sizeof(DocId));
                    if (bounds != nullptr) {
                        std::memmove(bounds + to_block, bounds + old.first_block,
                                     kept_blocks * sizeof(std::uint16_t));
                    }
                    // Block places ascending: each read before it can be
                    // written over (to_block is at most old.first_block).
                    for (std::uint64_t j = 0; j < kept_blocks; ++j) {
                        const std::uint64_t from = j == 0 ? old.first_byte : std::uint64_t{at[old.first_block + j]};
                        at[to_block + j] = static_cast<At>(to_byte + (from - old.first_byte));
                    }
                    for (; next_order < placed; ++next_order) {
                        put_moved(order_[next_order]);
                    }
                    ++next_order;
                    open_term();
                    write_byte += kept_bytes;
                    write_block += kept_blocks;
                    put(scratch, old.postings - scan.lost);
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
