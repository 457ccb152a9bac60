// Ranking's per-term data, beside the weights: what MaxScore needs to bound a
// term's contribution and to find its documents fast. A column holds weights
// only; this side table is derived from it on the first query that uses the
// term after the weights last changed (a fit, a load or a property write), and
// is never written anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/column.h"
#include "core/query/position_index.h"
#include "core/term_table.h"

namespace quorvex {

struct TermBound {
    // Whether every listed weight is finite and not negative (NaN excluded):
    // only then does `max` bound the term's contribution to a listed document.
    bool bounded = true;
    double max = 0.0;
    // For a long sparse column, where each document is listed; empty otherwise.
    PositionIndex index;
    // For a long bounded sparse column, the places in positions() of its
    // highest weights, highest first; empty otherwise. MaxScore takes its first
    // promising documents from there.
    std::vector<std::uint32_t> heaviest;
};

class TermBounds {
public:
    // Forgets every entry unless the weights are still those of `generation`.
    void follow(std::uint64_t generation);
    // The data of term `id`, whose column is `column`; references stay valid
    // until the next follow() that forgets.
    const TermBound &of(TermId id, const Column &column);

private:
    std::uint64_t generation_ = 0;
    TermTable<std::unique_ptr<TermBound>> bounds_;
};

}  // namespace quorvex
