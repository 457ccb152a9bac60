// Index files on disk and in pickles: the model's whole native state in the
// binary format of index_format.h.
#pragma once

#include <functional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/base.h"

namespace quorvex::persist {

// Writes the index file, replacing any file at `filepath` whole (a failed or
// interrupted save leaves it as it was).
void save_index(const Base &model, const std::string &filepath);

// Fills `fresh`, a new object of the class the file must hold. Mapped: the
// large arrays are used in place from a read-only mapping of the file, and
// only the header, the section table and the small sections are checked at
// once (all checksums with `verify`); read: the file is read whole and every
// checksum checked.
void load_index(Base &fresh, const std::string &filepath, bool mmap, bool verify);

// The same for a file of any class: `fresh_of_class` is given the class name
// the file's header holds (once the header is checked) and returns a new
// object of that class, or throws; the file then fills it as above.
void load_index(const std::string &filepath, bool mmap, bool verify,
                const std::function<Base &(const std::string &class_name)> &fresh_of_class);

// The same bytes in memory, for pickling.
pybind11::bytes index_bytes(const Base &model);
void load_index_bytes(Base &fresh, const pybind11::bytes &state);

}  // namespace quorvex::persist
