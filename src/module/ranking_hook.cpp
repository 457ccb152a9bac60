/*
 * Ranks a batch of queries with a strategy chosen by name and returns each ranking with a report
 * of how it was reached. Python arguments become native ones while the interpreter is held, the
 * ranking runs with it released, and the result lists are built once it is held again.
 */
#include "module/ranking_hook.h"

#include <stdexcept>

#include <pybind11/stl.h>

#include "core/query/rank.h"
#include "module/locking.h"
#include "module/search.h"

namespace quorvex::module {

namespace py = pybind11;

pybind11::list ranked_with(Base &model, const Corpus &queries, Count n, const std::string &strategy,
                           const py::object &filter, const py::object &weights) {
    Strategy chosen;
    if (strategy == "automatic") {
        chosen = Strategy::automatic;
    } else if (strategy == "exhaustive") {
        chosen = Strategy::exhaustive;
    } else if (strategy == "maxscore") {
        chosen = Strategy::maxscore;
    } else if (strategy == "direct") {
        chosen = Strategy::direct;
    } else {
        throw std::invalid_argument("strategy must be 'automatic', 'exhaustive', 'maxscore' or 'direct', not '" +
                                    strategy + "'");
    }
    // The ranking runs without the interpreter, when other threads could change the caller's
    // lists, so it must not read them in place.
    const Corpus owned = queries.owned();
    const RankArguments arguments(filter, weights, owned);
    RankRequest request = arguments.request(n);
    // Only a filter sets this; weights alone leave it false.
    request.at_most_n = arguments.filter.has_value();
    request.strategy = chosen;
    request.reports = true;
    const Rankings rankings = released([&] { return model.rank(owned, request); });
    py::list result;
    for (std::size_t q = 0; q < rankings.queries; ++q) {
        py::list scores, indices;
        for (std::size_t j = 0; j < rankings.width; ++j) {
            scores.append(rankings.row(q)[j].score);
            indices.append(rankings.row(q)[j].doc);
        }
        const RankReport &report = rankings.reports[q];
        py::dict item;
        item["scores"] = scores;
        item["indices"] = indices;
        // The direct flag is tested first and overrides answered_by; whatever is neither direct
        // nor maxscore reads "exhaustive", so "automatic" is never reported.
        item["strategy"] = report.direct                                  ? "direct"
                           : report.answered_by == Strategy::maxscore ? "maxscore"
                                                                          : "exhaustive";
        item["lists"] = report.lists;
        item["essential_lists"] = report.maxscore.essential_lists;
        item["finalists"] = report.maxscore.finalists;
        result.append(item);
    }
    return result;
}

}  // namespace quorvex::module
