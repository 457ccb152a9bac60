// The module entry: pybind11's macro checks the interpreter version, creates the
// module and runs the registration.
#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>

#include "module/register.h"

PYBIND11_MODULE(quorvex, m) {
    // pybind11 raises RuntimeError ("Could not allocate list object!") when the
    // interpreter cannot make a list, dict or tuple for a result, although the
    // interpreter has set MemoryError by then: that error is the one the caller
    // must see, as for any other allocation that fails (std::bad_alloc).
    pybind11::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) {
                std::rethrow_exception(raised);
            }
        } catch (const std::runtime_error &) {
            if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
                return;  // the interpreter's MemoryError stands
            }
            throw;
        }
    });
    // The Analyzer first, so that the models' signatures name it; listed
    // after them, as the class added last.
    quorvex::module::register_analyzer(m);
    quorvex::module::register_base(m);
    quorvex::module::register_models(m);
    pybind11::object analyzer = m.attr("Analyzer");
    pybind11::delattr(m, "Analyzer");
    m.attr("Analyzer") = analyzer;
    quorvex::module::register_load_index(m);
    m.attr("__version__") = QUORVEX_VERSION;
    m.doc() =
        "Lexical ranking as a native extension: TF-IDF and the BM25 family (BM25, BM11, BM15, BM25L,\n"
        "BM25Plus, BM25T, and BM25F for documents of several fields).\n"
        "\n"
        "A model is fitted to tokenised documents (set_model) or to texts through an Analyzer\n"
        "(fit_texts), ranks bag-of-words queries (get_scores, get_topk, get_topk_docs), and is saved\n"
        "as an index file (save_index) that load_index(path, mmap=True) maps back, whatever its class.\n"
        "`python -m quorvex` indexes and searches files from the command line.\n"
        "\n"
        "The README (the package's description, README.md in its source) is the guide: a quickstart,\n"
        "the analyzer's stages, every formula, the file formats and the command line.";
}
