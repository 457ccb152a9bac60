// rank(plan, n): the one entry of ranking. It chooses the strategy (MaxScore
// where it pays and is sound, the exhaustive pass otherwise, and after a
// MaxScore run that could not decide), and owns the working space that both
// keep between queries.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/query/exhaustive.h"
#include "core/query/filter.h"
#include "core/query/maxscore.h"
#include "core/query/plan.h"
#include "core/query/term_bounds.h"
#include "core/query/topk.h"
#include "core/weight_table.h"

namespace quorvex {

enum class Strategy {
    automatic,   // MaxScore where it pays, else exhaustive
    exhaustive,  // never prune
    maxscore,    // prune whenever that is sound, whatever n and doc_n
    direct,      // with a filter, score its documents one by one
};

// Which strategy answered one query, and what MaxScore did. `direct`: the
// documents of a small filter, each scored on its own.
struct RankReport {
    Strategy answered_by = Strategy::exhaustive;
    bool direct = false;
    std::size_t lists = 0;
    MaxScoreReport maxscore;
};

// The working space of one query at a time: a thread ranking queries holds a
// Ranker of its own (Base keeps a pool of them), all of an object's Rankers
// sharing its TermBounds. Aligned to a cache line, so that two threads'
// Rankers never share one.
class alignas(64) Ranker {
public:
    explicit Ranker(TermBounds &bounds) : bounds_(bounds) {}

    // The best n documents of the plan, best first, into `out`: of the
    // documents the filter allows when there is one (n at most its size).
    // The TermBounds must follow the weights (TermBounds::follow).
    void rank(const QueryPlan &plan, Count doc_n, Count n, Strategy strategy, const DocFilter *filter,
              std::vector<Scored> &out, RankReport &report);

private:
    // The plan as MaxScore's lists, when every contribution is finite and not
    // negative, so that bounds prune soundly.
    bool posting_lists(const QueryPlan &plan, Count doc_n);

    // Made on the first exhaustive query: MaxScore and empty queries need none.
    std::unique_ptr<Accumulator> accumulator_;
    TermBounds &bounds_;
    TopK top_;
    DirectBuffers direct_;
    std::vector<PostingList> lists_;
    // The contribution tables of the derived lists, one per planned term,
    // and the short derived lists decoded whole.
    std::vector<Contributions> tables_;
    std::vector<WorkList<DocId>> docs_;
    std::vector<WorkList<Count>> counts_;
    std::vector<WorkList<std::uint32_t>> stored_;
    MaxScoreBuffers maxscore_;
};

// An object's Rankers, each lent to one thread at a time, and the TermBounds
// they share.
class RankerPool {
public:
    // One of the idle Rankers, or a new one.
    std::unique_ptr<Ranker> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Ranker> ranker = std::move(idle_.back());
                idle_.pop_back();
                return ranker;
            }
        }
        return std::make_unique<Ranker>(bounds_);
    }
    // A Ranker back after a query that completed (one that failed part way
    // may hold sums: it is dropped instead).
    void give(std::unique_ptr<Ranker> ranker) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(ranker));
    }
    TermBounds &bounds() { return bounds_; }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Ranker>> idle_;
    TermBounds bounds_;
};

}  // namespace quorvex
