// Model files: one pickled dictionary per file, written and read through the
// interpreter's own `builtins.open` and `pickle`, over the key table of the
// object's own class (Base::key_table). One writer and one reader serve every
// model class; an object whose class has no key table (Base) writes and reads
// nothing.
#pragma once

#include <string>

#include "core/base.h"

namespace quorvex::persist {

// Builds the whole dictionary first and opens the file only then, so a failing
// conversion leaves a file already at that path untouched.
void save_model(Base &model, const std::string &filepath);

// Reads the dictionary, converts the value of every key of the table, and only
// when all of them converted replaces the members: a failed load changes nothing.
void load_model(Base &model, const std::string &filepath);

}  // namespace quorvex::persist
