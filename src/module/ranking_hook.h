// A private hook for tests: get_topk with a chosen ranking strategy, telling
// which strategy answered each query; with a filter or weights, search's
// ranking (at most n documents of those the filter allows). Not part of the
// interface.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "core/base.h"

namespace quorvex::module {

// One dict per query: "scores", "indices", "strategy" ("maxscore",
// "exhaustive" or "direct"), "lists", "essential_lists" and "finalists".
pybind11::list ranked_with(Base &model, const Corpus &queries, Count n, const std::string &strategy,
                           const pybind11::object &filter, const pybind11::object &weights);

}  // namespace quorvex::module
