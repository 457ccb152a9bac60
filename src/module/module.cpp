// The module entry: pybind11's macro checks the interpreter version, creates the
// module and runs the registration.
#include <pybind11/pybind11.h>

#include "module/register.h"

PYBIND11_MODULE(quorvex, m) {
    quorvex::module::register_base(m);
    quorvex::module::register_models(m);
    quorvex::module::register_analyzer(m);
    m.attr("__version__") = QUORVEX_VERSION;
}
