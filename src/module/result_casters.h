// The conversions of rankings and scores to Python lists, one per method
// that returns lists (get_scores, get_topk); search and scores return numpy
// arrays instead (module/search.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "core/base.h"

namespace quorvex::module {

namespace py = pybind11;

// One new list of floats per query. Documents with equal scores share one
// float object (floats are immutable, so nothing can tell): most documents
// of a query score +0.0 or one of a few values, and a long list then costs
// little more than its pointers.
inline py::typing::List<py::typing::List<float>> score_lists(const ScoreMatrix &scores) {
    // The float objects of recent values, in a direct-mapped cache keyed by
    // their bits (the sign of zero and NaN payloads stay apart).
    constexpr std::size_t slots = 1 << 12;
    std::vector<std::uint64_t> keys(slots, 0);
    std::vector<py::object> floats(slots);
    py::list result(scores.rows());
    for (std::size_t q = 0; q < scores.rows(); ++q) {
        const double *row_scores = scores.row(q);
        py::list row(scores.columns());
        for (std::size_t i = 0; i < scores.columns(); ++i) {
            const std::uint64_t bits = bit_pattern(row_scores[i]);
            const std::size_t slot = (bits * 0x9E3779B97F4A7C15ULL) >> 52;
            if (!floats[slot] || keys[slot] != bits) {
                PyObject *value = PyFloat_FromDouble(row_scores[i]);
                if (value == nullptr) {
                    throw py::error_already_set();
                }
                floats[slot] = py::reinterpret_steal<py::object>(value);
                keys[slot] = bits;
            }
            PyList_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), floats[slot].inc_ref().ptr());
        }
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(q), row.release().ptr());
    }
    return result;
}

// get_topk's answer: per query a list of scores and a list of indices.
inline py::typing::Tuple<py::typing::List<py::typing::List<float>>, py::typing::List<py::typing::List<int>>>
topk_lists(const Rankings &rankings) {
    py::list all_scores(rankings.queries), all_indices(rankings.queries);
    for (std::size_t q = 0; q < rankings.queries; ++q) {
        py::list scores(rankings.width), indices(rankings.width);
        const Scored *row = rankings.row(q);
        for (std::size_t j = 0; j < rankings.width; ++j) {
            PyList_SET_ITEM(scores.ptr(), static_cast<Py_ssize_t>(j), py::float_(row[j].score).release().ptr());
            PyList_SET_ITEM(indices.ptr(), static_cast<Py_ssize_t>(j), py::int_(row[j].doc).release().ptr());
        }
        PyList_SET_ITEM(all_scores.ptr(), static_cast<Py_ssize_t>(q), scores.release().ptr());
        PyList_SET_ITEM(all_indices.ptr(), static_cast<Py_ssize_t>(q), indices.release().ptr());
    }
    return py::make_tuple(std::move(all_scores), std::move(all_indices));
}

}  // namespace quorvex::module
