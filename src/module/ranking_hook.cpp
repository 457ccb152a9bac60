#include "module/ranking_hook.h"

#include <stdexcept>

#include <pybind11/stl.h>

#include "core/query/rank.h"

namespace quorvex::module {

namespace py = pybind11;

pybind11::list ranked_with(Base &model, const Corpus &queries, Count n, const std::string &strategy) {
    Strategy chosen;
    if (strategy == "automatic") {
        chosen = Strategy::automatic;
    } else if (strategy == "exhaustive") {
        chosen = Strategy::exhaustive;
    } else if (strategy == "maxscore") {
        chosen = Strategy::maxscore;
    } else {
        throw std::invalid_argument("strategy must be 'automatic', 'exhaustive' or 'maxscore', not '" + strategy +
                                    "'");
    }
    std::vector<RankReport> reports;
    const std::vector<std::vector<Scored>> rankings = model.rank_queries(queries, n, chosen, &reports);
    py::list result;
    for (std::size_t q = 0; q < rankings.size(); ++q) {
        py::list scores, indices;
        for (const Scored &entry : rankings[q]) {
            scores.append(entry.score);
            indices.append(entry.doc);
        }
        const RankReport &report = reports[q];
        py::dict item;
        item["scores"] = scores;
        item["indices"] = indices;
        item["strategy"] = report.answered_by == Strategy::maxscore ? "maxscore" : "exhaustive";
        item["lists"] = report.lists;
        item["essential_lists"] = report.maxscore.essential_lists;
        item["finalists"] = report.maxscore.finalists;
        result.append(item);
    }
    return result;
}

}  // namespace quorvex::module
