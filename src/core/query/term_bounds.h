// Ranking's per-term data for explicit columns, beside the weights: what
// MaxScore needs to bound a term's contribution. A derived column carries its
// bounds in its table, computed with its weights (core/derived_weights.h); an
// explicit one (written by hand, fitted per term) gets them here, derived from
// the column on the first query that uses the term after the weights last
// changed (a fit, a load or a property write), and never written anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/column.h"
#include "core/position_index.h"
#include "core/term_table.h"

namespace quorvex {

struct TermBound {
    // Whether every listed weight is finite and not negative (NaN excluded):
    // only then does `max` bound the term's contribution to a listed document.
    bool bounded = true;
    double max = 0.0;
    // The largest weight of each block of 128 listed documents (bounded only).
    std::vector<double> chunk_max;
    // For a long sparse column, where each document is listed; empty otherwise.
    std::vector<std::uint64_t> index_bits;
    std::vector<std::uint16_t> index_before;
    std::vector<std::uint32_t> index_base;
    PositionIndex index() const {
        return index_bits.empty()
                   ? PositionIndex()
                   : PositionIndex(index_bits.data(), index_before.data(), index_base.data(), index_bits.size());
    }
    // For a long bounded column, the documents of its highest weights,
    // highest first; empty otherwise. MaxScore takes its first promising
    // documents from there.
    std::vector<DocId> heaviest;
};

// Shared by the queries of one object, which run concurrently: entries are
// made under a lock and never change once made. Every query of a batch
// follows the same weights (changes wait for queries to end), so no entry is
// forgotten while a query holds it.
class TermBounds {
public:
    // Forgets every entry unless the weights are still those of `generation`.
    void follow(std::uint64_t generation);
    // The data of term `id`, whose explicit sparse column is `column`;
    // references stay valid until the next follow() that forgets.
    const TermBound &of(TermId id, const Column &column);

private:
    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    TermTable<std::unique_ptr<TermBound>> bounds_;
};

}  // namespace quorvex
