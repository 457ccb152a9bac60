/*
 * Converts between the native term tables and plain Python lists and dicts. The to_python
 * overloads build fresh Python objects through the C API: the helpers turn a term id into a str
 * and a column into a full-length list, and the overloads for vectors append one converted table
 * at a time. A failed C API call leaves the Python error set and is rethrown as error_already_set,
 * while the owning py::object wrappers release what was built so far. In the other direction, the
 * Installer methods intern each term into the shared vocabulary and key the native table by the
 * resulting ids.
 */
#include "persist/tables.h"

#include <algorithm>
#include <new>

namespace quorvex::persist {

namespace {

// A term as a new Python str; a term that is not valid UTF-8 (it came from a
// bytes object) raises UnicodeDecodeError.
py::object term_str(const Vocabulary &vocab, TermId id) {
    const std::string_view term = vocab.term(id);
    PyObject *s = PyUnicode_DecodeUTF8(term.data(), static_cast<Py_ssize_t>(term.size()), nullptr);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(s);
}

py::object new_float(double v) {
    PyObject *f = PyFloat_FromDouble(v);
    if (f == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(f);
}

// A new list of the column's values. Every document holding the fill value
// shares one float object: the list then costs a pointer per document.
py::object column_list(const Column &column) {
    const std::uint64_t n = column.size();
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    // From here the wrapper owns the list, so a throw below frees it; slots still null at that
    // point are fine for list deallocation.
    py::object result = py::reinterpret_steal<py::object>(list);
    if (column.is_dense()) {
        const Array<double> &values = column.values();
        for (std::uint64_t i = 0; i < n; ++i) {
            // PyList_SET_ITEM steals a reference, so release() hands over the one the temporary
            // holds.
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), new_float(values[i]).release().ptr());
        }
        return result;
    }
    const py::object fill = new_float(column.fill());
    std::uint64_t i = 0;
    // Relies on listed ids arriving in ascending order: i is the next unfilled slot, and the gap
    // before d gets the fill value. With n = 5 and ids 1 and 3, slot 0 is fill, 1 is listed, 2 is
    // fill, 3 is listed, and the loop after this call fills slot 4.
    column.for_each_listed([&](DocId d, double v) {
        for (; i < d && i < n; ++i) {
            // Each slot steals one reference to the shared float, so one is added per slot.
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), fill.inc_ref().ptr());
        }
        if (d < n) {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(d), new_float(v).release().ptr());
            i = std::uint64_t{d} + 1;
        }
    });
    for (; i < n; ++i) {
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), fill.inc_ref().ptr());
    }
    return result;
}

void set_item(PyObject *dict, const py::object &key, const py::object &value) {
    // PyDict_SetItem takes its own references, unlike PyList_SET_ITEM, so callers keep and release
    // theirs as usual.
    if (PyDict_SetItem(dict, key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace

py::object to_python(const Vocabulary &, const DocLengths &values) {
    py::list result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject *count = PyLong_FromUnsignedLongLong(values[i]);
        if (count == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), count);
    }
    return std::move(result);
}

py::object to_python(const Vocabulary &vocab, const TermValues &table) {
    py::dict result;
    table.for_each([&](TermId id, double v) { set_item(result.ptr(), term_str(vocab, id), new_float(v)); });
    return std::move(result);
}

py::object to_python(const Vocabulary &vocab, const WeightTable &table) {
    py::dict result;
    table.for_each([&](TermId id, const Column &column) { set_item(result.ptr(), term_str(vocab, id), column_list(column)); });
    return std::move(result);
}

py::object to_python(const Vocabulary &vocab, const FreqTable &table) {
    table.check();
    // A list the interpreter cannot allocate is a MemoryError.
    if (table.documents() > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        throw std::bad_alloc();
    }
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(table.documents()));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    py::list documents = py::reinterpret_steal<py::list>(list);
    // Postings come term by term, so every document needs its dict beforehand: PyList_GET_ITEM
    // below checks neither bounds nor null. A document without postings stays an empty dict.
    for (std::uint64_t i = 0; i < table.documents(); ++i) {
        PyObject *dict = PyDict_New();
        if (dict == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), dict);
    }
    table.for_each_term([&](TermId id, std::size_t t) {
        // One str per term, shared as the key by the dicts of all documents that contain it.
        const py::object term = term_str(vocab, id);
        table.for_each_posting(t, [&](DocId d, Count c) {
            PyObject *count = PyLong_FromUnsignedLongLong(c);
            if (count == nullptr) {
                throw py::error_already_set();
            }
            set_item(PyList_GET_ITEM(documents.ptr(), d), term, py::reinterpret_steal<py::object>(count));
        });
    });
    return std::move(documents);
}

py::object to_python(const Vocabulary &vocab, const std::vector<TermValues> &tables) {
    py::list result;
    for (const TermValues &table : tables) {
        result.append(to_python(vocab, table));
    }
    return std::move(result);
}

py::object to_python(const Vocabulary &vocab, const std::vector<FreqTable> &tables) {
    py::list result;
    for (const FreqTable &table : tables) {
        result.append(to_python(vocab, table));
    }
    return std::move(result);
}

// A dict with a str key and a bytes key of the same bytes converts both to one
// term; the first entry wins, as for a hash map filled by emplace.

TermValues Installer<TermValues>::install(Vocabulary &vocab, TermMap<double> &&wire) {
    TermValues table;
    for (std::size_t i = 0; i < wire.terms.size(); ++i) {
        const TermId id = vocab.intern(wire.terms[i]);
        // Tested before writing because operator[] would overwrite: {"a": 1.0, b"a": 2.0} keeps
        // 1.0.
        if (!table.contains(id)) {
            table[id] = wire.values[i];
        }
    }
    return table;
}

WeightTable Installer<WeightTable>::install(Vocabulary &vocab, TermMap<std::vector<double>> &&wire) {
    WeightTable table;
    for (std::size_t i = 0; i < wire.terms.size(); ++i) {
        const TermId id = vocab.intern(wire.terms[i]);
        if (!table.contains(id)) {
            table[id] = Column::from_values(std::move(wire.values[i]));
        }
    }
    return table;
}

FreqTable Installer<FreqTable>::install(Vocabulary &vocab, std::vector<TermMap<Count>> &&wire) {
    FreqTableBuilder builder;
    std::vector<std::pair<TermId, Count>> counts;
    for (TermMap<Count> &document : wire) {
        counts.clear();
        for (std::size_t i = 0; i < document.terms.size(); ++i) {
            counts.emplace_back(vocab.intern(document.terms[i]), document.values[i]);
        }
        // Stability keeps equal ids in dict order, and unique keeps the first of each run: (7,2),
        // (3,1), (7,5) sorts to (3,1), (7,2), (7,5) and ends as (3,1), (7,2).
        std::stable_sort(counts.begin(), counts.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        counts.erase(std::unique(counts.begin(), counts.end(),
                                 [](const auto &a, const auto &b) { return a.first == b.first; }),
                     counts.end());
        // Called for an empty document too, so that later documents keep their positions.
        builder.add_document(counts);
    }
    return builder.build();
}

}  // namespace quorvex::persist
