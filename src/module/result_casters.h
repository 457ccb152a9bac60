// Conversion of score lists to Python: one new list of floats per query. The
// documents that score exactly +0.0, usually most of them, share one float
// object (floats are immutable, so nothing can tell), which makes a long list
// cost little more than its pointers.
#pragma once

#include <cstring>

#include <pybind11/pybind11.h>

#include "core/base.h"

namespace pybind11::detail {

template <>
struct type_caster<quorvex::ScoreLists> {
    PYBIND11_TYPE_CASTER(quorvex::ScoreLists, const_name("list[list[float]]"));

    bool load(handle, bool) { return false; }

    static handle cast(const quorvex::ScoreLists &src, return_value_policy, handle) {
        object zero = reinterpret_steal<object>(PyFloat_FromDouble(0.0));
        list result(src.lists.size());
        for (std::size_t q = 0; q < src.lists.size(); ++q) {
            const quorvex::ScoreVector &scores = src.lists[q];
            PyObject *row = PyList_New(static_cast<Py_ssize_t>(scores.size()));
            if (row == nullptr || !zero) {
                Py_XDECREF(row);
                return handle();
            }
            PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(q), row);
            for (std::size_t i = 0; i < scores.size(); ++i) {
                PyObject *item;
                if (quorvex::bit_pattern(scores[i]) == 0) {
                    item = zero.inc_ref().ptr();
                } else if ((item = PyFloat_FromDouble(scores[i])) == nullptr) {
                    return handle();
                }
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(i), item);
            }
        }
        return result.release();
    }
};

}  // namespace pybind11::detail
