/*
 * Computes the pruning data of explicit columns on first use and caches it by term id. A query
 * first calls follow() with the current generation, which empties the cache when the weights have
 * changed, and then of() for its terms. Entries live on the heap behind pointers, so adding terms
 * does not move one that a query is reading.
 */
#include "core/query/term_bounds.h"

#include <cmath>

#include "core/query/topk.h"
#include "core/query/tuning.h"

namespace quorvex {

namespace {

TermBound summarize(const Column &column) {
    TermBound bound;
    const Array<double> &values = column.values();
    double chunk = 0.0;
    for (std::size_t p = 0; p < values.size(); ++p) {
        const double v = values[p];
        // The negated test catches NaN along with negative weights.
        if (!(v >= 0.0) || v == HUGE_VAL) {
            bound.bounded = false;
        } else {
            if (v > bound.max) {
                bound.max = v;
            }
            if (v > chunk) {
                chunk = v;
            }
        }
        // The last chunk may be short: 300 weights give three maxima, over 128, 128 and 44 of
        // them.
        if ((p + 1) % posting_block == 0 || p + 1 == values.size()) {
            bound.chunk_max.push_back(chunk);
            chunk = 0.0;
        }
    }
    // Here max may cover only some of the weights, so callers must check bounded first.
    if (!bound.bounded) {
        bound.chunk_max.clear();
        return bound;
    }
    const Array<DocId> &positions = column.positions();
    // A column of size 16000 needs 1000 listed documents, while one of size 1000 needs the minimum
    // of 128.
    if (positions.size() >= tuning::index_min_postings &&
        positions.size() * tuning::index_min_share >= column.size()) {
        PositionIndex::build(positions.data(), positions.size(), column.size(), bound.index_bits, bound.index_before,
                             bound.index_base);
    }
    if (positions.size() >= tuning::heaviest_min_postings) {
        // Ties go to the earlier document, as the ranking order breaks ties.
        TopK top;
        top.reset(tuning::heaviest_kept);
        for (std::size_t p = 0; p < values.size(); ++p) {
            top.offer(values[p], positions[p]);
        }
        top.sort();
        for (const Scored &entry : top.entries()) {
            bound.heaviest.push_back(entry.doc);
        }
    }
    return bound;
}

}  // namespace

void TermBounds::follow(std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) {
        bounds_.clear();
        generation_ = generation;
    }
}

const TermBound &TermBounds::of(TermId id, const Column &column) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const std::unique_ptr<TermBound> *entry = bounds_.find(id); entry != nullptr && *entry) {
            return **entry;
        }
    }
    // Summarised outside the lock (a long column takes a while); a term two
    // queries summarise at once keeps the first entry made.
    auto made = std::make_unique<TermBound>(summarize(column));
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<TermBound> &entry = bounds_[id];
    // An entry already present must stay, since another query may hold a reference to it.
    if (!entry) {
        entry = std::move(made);
    }
    return *entry;
}

}  // namespace quorvex
