#include "core/query/plan.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/text.h"

namespace quorvex {

std::vector<QueryPlan> plan_queries(const Corpus &queries, const Vocabulary &vocab, const WeightTable &tf,
                                    TermValues &idf, Count doc_n) {
    std::vector<QueryPlan> plans(queries.size());
    std::vector<std::string_view> tokens;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        queries.read(q, tokens);
        for (std::string_view token : tokens) {
            const TermId id = vocab.find(token);
            std::optional<Column> column;
            if (id != Vocabulary::none) {
                column = tf.get(id);
            }
            if (!column) {
                continue;
            }
            if (column->size() < doc_n) {
                throw std::out_of_range("Weight vector of term '" + printable_term(token) + "' holds " +
                                        std::to_string(column->size()) + " values, fewer than doc_n (" +
                                        std::to_string(doc_n) + ")");
            }
            plans[q].push_back({id, std::move(*column), 0.0});
        }
    }
    // Only now, with every query checked, may idf gain entries.
    if (doc_n > 0) {
        for (QueryPlan &plan : plans) {
            for (PlannedTerm &term : plan) {
                // Looked up first: inserting writes the table (and copies it
                // when it views an index file).
                const double *value = idf.find(term.id);
                term.idf = value != nullptr ? *value : (idf[term.id] = 0.0);
            }
        }
    }
    return plans;
}

}  // namespace quorvex
