/*
 * Answers ranking and scoring calls from Python by passing converted arguments to the model and
 * shaping what comes back. The common path takes an owned copy of the queries, builds a
 * RankRequest from the optional filter and weights, ranks with the interpreter released, then
 * fills numpy arrays. Text queries join that path once tokenised. The conversion helpers raise
 * ValueError on malformed input before the model is asked for anything, and they copy into native
 * vectors, so no Python object is read while other threads may run.
 */
#include "module/search.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "module/analyzer.h"
#include "module/corpus_caster.h"
#include "module/locking.h"
#include "module/result_casters.h"

namespace quorvex::module {

namespace {

// Written as Python prints a shape, for error messages: "(3,)" with its trailing comma, "(2, 3)",
// and "()" for a scalar.
std::string shape_of(const py::array &a) {
    std::string shape = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        shape += (d > 0 ? ", " : "") + std::to_string(a.shape(d));
    }
    return shape + (a.ndim() == 1 ? ",)" : ")");
}

// The scores of a matrix as an array that takes its memory over.
py::array_t<double> to_array(ScoreMatrix matrix) {
    // Both sizes are read before the matrix is moved from below.
    const auto rows = static_cast<py::ssize_t>(matrix.rows());
    const auto columns = static_cast<py::ssize_t>(matrix.columns());
    auto *owned = new ScoreMatrix(std::move(matrix));
    // Until the capsule holds the matrix nothing else would free it, hence the delete on failure;
    // afterwards the capsule's destructor does, also when building the array throws.
    py::capsule owner;
    try {
        owner = py::capsule(owned, [](void *p) { delete static_cast<ScoreMatrix *>(p); });
    } catch (...) {
        delete owned;
        throw;
    }
    // Strides are in bytes: a 2 by 3 matrix has strides (24, 8). Passing the capsule as the base
    // makes the array refer to this memory instead of copying it, and keeps it alive as long as
    // the array or a view of it.
    return py::array_t<double>({rows, columns},
                               {columns * static_cast<py::ssize_t>(sizeof(double)),
                                static_cast<py::ssize_t>(sizeof(double))},
                               owned->data(), owner);
}

using SearchResult = py::typing::Tuple<py::array_t<double>, py::array_t<std::int64_t>>;

// Copies the entries in one flat pass, which relies on them lying row after row, rows * width in
// number: with a width of 3, entry 4 lands at [1, 1].
SearchResult search_arrays(const Rankings &rankings) {
    const auto rows = static_cast<py::ssize_t>(rankings.queries);
    const auto width = static_cast<py::ssize_t>(rankings.width);
    py::array_t<double> scores({rows, width});
    py::array_t<std::int64_t> indices({rows, width});
    double *s = scores.mutable_data();
    std::int64_t *d = indices.mutable_data();
    for (std::size_t i = 0; i < rankings.entries.size(); ++i) {
        s[i] = rankings.entries[i].score;
        d[i] = rankings.entries[i].doc;
    }
    return py::make_tuple(std::move(scores), std::move(indices));
}

SearchResult search(Base &self, const Corpus &queries, std::int64_t k, const py::object &filter,
                    const py::object &weights, unsigned threads) {
    if (k < 1) {
        throw py::value_error("k must be at least 1, not " + std::to_string(k));
    }
    // Weights are checked against this same copy, so their token counts still match the queries
    // when ranking runs.
    const Corpus owned = queries.owned();
    // Must outlive the request, which holds pointers into it.
    const RankArguments arguments(filter, weights, owned);
    RankRequest request = arguments.request(static_cast<Count>(k));
    // The arrays may then be narrower than k: with k = 10 and a filter that leaves 4 documents
    // they have 4 columns.
    request.at_most_n = true;
    request.threads = threads;
    const Rankings rankings = released([&] { return self.rank(owned, request); });
    return search_arrays(rankings);
}

// Queries as texts, tokenised by the analyzer the model was fitted with.
SearchResult search_text(Base &self, const py::object &texts, std::int64_t k, const py::object &filter,
                         unsigned threads) {
    // A str is itself a sequence of strings, so "abc" could otherwise pass for three queries of
    // one letter.
    if (py::isinstance<py::str>(texts)) {
        throw py::type_error("texts must be a list of query texts, not one str");
    }
    // Tested here as well as in search, so that a bad k fails before the texts are tokenised.
    if (k < 1) {
        throw py::value_error("k must be at least 1, not " + std::to_string(k));
    }
    // Only the shared pointer is copied under reading_settings; it keeps this analyzer alive
    // through the tokenising, whatever the model holds by then.
    std::shared_ptr<const analysis::Analyzer> native = reading_settings(self, [&] { return self.analyzer; });
    if (!native) {
        throw py::value_error("search_text needs a model fitted from texts (fit_texts) or loaded with its analyzer; "
                              "this one has none: tokenise the queries and call search");
    }
    PyAnalyzer analyzer(std::move(native));
    const Corpus queries(analyzer.tokens(texts, threads));
    return search(self, queries, k, filter, py::none(), threads);
}

py::array_t<double> scores(Base &self, const Corpus &queries, unsigned threads) {
    const Corpus owned = queries.owned();
    return to_array(released([&] { return self.score(owned, nullptr, threads); }));
}

}  // namespace

