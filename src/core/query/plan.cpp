/*
 * Resolves tokens to planned terms in two passes: the first finds each token's column and checks
 * its length, the second fills in the idfs. plan_queries runs plan_query once per query, sharing
 * one token buffer and one `missing` list, so ids from all queries gather there. A failed check
 * throws and ends the whole batch.
 */
#include "core/query/plan.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/text.h"

namespace quorvex {

void plan_query(const Corpus &queries, std::size_t q, const QueryWeights *weights, const Vocabulary &vocab,
                const WeightTable &tf, const TermValues &idf, Count doc_n, std::vector<std::string_view> &tokens,
                QueryPlan &plan, std::vector<TermId> &missing, const std::vector<std::uint64_t> *gone) {
    // clear() empties only the vector base; the flag would otherwise survive from the previous
    // query.
    plan.clear();
    plan.weighted = false;
    queries.read(q, tokens);
    const std::vector<double> *scales = weights != nullptr ? &(*weights)[q] : nullptr;
    if (scales != nullptr && scales->size() != tokens.size()) {
        throw std::invalid_argument("weights: query " + std::to_string(q) + " has " +
                                    std::to_string(tokens.size()) + " tokens but " +
                                    std::to_string(scales->size()) + " weights");
    }
    // One bit per id, 64 to a word: id 70 is bit 6 of word 1. Ids past the end of the bitmap count
    // as present.
    auto is_gone = [gone](TermId id) {
        return gone != nullptr && (id >> 6) < gone->size() && (((*gone)[id >> 6] >> (id & 63)) & 1) != 0;
    };
    for (std::size_t j = 0; j < tokens.size(); ++j) {
        const std::string_view token = tokens[j];
        const TermId id = vocab.find(token);
        std::optional<Column> column;
        if (id != Vocabulary::none && !is_gone(id)) {
            column = tf.get_for_query(id);
        }
        if (!column) {
            continue;
        }
        if (column->size() < doc_n) {
            throw std::out_of_range("Weight vector of term '" + printable_term(token) + "' holds " +
                                    std::to_string(column->size()) + " values, fewer than doc_n (" +
                                    std::to_string(doc_n) + ")");
        }
        // Indexed by token position j, not by place in the plan, since skipped tokens use up their
        // weight too.
        const double scale = scales != nullptr ? (*scales)[j] : 1.0;
        plan.push_back({id, std::move(*column), 0.0, scale});
        plan.weighted = plan.weighted || scales != nullptr;
    }
    // The idf stays 0.0 where none is found. A repeated token appends its id to `missing` once per
    // occurrence, so duplicates are possible.
    for (PlannedTerm &term : plan) {
        const double *value = idf.find(term.id);
        if (value != nullptr) {
            term.idf = *value;
        } else if (doc_n > 0) {
            missing.push_back(term.id);
        }
    }
}

std::vector<QueryPlan> plan_queries(const Corpus &queries, const QueryWeights *weights, const Vocabulary &vocab,
                                    const WeightTable &tf, const TermValues &idf, Count doc_n,
                                    std::vector<TermId> &missing, const std::vector<std::uint64_t> *gone) {
    std::vector<QueryPlan> plans(queries.size());
    std::vector<std::string_view> tokens;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        plan_query(queries, q, weights, vocab, tf, idf, doc_n, tokens, plans[q], missing, gone);
    }
    return plans;
}

}  // namespace quorvex
