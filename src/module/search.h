// The query methods of every class: get_scores and get_topk (Python lists,
// as they always were), search and scores (numpy arrays). Each converts its
// arguments to native data with the interpreter held, runs the query with it
// released (the object's lock taken inside, core/base.h), and builds its
// result with it held again: one conversion per method, from the core's
// Rankings or ScoreMatrix.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "core/base.h"

namespace quorvex::module {

namespace py = pybind11;

py::typing::List<py::typing::List<float>> get_scores(Base &self, const Corpus &queries);
py::typing::Tuple<py::typing::List<py::typing::List<float>>, py::typing::List<py::typing::List<int>>> get_topk(
    Base &self, const Corpus &queries, Count n);

// The caller's filter, checked for its form (its range is checked against
// the collection under the object's lock), and its query weights.
FilterSpec filter_spec(const py::handle &filter);
QueryWeights query_weights(const py::handle &weights, const Corpus &queries);

// A filter and query weights as given (None: none), converted, and a request
// for the n best documents that uses them (it points into this object).
struct RankArguments {
    std::optional<FilterSpec> filter;
    std::optional<QueryWeights> weights;

    RankArguments(const py::object &filter, const py::object &weights, const Corpus &queries);
    RankRequest request(Count n) const;
};

// search() and scores() on the class (and so on every class).
void def_search(py::class_<Base> &cls);

}  // namespace quorvex::module
