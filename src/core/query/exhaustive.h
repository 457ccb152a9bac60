// Exhaustive scoring: every contribution of every planned term added to its
// documents, in query order, as a pass over all documents adds it.
//
// get_scores returns the whole score vector. Ranking sums into an
// accumulator: a query whose terms reach few documents marks the documents it
// reaches and ranks only those (every other document scores exactly +0.0); a
// query reaching many, or one whose terms add to every document, sums into the
// whole table and ranks every document. A filter limits what is ranked, never
// what is summed.
#pragma once

#include <cstdint>
#include <vector>

#include "core/freq_table.h"
#include "core/query/cursor.h"
#include "core/query/filter.h"
#include "core/query/plan.h"
#include "core/query/topk.h"

namespace quorvex {

using ScoreVector = std::vector<double>;  // one score per document

// One query's scores of the documents 0 .. doc_n − 1 into out[0 .. doc_n)
// (all +0.0 already when `zeroed`).
void score_all(const QueryPlan &plan, Count doc_n, double *out, bool zeroed = false);

// Per-document scores of a ranking, with the documents reached. All +0.0, and
// none reached, between queries: rank_exhaustive restores that before it
// returns; after a failure the caller drops the accumulator.
class Accumulator {
public:
    // One spare slot in the list of reached documents: every posting writes
    // its document there, and counts it only when it is new.
    explicit Accumulator(Count doc_n) : scores(doc_n, 0.0), reached_(doc_n, 0), touched_(doc_n + 1) {}

    Count documents() const { return scores.size(); }
    // Marks document d as reached; without a branch, since whether a
    // posting's document is new is unpredictable.
    void touch(DocId d) {
        touched_[count_] = d;
        count_ += reached_[d] == 0;
        reached_[d] = 1;
    }
    // The documents reached, each once, in the order first reached.
    const DocId *begin() const { return touched_.data(); }
    std::size_t size() const { return count_; }
    // Back to all zero: the documents reached, or every document after a sum
    // into the whole table.
    void clear_reached();
    void clear_all();

    std::vector<double> scores;

private:
    std::vector<std::uint8_t> reached_;
    std::vector<DocId> touched_;
    std::size_t count_ = 0;
};

// The best n documents of the query, best first, into `out`; only documents
// the filter allows when there is one (n at most its size). `postings`: what
// the plan's lists hold, a dense column counting doc_n.
void rank_exhaustive(const QueryPlan &plan, Count doc_n, Count n, std::uint64_t postings, const DocFilter *filter,
                     Accumulator &acc, TopK &top, std::vector<Scored> &out);

// Cursors and contribution tables for scoring single documents.
struct DirectBuffers {
    std::vector<ListCursor> cursors;
    std::vector<Contributions> tables;
    std::vector<std::size_t> background;
};

// The best n of the filter's documents, each scored on its own (every term's
// contribution looked up, in query order): for a filter of few documents,
// where summing whole lists would read far more postings than there are
// documents to rank. Exact for every plan, whatever its weights.
void rank_direct(const QueryPlan &plan, Count doc_n, Count n, const DocFilter &filter, DirectBuffers &work,
                 TopK &top, std::vector<Scored> &out);

}  // namespace quorvex
