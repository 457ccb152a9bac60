#include "core/query/term_bounds.h"

#include <cmath>

#include "core/query/topk.h"
#include "core/query/tuning.h"

namespace quorvex {

namespace {

TermBound summarize(const Column &column) {
    TermBound bound;
    for (double v : column.values()) {
        if (!(v >= 0.0) || v == HUGE_VAL) {
            bound.bounded = false;
        } else if (v > bound.max) {
            bound.max = v;
        }
    }
    if (column.is_dense()) {
        return bound;
    }
    const Array<DocId> &positions = column.positions();
    if (positions.size() >= tuning::index_min_postings &&
        positions.size() * tuning::index_min_share >= column.size()) {
        bound.index = PositionIndex(positions.data(), positions.size(), column.size());
    }
    if (bound.bounded && positions.size() >= tuning::heaviest_min_postings) {
        // Ties go to the earlier place, as the ranking order breaks ties.
        TopK top;
        top.reset(tuning::heaviest_kept);
        const Array<double> &values = column.values();
        for (std::size_t p = 0; p < values.size(); ++p) {
            top.offer(values[p], static_cast<DocId>(p));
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
    if (generation != generation_) {
        bounds_.clear();
        generation_ = generation;
    }
}

const TermBound &TermBounds::of(TermId id, const Column &column) {
    std::unique_ptr<TermBound> &entry = bounds_[id];
    if (!entry) {
        entry = std::make_unique<TermBound>(summarize(column));
    }
    return *entry;
}

}  // namespace quorvex
