// Conversion of score lists to Python: one new list of floats per query.
// Documents with equal scores share one float object (floats are immutable,
// so nothing can tell): most documents of a query score +0.0 or one of a few
// values, and a long list then costs little more than its pointers.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/base.h"

namespace pybind11::detail {

template <>
struct type_caster<quorvex::ScoreLists> {
    PYBIND11_TYPE_CASTER(quorvex::ScoreLists, const_name("list[list[float]]"));

    bool load(handle, bool) { return false; }

    static handle cast(const quorvex::ScoreLists &src, return_value_policy, handle) {
        // The float objects of recent values, in a direct-mapped cache keyed by
        // their bits (the sign of zero and NaN payloads stay apart).
        constexpr std::size_t slots = 1 << 12;
        std::vector<std::uint64_t> keys(slots, 0);
        std::vector<object> floats(slots);
        list result(src.lists.size());
        for (std::size_t q = 0; q < src.lists.size(); ++q) {
            const quorvex::ScoreVector &scores = src.lists[q];
            PyObject *row = PyList_New(static_cast<Py_ssize_t>(scores.size()));
            if (row == nullptr) {
                return handle();
            }
            PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(q), row);
            for (std::size_t i = 0; i < scores.size(); ++i) {
                const std::uint64_t bits = quorvex::bit_pattern(scores[i]);
                const std::size_t slot = (bits * 0x9E3779B97F4A7C15ULL) >> 52;
                if (!floats[slot] || keys[slot] != bits) {
                    PyObject *value = PyFloat_FromDouble(scores[i]);
                    if (value == nullptr) {
                        return handle();
                    }
                    floats[slot] = reinterpret_steal<object>(value);
                    keys[slot] = bits;
                }
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(i), floats[slot].inc_ref().ptr());
            }
        }
        return result.release();
    }
};

}  // namespace pybind11::detail
