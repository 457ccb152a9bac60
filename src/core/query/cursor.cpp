/*
 * Computes what one query token adds to each document's score, idf × weight with an optional
 * scale, and walks the token's list of postings block by block. Contributions finds a weight
 * through the document's length class; build() must come first, since it keeps a pointer to the
 * weights and settles the mode, the scale and the table the other methods read. ListCursor is set
 * up by reset(), moved by advance_to() without decoding, and filled by load() or load_postings().
 * It hands derived blocks to its Contributions and multiplies the values of other columns itself.
 * Marks such as decoded_, scored_ and counted_ say which block its buffers hold. Inconsistent
 * classes, blocks or places end in std::invalid_argument.
 */
#include "core/query/cursor.h"

#include "core/query/accumulate.h"

#include <cmath>
#include <stdexcept>

namespace quorvex {

namespace {

[[noreturn]] void no_class() { throw std::invalid_argument("Damaged weight table: a document of no length class"); }

}  // namespace

// Keeps the address of `weights`, which must outlive this object's use. Calling it again replaces
// everything the previous call set.
void Contributions::build(const DerivedWeights &weights, double idf, std::uint64_t postings, double scale) {
    weights_ = &weights;
    idf_ = idf;
    scale_ = scale;
    scaled_ = bit_pattern(scale) != bit_pattern(1.0);
    presence_ = weights.presence;
    large_ = presence_ ? DerivedWeights::LargeWeights() : weights.large_weights();
    const std::size_t classes = weights.classes();
    classes_ = classes;
    // An empty table_ is the signal to the other methods that products are taken one by one, so a
    // table from an earlier build must go before the early return.
    table_.clear();
    // A table costs one product per class, so it is made only when the list has at least that many
    // postings: 10 postings over 200 classes are multiplied as they come, while 200 postings get
    // the table.
    if (postings < classes) {
        return;
    }
    table_.resize(classes);
    const double *w = weights.dense.data();
    for (std::size_t cls = 0; cls < classes; ++cls) {
        // Entry cls holds idf × the weight of a count of 1 in that class, the one product that
        // presence mode and counts of 1 need.
        table_[cls] = idf * w[cls * DerivedWeights::dense_counts + 1];
    }
}

// Weighs a single posting; the blocks go through weigh(), which picks the weight from the same
// tables.
double Contributions::of(DocId d, Count c) const {
    // The class read once, whichever table then weighs the count.
    const std::uint32_t cls = weights_->class_of_doc[d];
    // This has to come before any lookup: table_, when built, has exactly classes_ entries, and
    // the dense rows are indexed by cls too.
    if (cls >= classes_) {
        no_class();
    }
    double contribution;
    // In presence mode the count is ignored, so every listed document weighs as if it occurred
    // once.
    if (presence_ || c == 1) {
        contribution = table_.empty() ? idf_ * weights_->dense[std::size_t{cls} * DerivedWeights::dense_counts + 1]
                                      : table_[cls];
    } else if (large_.indexed != nullptr) {
        contribution = idf_ * indexed_weight(large_.indexed, cls, static_cast<std::uint32_t>(classes_ - 1), c);
    } else {
        contribution = idf_ * listed_weight(cls, static_cast<std::uint32_t>(classes_ - 1), c);
    }
    // The scale is applied last, to the rounded product. A scale of exactly 1.0 skips the
    // multiplication, which would change nothing.
    return scaled_ ? nan_first_mul(scale_, contribution) : contribution;
}

// Takes the class unclamped and refuses it here, so callers may pass what they read from the class
// array.
double Contributions::large_of(std::uint32_t cls, std::uint32_t top, Count c) const {
    if (cls > top) {
        no_class();
    }
    return large_.of(cls, c);
}

// Counts below dense_counts sit in the dense table at row cls, column c; larger ones are looked up
// in large_. The dense branch does not check cls, so the caller must have done so.
double Contributions::listed_weight(std::uint32_t cls, std::uint32_t top, Count c) const {
    return c < DerivedWeights::dense_counts ? weights_->dense[std::size_t{cls} * DerivedWeights::dense_counts + c]
                                            : large_of(cls, top, c);
}

void Contributions::block(const DocId *docs, const Count *counts, std::size_t n, double *out) const {
    weigh<Count, 0>(docs, counts, n, out);
}

// Stored counts are one less than the real ones: a stored 0 is a count of 1. The second template
// argument adds the 1 back.
void Contributions::block_stored(const DocId *docs, const std::uint32_t *stored, std::size_t n, double *out) const {
    weigh<std::uint32_t, 1>(docs, stored, n, out);
}

// A null `counts` means that every count is 1. C is the type the counts are held in and Add what
// turns one into the real count: with Add 1, a stored 4 is weighed as 5.
template <class C, Count Add>
void Contributions::weigh(const DocId *docs, const C *counts, std::size_t n, double *out) const {
    if (n == 0) {
        return;
    }
    const DerivedWeights &w = *weights_;
    // Documents come ascending from a checked block: the last is the largest.
    if (docs[n - 1] >= w.class_of_doc.size()) {
        throw std::invalid_argument("Damaged weight table: a posting past the documents of the length classes");
    }
    const std::size_t classes = w.classes();
    // With no classes, classes - 1 would wrap round and `top` would no longer bound anything.
    if (classes == 0) {
        no_class();
    }
    // Classes come from an array that may view a file: each is clamped into
    // the table before it is read, and the block refused afterwards when one
    // had to be.
    const auto top = static_cast<std::uint32_t>(classes - 1);
    const double idf = idf_;
    const double *dense = w.dense.data() + 1;  // entry cls·dense_counts is w(1, d)
    const double *table = table_.data();
    const std::uint32_t widest = w.class_of_doc.visit([&](const auto *classes_of) {
        std::uint32_t widest = 0;
        if (presence_ || counts == nullptr) {
            if (table_.empty()) {
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t cls = classes_of[docs[j]];
                    // `widest` takes the class before clamping. With 5 classes, top is 4: a class
                    // of 9 reads row 4, stays within the table, and leaves widest at 9 for the
                    // check after the loop.
                    widest = std::max(widest, cls);
                    out[j] = idf * dense[std::size_t{std::min(cls, top)} * DerivedWeights::dense_counts];
                }
            } else {
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t cls = classes_of[docs[j]];
                    widest = std::max(widest, cls);
                    out[j] = table[std::min(cls, top)];
                }
            }
        } else {
            // Small counts straight from the dense table (a table of their
            // products with idf would cost more to build than it saves), or
            // every count below indexed_counts from the index of counts.
            const double *by_count = w.dense.data();
            if (const double *indexed = large_.indexed) {
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t cls = classes_of[docs[j]];
                    widest = std::max(widest, cls);
                    const std::uint32_t safe = std::min(cls, top);
                    // Widened to Count before Add is added, so the largest 32-bit stored value
                    // does not wrap to 0.
                    const Count count = Count{counts[j]} + Add;
                    out[j] = idf * indexed_weight(indexed, safe, top, count);
                }
                return widest;
            }
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint32_t cls = classes_of[docs[j]];
                widest = std::max(widest, cls);
                const std::uint32_t safe = std::min(cls, top);
                const Count count = Count{counts[j]} + Add;
                if (count < DerivedWeights::dense_counts) {
                    out[j] = idf * by_count[std::size_t{safe} * DerivedWeights::dense_counts + count];
                } else {
                    // Gets cls rather than `safe`: large_of() refuses a class above top at once,
                    // without waiting for the check on widest.
                    out[j] = idf * large_of(cls, top, count);
                }
            }
        }
        return widest;
    });
    // The loops have filled `out` by now, partly from clamped classes, so its contents mean
    // nothing when this throws.
    if (widest > top) {
        no_class();
    }
    if (scaled_) {
        const double scale = scale_;
        for (std::size_t j = 0; j < n; ++j) {
            out[j] = nan_first_mul(scale, out[j]);
        }
    }
}

