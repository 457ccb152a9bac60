// The query plan: a query's tokens resolved to what scoring reads. Each token
// that has a weight column becomes one term of the plan, in query order, with
// its column and idf; a token repeated in the query is planned as often as it
// occurs, and tokens without a column are left out (they add nothing).
//
// A query may weigh its tokens: each planned term then carries its token's
// weight q, and every contribution of the term is q × (idf × weight), the
// rounded idf × weight multiplied by q and rounded again. A plan without
// weights has q = 1.0 everywhere and never multiplies by it (1.0 × c is c,
// bit for bit, anyway).
#pragma once

#include <vector>

#include "core/column.h"
#include "core/corpus.h"
#include "core/freq_table.h"
#include "core/key_table.h"
#include "core/query/accumulate.h"
#include "core/vocabulary.h"
#include "core/weight_table.h"

namespace quorvex {

struct PlannedTerm {
    TermId id;
    Column column;
    double idf;
    double scale = 1.0;  // the token's weight q
};
struct QueryPlan : std::vector<PlannedTerm> {
    bool weighted = false;  // some term's contributions are scaled by its q
};

// Per query, one weight per token.
using QueryWeights = std::vector<std::vector<double>>;

// Plans every query; `weights`, when given, holds one weight per token of
// each query. Checks every column the queries use: one holding fewer than
// doc_n weights raises std::out_of_range. Reads the idf of each planned
// term: a term that has weights but no idf counts with 0.0, and its
// id goes to `missing` (when doc_n is above 0), for the caller that stores
// that 0.0 in idf. Nothing is written here: readers plan concurrently.
// `gone`, when given, holds a bit per term id: a term whose bit is set is
// left out as a token without a column is.
std::vector<QueryPlan> plan_queries(const Corpus &queries, const QueryWeights *weights, const Vocabulary &vocab,
                                    const WeightTable &tf, const TermValues &idf, Count doc_n,
                                    std::vector<TermId> &missing, const std::vector<std::uint64_t> *gone = nullptr);

// A worker's space to plan one query after another in.
struct PlanSpace {
    QueryPlan plan;
    std::vector<std::string_view> tokens;
    std::vector<TermId> missing;
};

// Plans query q alone, as plan_queries plans each, into `plan` (emptied
// first); `tokens` is working space. Ids of planned terms without an idf go
// to `missing`.
void plan_query(const Corpus &queries, std::size_t q, const QueryWeights *weights, const Vocabulary &vocab,
                const WeightTable &tf, const TermValues &idf, Count doc_n, std::vector<std::string_view> &tokens,
                QueryPlan &plan, std::vector<TermId> &missing, const std::vector<std::uint64_t> *gone = nullptr);

// A term's contribution from the rounded idf × weight.
inline double scaled(const PlannedTerm &term, double contribution) { return nan_first_mul(term.scale, contribution); }

// Whether the term adds anything to the documents its column does not list:
// q × idf × fill of ±0.0 leaves every running score as it is (a score starts at
// +0.0, a sum is -0.0 only when both operands are, so a score is never -0.0,
// and adding ±0.0 to anything else returns it unchanged).
inline bool touches_all(const PlannedTerm &term) {
    return term.column.is_dense() || !(scaled(term, term.idf * term.column.fill()) == 0.0);
}
// Whether any term of the plan touches every document.
inline bool any_touches_all(const QueryPlan &plan) {
    for (const PlannedTerm &term : plan) {
        if (touches_all(term)) {
            return true;
        }
    }
    return false;
}

}  // namespace quorvex
