// Corpus files: the caller's document texts, kept as one pickled dictionary
// {"corpus": [str, ...]} independent of any model.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace quorvex::persist {

void save_corpus(const std::string &filepath, const std::vector<std::string> &corpus);

// The stored "corpus" value as a list: a list (or list subclass) as it is,
// anything else through list().
pybind11::list load_corpus(const std::string &filepath);

}  // namespace quorvex::persist