void Contributions::add_block(const DocId *docs, const Count *counts, std::size_t n, double *scores) const {
    add<Count, 0>(docs, counts, n, scores);
}

void Contributions::add_block_stored(const DocId *docs, const std::uint32_t *stored, std::size_t n,
                                     double *scores) const {
    add<std::uint32_t, 1>(docs, stored, n, scores);
}

// Adds a block's contributions into `scores`, which is indexed by document, not by place in the
// block. n must not exceed posting_block, the size of the buffer below.
template <class C, Count Add>
void Contributions::add(const DocId *docs, const C *counts, std::size_t n, double *scores) const {
    if (n == 0) {
        return;
    }
    const DerivedWeights &w = *weights_;
    if (scaled_ || table_.empty() || (!presence_ && counts != nullptr) || docs[n - 1] >= w.class_of_doc.size() ||
        w.classes() == 0) {
        // The general way (which also refuses what is damaged). Counted
        // contributions too are weighed as a block and then added: two plain
        // loops run faster than one that weighs each at its addition.
        double contributions[posting_block];
        // weigh() throws before the loop below starts, so on this path a refused block leaves the
        // scores as they were.
        weigh<C, Add>(docs, counts, n, contributions);
        for (std::size_t j = 0; j < n; ++j) {
            scores[docs[j]] = contributions[j] + scores[docs[j]];
        }
        return;
    }
    const auto top = static_cast<std::uint32_t>(w.classes() - 1);
    const double *table = table_.data();
    const std::uint32_t widest = w.class_of_doc.visit([&](const auto *classes_of) {
        std::uint32_t widest = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const DocId d = docs[j];
            const std::uint32_t cls = classes_of[d];
            widest = std::max(widest, cls);
            // Only unscaled contributions of count 1 with a built table get here, so each addition
            // is one lookup. The class is clamped and checked afterwards as in weigh().
            scores[d] = table[std::min(cls, top)] + scores[d];
        }
        return widest;
    });
    if (widest > top) {
        no_class();
    }
}

