// Conversion of a corpus or a list of queries (list[list[str]]) without a
// std::string per token: a list or tuple of lists or tuples of str, bytes or
// bytearray is checked once and then read in place, each token as a view of the
// UTF-8 bytes that the str object itself holds. Any other sequence goes through
// pybind11's own list and string conversion. Both accept and refuse exactly
// the same arguments, so a refused call raises pybind11's usual TypeError.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/corpus.h"

namespace quorvex::module {

namespace py = pybind11;

// The UTF-8 bytes of a token object, or false when it is no str, bytes or
// bytearray (or a str that cannot be encoded, such as a lone surrogate).
inline bool token_view(PyObject *token, std::string_view &view) {
    if (PyUnicode_Check(token)) {
        Py_ssize_t size;
        const char *data = PyUnicode_AsUTF8AndSize(token, &size);
        if (data == nullptr) {
            PyErr_Clear();
            return false;
        }
        view = {data, static_cast<std::size_t>(size)};
        return true;
    }
    if (PyBytes_Check(token)) {
        view = {PyBytes_AS_STRING(token), static_cast<std::size_t>(PyBytes_GET_SIZE(token))};
        return true;
    }
    if (PyByteArray_Check(token)) {
        view = {PyByteArray_AS_STRING(token), static_cast<std::size_t>(PyByteArray_GET_SIZE(token))};
        return true;
    }
    return false;
}

inline bool plain_sequence(PyObject *o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

inline Py_ssize_t plain_size(PyObject *o) { return PyList_CheckExact(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o); }

inline PyObject *plain_item(PyObject *o, Py_ssize_t i) {
    return PyList_CheckExact(o) ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
}

// The caller's list read in place. The checks of `load` are repeated while
// reading, since Python code run by the conversion of a later argument (an
// __index__ or __float__) could have changed the lists meanwhile.
class PythonDocuments : public DocumentSource {
public:
    explicit PythonDocuments(py::object documents)
        : documents_(std::move(documents)), size_(static_cast<std::size_t>(plain_size(documents_.ptr()))) {}

    std::size_t size() const override { return size_; }

    void read(std::size_t i, std::vector<std::string_view> &tokens) const override {
        PyObject *outer = documents_.ptr();
        if (static_cast<Py_ssize_t>(i) >= plain_size(outer) || !plain_sequence(plain_item(outer, i))) {
            throw std::runtime_error("The list of documents changed while it was read");
        }
        PyObject *document = plain_item(outer, static_cast<Py_ssize_t>(i));
        const Py_ssize_t n = plain_size(document);
        tokens.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (!token_view(plain_item(document, j), tokens[j])) {
                throw std::runtime_error("The list of documents changed while it was read");
            }
        }
    }

    // Whether `documents` is a list or tuple of lists or tuples of tokens.
    static bool readable(PyObject *documents) {
        if (!plain_sequence(documents)) {
            return false;
        }
        std::string_view view;
        for (Py_ssize_t i = 0, n = plain_size(documents); i < n; ++i) {
            PyObject *document = plain_item(documents, i);
            if (!plain_sequence(document)) {
                return false;
            }
            for (Py_ssize_t j = 0, m = plain_size(document); j < m; ++j) {
                if (!token_view(plain_item(document, j), view)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    py::object documents_;
    std::size_t size_;
};

}  // namespace quorvex::module

namespace pybind11::detail {

template <>
struct type_caster<quorvex::Corpus> {
    PYBIND11_TYPE_CASTER(quorvex::Corpus, const_name("list[list[str]]"));

    bool load(handle src, bool convert) {
        if (quorvex::module::PythonDocuments::readable(src.ptr())) {
            value = quorvex::Corpus(
                std::make_shared<quorvex::module::PythonDocuments>(reinterpret_borrow<object>(src)));
            return true;
        }
        // Lists of other sequence types (and lists of str that are not plain
        // lists or tuples, which the check above refuses) take the general route.
        make_caster<std::vector<std::vector<std::string>>> general;
        if (!general.load(src, convert)) {
            return false;
        }
        value = quorvex::Corpus(cast_op<std::vector<std::vector<std::string>> &&>(std::move(general)));
        return true;
    }
};

}  // namespace pybind11::detail
