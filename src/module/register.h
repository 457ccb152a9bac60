// Registration of the classes, one function per class, called in class order.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvex::module {

void register_base(pybind11::module_ &m);
void register_models(pybind11::module_ &m);

}  // namespace quorvex::module