// Counts the postings of documents below `limit`, which become the cursor's size. Positions 2, 5,
// 9 give 2 for a limit of 6, and 3 for a limit of 10, where the last position settles it without a
// search.
std::uint64_t ListCursor::listed_below(const Column &column, std::uint64_t limit) {
    if (column.is_derived()) {
        return column.has_postings() ? column.weights().postings.size_before(column.place(), limit) : 0;
    }
    const Array<DocId> &positions = column.positions();
    // Positions past the limit only where a longer vector was written.
    return positions.empty() || positions.back() < limit
               ? positions.size()
               : static_cast<std::uint64_t>(std::lower_bound(positions.begin(), positions.end(), limit) -
                                            positions.begin());
}

// Puts the cursor at the start of a column but decodes nothing: n_ is 0 until a block is loaded.
// `table` is needed for derived columns only; other columns are weighed from their own values.
void ListCursor::reset(const Column &column, double idf, const Contributions *table, const double *chunk_max,
                       std::uint64_t limit, PositionIndex index, double scale) {
    column_ = &column;
    idf_ = idf;
    scale_ = scale;
    scaled_ = bit_pattern(scale) != bit_pattern(1.0);
    table_ = table;
    chunk_max_ = chunk_max;
    index_ = index;
    limit_ = limit;
    block_ = 0;
    i_ = 0;
    n_ = 0;
    // UINT64_MAX stands for no block, so nothing left in the buffers by an earlier column is taken
    // for a block of this one.
    decoded_ = UINT64_MAX;
    scored_ = UINT64_MAX;
    counted_ = UINT64_MAX;
    probed_ = UINT64_MAX;
    docs_all_ = nullptr;
    counts_all_ = nullptr;
    stored_all_ = nullptr;
    derived_ = column.is_derived() ? &column.weights() : nullptr;
    if (derived_ != nullptr) {
        place_ = column.place();
        first_block_ = column.has_postings() ? derived_->postings.first_block(place_) : 0;
    }
    size_ = listed_below(column, limit);
    // Rounded up: in blocks of 128, 300 postings make 3 blocks, the last with 44. An empty list
    // has 0.
    blocks_ = (size_ + posting_block - 1) / posting_block;
    block_lasts_ = nullptr;
    block_bounds_ = nullptr;
    if (derived_ != nullptr && blocks_ > 0) {
        // The term's blocks' last documents and bounds, checked once here
        // rather than at every block the walk passes.
        const Array<DocId> &lasts = derived_->postings.block_lasts();
        if (first_block_ + blocks_ > lasts.size() || first_block_ + blocks_ > derived_->postings.end_block(place_)) {
            throw std::invalid_argument("Damaged postings: a term's blocks past the table of blocks");
        }
        block_lasts_ = lasts.part(first_block_, blocks_);
        // Bounds are optional, unlike the last documents: when block_max does not cover the term's
        // blocks, block_bounds_ stays null and the cursor still works.
        if (first_block_ + blocks_ <= derived_->block_max.size()) {
            block_bounds_ = derived_->block_max.part(first_block_, blocks_);
        }
    }
}

// The contribution of document d, whose posting is at place p of the list. Only p is checked here;
// that d is the document at p is up to the caller.
double ListCursor::contribution_of(DocId d, std::uint64_t p) const {
    if (p >= size_) {
        // A place past the list (the index covers a longer column): damaged.
        throw std::invalid_argument("Damaged position index: a place past its list");
    }
    if (derived_ == nullptr) {
        return sparse_contribution(column_->values()[p]);
    }
    return table_->of(d, derived_->presence ? 1 : count_at(p));
}

// Fetches the counts of block b alone, under a mark of its own, leaving the block that load()
// decoded and its marks untouched.
void ListCursor::probe_block(std::uint64_t b) const {
    probed_ = UINT64_MAX;  // until the block is found sound
    probe_counts_ = derived_->postings.block_counts(place_, first_block_ + b, probed_n_, probe_width_);
    probed_ = b;
}

void ListCursor::past_block() { throw std::invalid_argument("Damaged postings: a posting past its block"); }

