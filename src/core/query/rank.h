// rank(plan, n): the one entry of ranking. It chooses the strategy (MaxScore
// where it pays and is sound, the exhaustive pass otherwise, and after a
// MaxScore run that could not decide), and owns the working space that both
// keep between queries.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/query/exhaustive.h"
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
};

// Which strategy answered one query, and what MaxScore did.
struct RankReport {
    Strategy answered_by = Strategy::exhaustive;
    std::size_t lists = 0;
    MaxScoreReport maxscore;
};

class Ranker {
public:

    // The best n documents of the plan, best first, into `out`. Call
    // follow(tf) first whenever the weights may have changed.
    void rank(const QueryPlan &plan, Count doc_n, Count n, Strategy strategy, std::vector<Scored> &out,
              RankReport &report);
    void follow(const WeightTable &tf) { bounds_.follow(tf.generation()); }

private:
    // The plan as MaxScore's lists, when every contribution is finite and not
    // negative, so that bounds prune soundly.
    bool posting_lists(const QueryPlan &plan, Count doc_n);

    // Made on the first exhaustive query: MaxScore and empty queries need none.
    std::unique_ptr<Accumulator> accumulator_;
    TermBounds bounds_;
    TopK top_;
    std::vector<PostingList> lists_;
    // The contribution tables of the derived lists, one per planned term,
    // and the short derived lists decoded whole.
    std::vector<Contributions> tables_;
    std::vector<WorkList<DocId>> docs_;
    std::vector<WorkList<Count>> counts_;
    MaxScoreBuffers maxscore_;
};

}  // namespace quorvex
