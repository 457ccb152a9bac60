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

// Writes the whole contents to an open descriptor by plain POSIX writes, with
// the interpreter lock held from its first byte to its last, so that no other
// thread runs while it reads the state it writes; it may raise. Called again
// on a new file, as a FileWriter is.
using DescriptorWriter = std::function<void(int fd)>;

// Writes the file at `filepath`, by the interpreter's own `os` and
// `builtins.open`:
// - a regular file, or a path where nothing is yet, is replaced through a
//   temporary file beside it; a symlink is followed and the file it names
//   replaced, the link kept; a replaced file keeps its permission bits. Such a
//   file is never written in place: where no temporary file can be made in its
//   folder (a folder we may not write), the save raises OSError and the file
//   stays as it was; a file we may not write raises PermissionError, as
//   open(filepath, "wb") would;
// - a device (/dev/null) or a FIFO is opened and written in place, with the
//   errors open() and write() give; so is a path whose status cannot be read
//   (the error is open()'s about it).
// Errors name `filepath`, never the temporary file; a failure removes the
// temporary file.
void write_atomically(const std::string &filepath, const FileWriter &write);

// The same, for contents read from native state that other threads may change
// once the interpreter lock is released: a temporary file is written by
// `write` on its descriptor; a device or FIFO, which may block a write for as
// long as its reader wishes, by `in_place`, which must write contents it owns.
void write_atomically(const std::string &filepath, const DescriptorWriter &write, const FileWriter &in_place);

// Writes `size` bytes at `data` to `fd` whole, retrying short and interrupted
// writes; a failure raises OSError about `filepath`.
void write_all(int fd, const void *data, std::size_t size, const std::string &filepath);

// Closes a file while another error is on its way out. An error of close()
// itself is dropped: the first failure is the one the caller needs to see. An
// explicit close, rather than leaving the file to the garbage collector, keeps a
// failed call from also emitting a ResourceWarning about an unclosed file.
void close_after_failure(const py::object &file);

}  // namespace quorvex::persist
