#include "core/postings_append.h"

#include <algorithm>
#include <cstring>

#include "core/bitpack.h"

namespace quorvex {

PostingsAppend::PostingsAppend(const FreqTable &table, const FreqTable &added)
    : old_documents_(table.documents()),
      documents_(table.documents() + added.documents()),
      old_terms_(table.terms()),
      old_blocks_(table.blocks()),
      old_bytes_(table.block_at().empty() ? 0 : table.block_at().back()),
      postings_(table.postings() + added.postings()) {
    table.check();
    added.check();
    if (documents_ >= UINT32_MAX) {
        possible_ = false;
        return;
    }
    DocId docs[posting_block];
    Count counts[posting_block];
    std::size_t pending = 0;
    std::size_t new_terms = 0;
    const TermId last_id = table.terms() > 0 ? table.term(table.terms() - 1) : 0;
    std::uint64_t base = 0;
    auto encode = [&](Tail &tail) {
        // Blocks of 128 of the postings gathered so far, the last one short.
        encode_postings_block(bytes_out_, docs, counts, pending, base);
        block_last_.push_back(docs[pending - 1]);
        block_end_.push_back(bytes_out_.size());
        block_size_.push_back(static_cast<std::uint32_t>(pending));
        base = std::uint64_t{docs[pending - 1]} + 1;
        ++tail.count;
        pending = 0;
    };
    for (std::size_t a = 0; a < added.terms(); ++a) {
        Tail tail;
        tail.id = added.term(a);
        const std::size_t t = table.place(tail.id);
        tail.new_term = t >= table.terms();
        if (tail.new_term) {
            if (table.terms() > 0 && tail.id <= last_id) {
                possible_ = false;  // it would go between the table's terms
                return;
            }
            tail.place = old_terms_ + new_terms++;
            tail.from = old_blocks_;
            base = 0;
        } else {
            tail.place = t;
            const std::uint64_t last = table.end_block(t) - 1;
            const std::size_t n = table.block_size(t, last);
            if (n < posting_block) {
                // The short last block is encoded again, its postings first.
                tail.from = last;
                tail.replaced = 1;
                base = last > table.first_block(t) ? std::uint64_t{table.block_last(last - 1)} + 1 : 0;
                pending = table.decode(t, last, docs, counts);
            } else {
                tail.from = table.end_block(t);
                base = std::uint64_t{table.block_last(last)} + 1;
            }
        }
        tail.base = base;
        tail.first = block_last_.size();
        tail.byte_first = bytes_out_.size();
        DocId more[posting_block];
        Count more_counts[posting_block];
        for (std::uint64_t b = added.first_block(a); b < added.end_block(a); ++b) {
            const std::size_t n = added.decode(a, b, more, more_counts);
            tail.postings += n;
            for (std::size_t j = 0; j < n; ++j) {
                docs[pending] = static_cast<DocId>(old_documents_ + more[j]);
                counts[pending] = more_counts[j];
                if (++pending == posting_block) {
                    encode(tail);
                }
            }
        }
        if (pending > 0) {
            encode(tail);
        }
        tail.byte_end = bytes_out_.size();
        tails_.push_back(tail);
    }
    // Blocks are decoded again from here (decode()), with loads of 8 bytes
    // that may reach past the last block's bytes.
    bytes_out_.resize(bytes_out_.size() + bitpack::read_padding, 0);
    terms_ = old_terms_ + new_terms;
    blocks_ = old_blocks_;
    bytes_ = old_bytes_;
    for (const Tail &tail : tails_) {
        blocks_ += tail.count - tail.replaced;
        const std::uint64_t replaced_bytes =
            tail.replaced > 0 ? table.block_at()[tail.from + 1] - table.block_at()[tail.from] : 0;
        bytes_ += (tail.byte_end - tail.byte_first) - replaced_bytes;
    }
}

std::size_t PostingsAppend::decode(const Tail &tail, std::size_t j, DocId *docs, Count *counts) const {
    const std::size_t b = tail.first + j;
    const std::uint64_t at = b == tail.first ? tail.byte_first : block_end_[b - 1];
    const std::uint64_t base = j == 0 ? tail.base : std::uint64_t{block_last_[b - 1]} + 1;
    const std::size_t n = block_size_[b];
    decode_postings_block(bytes_out_.data() + at, n, base, docs, counts);
    return n;
}

bool PostingsAppend::in_place(const FreqTable &table, long holders) {
    return !table.checks_ && table.terms_.holders() == holders && table.offsets_.holders() == holders &&
           table.term_blocks_.holders() == holders && table.block_last_.holders() == holders &&
           table.block_at_.holders() == holders && table.data_.holders() == holders;
}

bool PostingsAppend::reserve(FreqTable &table) const {
    if (!possible_ || postings_ > table.offsets_.width_max() || blocks_ > table.term_blocks_.width_max() ||
        bytes_ > table.block_at_.width_max()) {
        return false;
    }
    return table.terms_.reserve_in_place(terms_) && table.offsets_.reserve_in_place(terms_ + 1) &&
           table.term_blocks_.reserve_in_place(terms_ + 1) && table.block_last_.reserve_in_place(blocks_) &&
           table.block_at_.reserve_in_place(blocks_ + 1) &&
           table.data_.reserve_in_place(bytes_ + bitpack::read_padding);
}

void PostingsAppend::apply(FreqTable &table) const noexcept {
    // Terms: the new ones after the others.
    TermId *terms = table.terms_.resize_in_place(terms_);
    for (const Tail &tail : tails_) {
        if (tail.new_term) {
            terms[tail.place] = tail.id;
        }
    }
    // Each term's first posting and first block move up by what the terms
    // before it gain; a new term's follow the last.
    auto starts = [&](Offsets &offsets, auto gain_of) {
        offsets.edit_in_place(terms_ + 1, [&](auto *at) {
            std::uint64_t gained = 0;
            std::size_t k = 0;
            for (std::size_t t = 0; t <= old_terms_; ++t) {
                at[t] += gained;
                for (; k < tails_.size() && !tails_[k].new_term && tails_[k].place == t; ++k) {
                    gained += gain_of(tails_[k]);
                }
            }
            for (; k < tails_.size(); ++k) {
                const std::size_t t = tails_[k].place;
                at[t + 1] = at[t] + gain_of(tails_[k]);
            }
        });
    };
    starts(table.offsets_, [](const Tail &tail) { return tail.postings; });
    starts(table.term_blocks_, [](const Tail &tail) { return tail.count - tail.replaced; });

    // The blocks, from the last down: each run of kept blocks moves up past
    // the new blocks before it, then the tail before that run takes its
    // place. Their bytes alike, and each block's place in them moves with it.
    std::uint8_t *data = table.data_.resize_in_place(std::max<std::uint64_t>(bytes_, old_bytes_) + bitpack::read_padding);
    DocId *lasts = table.block_last_.resize_in_place(std::max(blocks_, old_blocks_));
    table.block_at_.edit_in_place(std::max(blocks_, old_blocks_) + 1, [&](auto *at) {
        using At = std::remove_pointer_t<decltype(at)>;
        std::uint64_t write = blocks_;       // blocks from here on are placed
        std::uint64_t read = old_blocks_;    // blocks from here on are moved
        std::uint64_t write_byte = bytes_;   // and their bytes
        std::uint64_t read_byte = old_bytes_;
        at[write] = static_cast<At>(write_byte);
        for (std::size_t k = tails_.size(); k-- > 0;) {
            const Tail &tail = tails_[k];
            // The kept blocks after the tail's, and where the bytes of both
            // begin: entries below `read` still hold their old values (the
            // steps before wrote from `write` on, never below `read`), the
            // entry at `read` may not, and is read_byte.
            const std::uint64_t keep_from = tail.from + tail.replaced;
            const std::uint64_t kept = read - keep_from;
            const std::uint64_t kept_byte = keep_from == read ? read_byte : std::uint64_t{at[keep_from]};
            const std::uint64_t from_byte = tail.from == keep_from ? kept_byte : std::uint64_t{at[tail.from]};
            const std::uint64_t kept_bytes = read_byte - kept_byte;
            const std::uint64_t shift = (write_byte - kept_bytes) - kept_byte;
            std::memmove(data + kept_byte + shift, data + kept_byte, kept_bytes);
            std::memmove(lasts + keep_from + (write - kept - keep_from), lasts + keep_from, kept * sizeof(DocId));
            for (std::uint64_t b = read; b-- > keep_from;) {
                at[b + (write - kept - keep_from)] = static_cast<At>(std::uint64_t{at[b]} + shift);
            }
            write -= kept;
            write_byte -= kept_bytes;
            // The tail's own blocks.
            const std::uint64_t tail_bytes = tail.byte_end - tail.byte_first;
            write_byte -= tail_bytes;
            write -= tail.count;
            std::memcpy(data + write_byte, bytes_out_.data() + tail.byte_first, tail_bytes);
            for (std::size_t j = 0; j < tail.count; ++j) {
                const std::size_t b = tail.first + j;
                lasts[write + j] = block_last_[b];
                at[write + j] = static_cast<At>(write_byte + ((b == tail.first ? tail.byte_first : block_end_[b - 1]) -
                                                              tail.byte_first));
            }
            read = tail.from;
            read_byte = from_byte;
        }
    });
    table.block_last_.resize_in_place(blocks_);
    table.block_at_.edit_in_place(blocks_ + 1, [](auto *) {});
    std::memset(data + bytes_, 0, bitpack::read_padding);
    table.data_.resize_in_place(bytes_ + bitpack::read_padding);
    table.documents_ = documents_;
}

}  // namespace quorvex
