// A private hook for tests: get_topk with a chosen ranking strategy, telling
// which strategy answered each query. Not part of the interface.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "core/base.h"

namespace quorvex::module {

// One dict per query: "scores", "indices", "strategy" ("maxscore" or
// "exhaustive"), "lists", "essential_lists" and "finalists".
pybind11::list ranked_with(Base &model, const Corpus &queries, Count n, const std::string &strategy);

}  // namespace quorvex::module