// Moves to the first block whose last document is at least d, or to blocks_ when there is none.
// The current block must exist and end before d: it is never considered as the answer.
void ListCursor::advance_to(DocId d) {
    std::uint64_t lo = block_;
    std::uint64_t step = 1;
    // Steps double while blocks end before d, so a near target costs few looks. From block 2 with
    // the answer at 9, it passes 3 and 5 and stops at 9; the search below then tries 7 and 8 and
    // settles on 9.
    while (lo + step < blocks_ && last_of(lo + step) < d) {
        lo += step;
        step *= 2;
    }
    std::uint64_t hi = std::min(lo + step, blocks_);
    // last_of(lo) < d; the answer lies in (lo, hi].
    ++lo;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (last_of(mid) < d) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    block_ = lo;
    // The new block is not loaded here: decoded_ still names the old one, and i_ is merely the
    // start of the new one.
    i_ = 0;
}

// Makes block b current, with its contributions only when `score` is set; otherwise scored_ keeps
// its older value, which shows that b has none yet. b must be below blocks_, or size_ - first
// would wrap.
void ListCursor::load(std::uint64_t b, bool score) {
    const std::uint64_t first = b * posting_block;
    // The last block is cut at size_, hence at the limit: the decoders are not told n, so
    // documents past it may lie in the buffer but are not counted.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(posting_block, size_ - first));
    if (derived_ == nullptr) {
        // Points into the column's own array without copying, so the column must stay alive and
        // unchanged while the block is in use.
        docs_ = column_->positions().data() + first;
        if (score) {
            const double *values = column_->values().data() + first;
            for (std::size_t j = 0; j < n; ++j) {
                contribution_buffer_[j] = idf_ * values[j];
            }
            if (scaled_) {
                for (std::size_t j = 0; j < n; ++j) {
                    contribution_buffer_[j] = nan_first_mul(scale_, contribution_buffer_[j]);
                }
            }
            contributions_ = contribution_buffer_;
            scored_ = b;
        }
    } else if (docs_all_ != nullptr) {
        // The whole list is already decoded, so the block is a window into it. With neither stored
        // nor wide counts at hand, a null pointer makes every count 1.
        docs_ = docs_all_ + first;
        if (score) {
            if (stored_all_ != nullptr) {
                table_->block_stored(docs_, stored_all_ + first, n, contribution_buffer_);
            } else {
                table_->block(docs_, counts_all_ != nullptr ? counts_all_ + first : nullptr, n, contribution_buffer_);
            }
            contributions_ = contribution_buffer_;
            scored_ = b;
        }
    } else {
        // In presence mode the counts are never read, nor when only the
        // documents are asked for. Otherwise they are read as the block
        // stores them, in 32 bits (a contribution needs nothing wider), or
        // not at all when they are all 1; only counts of more than 32 bits
        // are widened.
        const bool counted = score && !derived_->presence;
        if (counted) {
            decode_counted(b);
        } else {
            derived_->postings.decode_docs(place_, first_block_ + b, doc_buffer_);
            counts_form_ = CountsForm::none;
        }
        docs_ = doc_buffer_;
        // The buffers hold block b now: its counts too when they were read.
        counted_ = counted ? b : UINT64_MAX;
        if (score) {
            if (counts_form_ == CountsForm::wide) {
                table_->block(doc_buffer_, count_buffer_, n, contribution_buffer_);
            } else {
                table_->block_stored(doc_buffer_, stored_counts(), n, contribution_buffer_);
            }
            contributions_ = contribution_buffer_;
            scored_ = b;
        }
    }
    n_ = n;
    decoded_ = b;
}

void ListCursor::decode_counted(std::uint64_t b) {
    bool ones = false;
    // A result of 0 means the counts do not fit the 32-bit form, so the block is decoded again
    // into the wide buffer. When all counts are 1, the form is none, as in presence mode.
    if (derived_->postings.decode_stored(place_, first_block_ + b, doc_buffer_, stored_buffer_, ones) > 0) {
        counts_form_ = ones ? CountsForm::none : CountsForm::stored;
    } else {
        derived_->postings.decode(place_, first_block_ + b, doc_buffer_, count_buffer_);
        counts_form_ = CountsForm::wide;
    }
}

// Decodes documents and counts without weighing them, for derived columns only, and leaves scored_
// alone.
void ListCursor::load_postings(std::uint64_t b) {
    const std::uint64_t first = b * posting_block;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(posting_block, size_ - first));
    if (derived_->presence) {
        derived_->postings.decode_docs(place_, first_block_ + b, doc_buffer_);
        counts_form_ = CountsForm::none;
    } else {
        decode_counted(b);
    }
    docs_ = doc_buffer_;
    n_ = n;
    decoded_ = b;
    // Set in presence mode too: the form none already says all there is to know about the counts,
    // so they need no later decoding.
    counted_ = b;
}

}  // namespace quorvex
