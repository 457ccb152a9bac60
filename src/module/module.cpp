// The module entry: pybind11's macro checks the interpreter version, creates the
// module and runs the registration.
#include <pybind11/pybind11.h>

#include "module/register.h"

PYBIND11_MODULE(quorvex, m) {
    // The Analyzer first, so that the models' signatures name it; listed
    // after them, as the class added last.
    quorvex::module::register_analyzer(m);
    quorvex::module::register_base(m);
    quorvex::module::register_models(m);
    pybind11::object analyzer = m.attr("Analyzer");
    pybind11::delattr(m, "Analyzer");
    m.attr("Analyzer") = analyzer;
    m.attr("__version__") = QUORVEX_VERSION;
}
