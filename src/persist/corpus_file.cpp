/*
 * Wraps the texts in a one-key dictionary to be pickled, and unwraps them on loading.
 */
#include "persist/corpus_file.h"

#include <pybind11/stl.h>

#include "persist/pickle_io.h"

namespace quorvex::persist {

void save_corpus(const std::string &filepath, const std::vector<std::string> &corpus) {
    py::dict image;
    // A text that is not valid UTF-8 raises here, before dump_file runs.
    image["corpus"] = py::cast(corpus);
    dump_file(filepath, image);
}

py::list load_corpus(const std::string &filepath) {
    py::dict image = load_dict_file(filepath);
    return py::list(image[py::str("corpus")]);
}

}  // namespace quorvex::persist
