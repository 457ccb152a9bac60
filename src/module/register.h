// Registration of the classes, one function per group, called in class order.
#pragma once

#include <pybind11/pybind11.h>

#include "module/corpus_caster.h"
#include "module/result_casters.h"
#include "persist/tables.h"

namespace quorvex::module {

namespace py = pybind11;

void register_base(py::module_ &m);
void register_models(py::module_ &m);

// A read-write property bound to a data member: reading builds the member's
// Python image, writing converts the value and replaces the member whole.
template <class Class, class... Options, class Owner, class Member>
void def_member(py::class_<Class, Options...> &cls, const char *name, Member Owner::*member) {
    cls.def_property(
        name, [member](const Class &self) { return persist::to_python(self.vocab, self.*member); },
        [member](Class &self, persist::wire_t<Member> value) {
            self.*member = persist::install<Member>(self.vocab, std::move(value));
        });
}

}  // namespace quorvex::module
