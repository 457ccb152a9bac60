#include "persist/pickle_io.h"

#include "persist/atomic_file.h"

namespace quorvex::persist {

namespace {

// find_class of the restricted unpickler: a model or corpus file holds only
// dicts, lists, strings and numbers, so any reference to a class or function
// (the way a pickle stream makes the reader construct or call something) is
// refused before it is looked up, let alone called.
py::object refuse_global(py::args args) {
    py::object error = py::module_::import("pickle").attr("UnpicklingError");
    std::string name;
    for (const auto &part : args) {
        if (!name.empty()) {
            name += ".";
        }
        name += py::str(part).cast<std::string>();
    }
    PyErr_SetString(error.ptr(), ("global '" + name + "' is forbidden").c_str());
    throw py::error_already_set();
}

py::object restricted_load(const py::module_ &pickle, const py::object &file) {
    py::dict members;
    members["find_class"] = py::cpp_function(refuse_global);
    members["__module__"] = "quorvex";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object unpickler =
        type("RestrictedUnpickler", py::make_tuple(pickle.attr("Unpickler")), members);
    return unpickler(file).attr("load")();
}

}  // namespace

void dump_file(const std::string &filepath, const py::handle &image) {
    py::module_ pickle = py::module_::import("pickle");
    write_atomically(filepath, [&](const py::object &file) { pickle.attr("dump")(image, file); });
}

py::dict load_dict_file(const std::string &filepath) {
    py::module_ pickle = py::module_::import("pickle");
    py::module_ builtins = py::module_::import("builtins");
    py::str path(filepath);
    py::object file = builtins.attr("open")(path, "rb");
    py::dict result;
    try {
        // py::dict keeps a dict or a dict subclass as it is and calls dict() on
        // anything else, so a list of (key, value) pairs is accepted.
        result = py::dict(restricted_load(pickle, file));
    } catch (py::error_already_set &) {
        close_after_failure(file);
        throw;
    }
    file.attr("close")();
    return result;
}

}  // namespace quorvex::persist
