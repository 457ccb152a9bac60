// The interpreter calls shared by model files and corpus files: one pickled
// object per file, written with `pickle.dump` and read back with an unpickler
// that resolves no global name, after a scan of the stream (pickle_scan.h).
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace quorvex::persist {

namespace py = pybind11;

// Pickles `image` into the file at `filepath`, which is replaced whole or left
// as it was (atomic_file.h). The caller builds the image completely first.
void dump_file(const std::string &filepath, const py::handle &image);

// Unpickles the one object of the file at `filepath` and returns it as a dict:
// a dict (or an instance of a subclass) as it is, anything else through dict().
// The stream is scanned before any object is built: a stream that refers to a
// class or function, or that would cost far more to load than its size, raises
// pickle.UnpicklingError; one that ends before its STOP opcode, EOFError.
py::dict load_dict_file(const std::string &filepath);

}  // namespace quorvex::persist
