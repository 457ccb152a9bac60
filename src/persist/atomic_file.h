// Files that are replaced whole or not at all. The new contents are written to a
// temporary file in the target's folder, flushed and synced to disk, and only
// then renamed over the target, so a save that fails or is killed halfway leaves
// the earlier file as it was. Every file the module writes goes through here.
#pragma once

#include <functional>
#include <string>

#include <pybind11/pybind11.h>

namespace quorvex::persist {

namespace py = pybind11;

// Writes the whole contents to a binary file object open for writing; it may
// raise. It is called once, except when the first temporary file cannot be given
// a name in the folder (see atomic_file.cpp): then it is called again on a new
// one, so it must write from state that the first call left as it was.
using FileWriter = std::function<void(const py::object &file)>;

// Writes the file at `filepath` through `write`, by the interpreter's own `os`
// and `builtins.open`:
// - a regular file, or a path where nothing is yet, is replaced through a
//   temporary file; a symlink is followed and the file it names replaced, the
//   link kept; a replaced file keeps its permission bits;
// - anything else (a device such as /dev/null, a FIFO, a directory, a folder we
//   may not create files in, a file we may not write) is opened and written in
//   place as a plain open(filepath, "wb") would, with the same errors.
// Errors name `filepath`, never the temporary file; a failure removes the
// temporary file.
void write_atomically(const std::string &filepath, const FileWriter &write);

// Closes a file while another error is on its way out. An error of close()
// itself is dropped: the first failure is the one the caller needs to see. An
// explicit close, rather than leaving the file to the garbage collector, keeps a
// failed call from also emitting a ResourceWarning about an unclosed file.
void close_after_failure(const py::object &file);

}  // namespace quorvex::persist