RankArguments::RankArguments(const py::object &filter, const py::object &weights, const Corpus &queries) {
    if (!filter.is_none()) {
        this->filter = filter_spec(filter);
    }
    if (!weights.is_none()) {
        this->weights = query_weights(weights, queries);
    }
}

// A null pointer means none was given. An empty filter is not the same: it yields a pointer to a
// spec without indices.
RankRequest RankArguments::request(Count n) const {
    RankRequest request;
    request.n = n;
    request.filter = filter ? &*filter : nullptr;
    request.weights = weights ? &*weights : nullptr;
    return request;
}

FilterSpec filter_spec(const py::handle &filter) {
    const py::array a = py::module_::import("numpy").attr("asarray")(filter);
    if (a.ndim() != 1) {
        throw py::value_error("filter must be one-dimensional (a boolean mask of doc_n values, or document "
                              "indices), not of shape " +
                              shape_of(a));
    }
    // The dtype alone decides the meaning: [True, False, True] is a mask over three documents,
    // while [1, 0, 1] is the indices 1, 0 and 1, order and duplicates kept.
    const char kind = a.dtype().kind();
    FilterSpec spec;
    if (kind == 'b') {
        spec.is_mask = true;
        // The conversion gives contiguous values, so a plain pointer range is right even for a
        // strided view such as mask[::2].
        const auto mask = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(a);
        spec.mask.assign(mask.data(), mask.data() + mask.size());
    } else if (kind == 'i' || kind == 'u') {
        // Unsigned indices above the largest int64 wrap to negative ones:
        // out of range all the same.
        const auto indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        spec.indices.assign(indices.data(), indices.data() + indices.size());
    } else if (a.size() != 0) {
        throw py::value_error("filter must hold booleans (a mask) or integers (document indices), not " +
                              std::string(py::str(a.dtype())));
    }
    return spec;
}

QueryWeights query_weights(const py::handle &weights, const Corpus &queries) {
    const std::size_t count = py::len(weights);
    if (count != queries.size()) {
        throw py::value_error("weights must hold one row of weights per query (" + std::to_string(queries.size()) +
                              "), not " + std::to_string(count));
    }
    const py::object asarray = py::module_::import("numpy").attr("asarray");
    QueryWeights result(count);
    std::vector<std::string_view> tokens;
    std::size_t q = 0;
    for (const py::handle row : weights) {
        // Iterating and converting rows can run Python code that alters the list. This test keeps
        // result[q] within bounds if it grew; the one after the loop catches a list that shrank.
        if (q >= count) {
            throw py::value_error("weights changed while they were read");
        }
        const py::array values = asarray(row, py::arg("dtype") = "float64");
        queries.read(q, tokens);
        // A query without tokens needs an empty row, of shape (0,). Two weights for a query of
        // three tokens are refused, with (2,) in the message.
        if (values.ndim() != 1 || static_cast<std::size_t>(values.size()) != tokens.size()) {
            throw py::value_error("weights must hold one weight per token: query " + std::to_string(q) + " has " +
                                  std::to_string(tokens.size()) + " tokens, its weights the shape " +
                                  shape_of(values));
        }
        const auto flat = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        result[q].assign(flat.data(), flat.data() + flat.size());
        ++q;
    }
    if (q != count) {
        throw py::value_error("weights changed while they were read");
    }
    return result;
}

py::typing::List<py::typing::List<float>> get_scores(Base &self, const Corpus &queries) {
    const Corpus owned = queries.owned();
    const ScoreMatrix matrix = released([&] { return self.score(owned, nullptr, 1); });
    return score_lists(matrix);
}

// Builds no RankRequest, so filter, weights and at_most_n play no part; what n may be is left to
// the model's own get_topk.
py::typing::Tuple<py::typing::List<py::typing::List<float>>, py::typing::List<py::typing::List<int>>> get_topk(
    Base &self, const Corpus &queries, Count n) {
    const Corpus owned = queries.owned();
    const Rankings rankings = released([&] { return self.get_topk(owned, n); });
    return topk_lists(rankings);
}

// Names and defaults are matched to the C++ parameters by position, so both must change together.
// What follows kw_only must be named by the caller: search(queries, 10, mask) raises TypeError.
void def_search(py::class_<Base> &cls) {
    cls.def("search", &search, py::arg("queries"), py::arg("k") = 10, py::kw_only(), py::arg("filter") = py::none(),
            py::arg("weights") = py::none(), py::arg("threads") = 1,
            "The best k documents of every query as arrays (scores, indices) of shape (queries, k'), "
            "k' = min(k, the documents that may be ranked), best first")
        .def("search_text", &search_text, py::arg("texts"), py::arg("k") = 10, py::kw_only(),
             py::arg("filter") = py::none(), py::arg("threads") = 1,
             "search() of query texts, tokenised by the model's analyzer")
        .def("scores", &scores, py::arg("queries"), py::kw_only(), py::arg("threads") = 1,
             "Every query's score of every document, an array of shape (queries, doc_n)");
}

}  // namespace quorvex::module
