#include "core/query/rank.h"

#include <algorithm>
#include <cmath>

#include "core/query/tuning.h"

namespace quorvex {

namespace {

bool pruning_pays(Count n, Count doc_n) {
    return n <= tuning::pruning_small_n ? n * tuning::pruning_docs_small <= doc_n
                                        : n * tuning::pruning_docs_large <= doc_n;
}

}  // namespace

bool Ranker::posting_lists(const QueryPlan &plan, Count doc_n) {
    lists_.clear();
    for (const PlannedTerm &term : plan) {
        const Column &column = *term.column;
        const TermBound &bound = bounds_.of(term.id, column);
        const double upper_bound = term.idf * bound.max;
        if (!bound.bounded || !(term.idf >= 0.0) || !(upper_bound < HUGE_VAL)) {
            return false;
        }
        const Array<DocId> &positions = column.positions();
        // Positions past doc_n only where a longer vector was written.
        const DocId *end = positions.empty() || positions.back() < doc_n
                               ? positions.end()
                               : std::lower_bound(positions.begin(), positions.end(), doc_n);
        lists_.push_back({positions.data(), column.values().data(),
                          static_cast<std::size_t>(end - positions.begin()), term.idf, upper_bound,
                          bound.index.empty() ? nullptr : &bound.index, bound.heaviest.data(),
                          bound.heaviest.size()});
    }
    return true;
}

void Ranker::rank(const QueryPlan &plan, Count doc_n, Count n, Strategy strategy, std::vector<Scored> &out,
                  RankReport &report) {
    report = RankReport{};
    report.lists = plan.size();
    if (plan.empty()) {
        // Every document scores +0.0: the first n by index, with no table of
        // doc_n scores (doc_n may be far larger than any table, as written).
        out.clear();
        for (Count doc = 0; doc < n; ++doc) {
            out.push_back({0.0, static_cast<DocId>(doc)});
        }
        report.answered_by = Strategy::exhaustive;
        return;
    }
    const bool sparse = !any_touches_all(plan);
    const bool prune = strategy == Strategy::maxscore || (strategy == Strategy::automatic && pruning_pays(n, doc_n));
    if (sparse && prune && posting_lists(plan, doc_n) && maxscore(lists_, n, maxscore_, out, report.maxscore)) {
        report.answered_by = Strategy::maxscore;
        return;
    }
    if (!accumulator_ || accumulator_->documents() != doc_n) {
        accumulator_.reset();
        accumulator_ = std::make_unique<Accumulator>(doc_n);
    }
    rank_exhaustive(plan, doc_n, n, *accumulator_, top_, out);
    report.answered_by = Strategy::exhaustive;
}

}  // namespace quorvex
