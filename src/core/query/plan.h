// The query plan: a query's tokens resolved to what scoring reads. Each token
// that has a weight column becomes one term of the plan, in query order, with
// its column and idf; a token repeated in the query is planned as often as it
// occurs, and tokens without a column are left out (they add nothing).
#pragma once

#include <vector>

#include "core/column.h"
#include "core/corpus.h"
#include "core/freq_table.h"
#include "core/key_table.h"
#include "core/vocabulary.h"
#include "core/weight_table.h"

namespace quorvex {

struct PlannedTerm {
    TermId id;
    Column column;
    double idf;
};
using QueryPlan = std::vector<PlannedTerm>;

// Plans every query. First checks every column the queries use: one holding
// fewer than doc_n weights raises std::out_of_range before anything changes.
// Then reads the idf of each planned term, inserting 0.0 for a term that has
// weights but no idf (no insertion when doc_n is 0, where no weight is read).
std::vector<QueryPlan> plan_queries(const Corpus &queries, const Vocabulary &vocab, const WeightTable &tf,
                                    TermValues &idf, Count doc_n);

// Whether the term adds anything to the documents its column does not list:
// idf × fill of ±0.0 leaves every running score as it is (a score starts at
// +0.0, a sum is -0.0 only when both operands are, so a score is never -0.0,
// and adding ±0.0 to anything else returns it unchanged).
inline bool touches_all(const PlannedTerm &term) {
    return term.column.is_dense() || !(term.idf * term.column.fill() == 0.0);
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
