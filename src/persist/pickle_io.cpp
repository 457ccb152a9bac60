#include "persist/pickle_io.h"

#include <algorithm>

#include "persist/atomic_file.h"
#include "persist/pickle_scan.h"

namespace quorvex::persist {

namespace {

// The first read; later reads ask for as much as was read so far, so a long
// text line that the scan walks again after each read is walked a bounded
// number of times in all.
constexpr std::size_t kFirstRead = std::size_t{1} << 16;

// find_class of the restricted unpickler: a model or corpus file holds only
// dicts, lists, strings and numbers, so any reference to a class or function
// (the way a pickle stream makes the reader construct or call something) is
// refused before it is looked up, let alone called. The scan already refuses
// such a stream; this stays as the unpickler's own guard.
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

// The refusal as the exception the interpreter's unpickler raises for the same
// damage. The message may quote bytes of the file that are not UTF-8.
[[noreturn]] void raise_refusal(const PickleRefused &refusal, const py::module_ &pickle) {
    const std::string message = refusal.what();
    PyObject *text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    py::object type = refusal.kind() == PickleRefused::Kind::ran_out
                          ? py::reinterpret_borrow<py::object>(PyExc_EOFError)
                          : pickle.attr("UnpicklingError");
    PyErr_SetObject(type.ptr(), text);
    Py_DECREF(text);
    throw py::error_already_set();
}

// Reads the file's pickle, through its STOP opcode, checking each opcode as it
// arrives; returns the checked bytes. Reading stops at STOP, so a device or a
// FIFO that never ends is read only as far as its pickle goes.
py::bytes read_checked_pickle(const py::object &file, const py::module_ &pickle) {
    PickleScanner scanner;
    std::string data;
    std::size_t want = kFirstRead;
    try {
        for (;;) {
            py::bytes part = file.attr("read")(want);
            char *bytes = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(part.ptr(), &bytes, &size) != 0) {
                throw py::error_already_set();
            }
            data.append(bytes, static_cast<std::size_t>(size));
            const std::size_t length = scanner.feed(data, size == 0);
            if (length != 0) {
                return py::bytes(data.data(), length);
            }
            want = std::max(want, data.size());
        }
    } catch (const PickleRefused &refusal) {
        raise_refusal(refusal, pickle);
    }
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
    py::bytes stream;
    try {
        stream = read_checked_pickle(file, pickle);
    } catch (...) {
        close_after_failure(file);
        throw;
    }
    file.attr("close")();
    // py::dict keeps a dict or a dict subclass as it is and calls dict() on
    // anything else, so a list of (key, value) pairs is accepted.
    py::object bytes_io = py::module_::import("io").attr("BytesIO")(stream);
    return py::dict(restricted_load(pickle, bytes_io));
}

}  // namespace quorvex::persist
