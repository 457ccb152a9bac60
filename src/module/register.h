// Registration of the classes, one function per group, called in class order.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>

#include "core/base.h"
#include "core/counted_corpus.h"
#include "core/parallel.h"
#include "models/bm25f.h"
#include "module/analyzer.h"
#include "module/corpus_caster.h"
#include "module/locking.h"
#include "module/result_casters.h"
#include "persist/index_file.h"
#include "persist/model_file.h"
#include "persist/tables.h"

namespace quorvex::module {

namespace py = pybind11;

void register_base(py::module_ &m);
void register_models(py::module_ &m);
// quorvex.load_index(path, mmap=False, *, verify=False), after the classes.
void register_load_index(py::module_ &m);

// A read-write property bound to a data member: reading builds the member's
// Python image (the object's lock shared), writing converts the value and
// replaces the member whole (the lock alone). A table is read with no
// removal pending; a parameter (`table` false) as it stands.
template <class Class, class... Options, class Owner, class Member>
void def_member(py::class_<Class, Options...> &cls, const char *name, Member Owner::*member, bool table = true) {
    cls.def_property(
        name,
        [member, table](const Class &self) {
            if constexpr (std::is_same_v<Member, Count>) {
                // doc_n, which a pending removal knows without settling.
                if (static_cast<Member Base::*>(member) == &Base::doc_n) {
                    return reading_settings(self, [&] { return persist::to_python(self.vocab, self.documents()); });
                }
            }
            if (!table) {
                return reading_settings(self, [&] { return persist::to_python(self.vocab, self.*member); });
            }
            return reading(self, [&] { return persist::to_python(self.vocab, self.*member); });
        },
        [member](Class &self, persist::wire_t<Member> value) {
            changing(self, [&] { persist::replace_member(self, self.*member, std::move(value)); });
        });
}

// An object of exactly the class whose method is called. A method of a base
// class called on an object of a derived one (quorvex.Base.load_index(bm25))
// would replace only the base's part of it, leaving the derived tables with
// term ids of a vocabulary that is gone: refused instead.
template <class Model>
Model &exactly(Model &self, const char *method) {
    if (typeid(self) != typeid(Model)) {
        const auto name = std::string(py::str(py::type::of<Model>().attr("__name__")));
        throw py::type_error(name + "." + method + "() takes a " + name + " object, not a " + self.name());
    }
    return self;
}

// pybind11 treats a method named __init__ or __setstate__ as a constructor:
// it ignores the call on an object already built, and aborts the process when
// the method of a base class is called on an object of a derived one. Every
// object here is built by its type's __new__ (below), so both are plain
// methods: this clears the flag, keeping the name in the signature.
inline void plain_method(const py::object &cls, const char *name) {
    py::handle function = py::detail::get_function(cls.attr(name));
    py::handle capsule = function ? PyCFunction_GET_SELF(function.ptr()) : nullptr;
    if (!capsule || !py::isinstance<py::capsule>(capsule) ||
        !py::detail::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(capsule))) {
        py::pybind11_fail(std::string("not a pybind11 method: ") + name);
    }
    auto *record = py::reinterpret_borrow<py::capsule>(capsule).get_pointer<py::detail::function_record>();
    for (; record != nullptr; record = record->next) {
        record->is_constructor = false;
    }
}

// The type's __new__: pybind11's allocation, then a fresh object of the class
// in it. An object that pickle or a caller makes without __init__
// (cls.__new__(cls), a NEWOBJ with no state) is then a valid fresh object,
// where pybind11 alone would hand its methods uninitialised memory.
// A Python class deriving from two of the classes would hold two objects, of
// which this builds one: refused.
template <class Class>
PyObject *new_object(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (py::detail::all_type_info(type).size() != 1) {
        PyErr_Format(PyExc_TypeError, "%s derives from more than one quorvex class, which cannot be combined",
                     type->tp_name);
        return nullptr;
    }
    PyObject *self = py::detail::pybind11_object_new(type, args, kwargs);
    if (self == nullptr) {
        return nullptr;
    }
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    try {
        py::detail::value_and_holder v_h = instance->get_value_and_holder(py::detail::get_type_info(typeid(Class)));
        auto value = std::make_unique<Class>();
        v_h.value_ptr() = value.get();
        try {
            v_h.type->init_instance(instance, nullptr);
        } catch (...) {
            v_h.value_ptr() = nullptr;
            throw;
        }
        value.release();  // the holder owns it now
    } catch (const std::bad_alloc &) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    } catch (const std::exception &error) {
        Py_DECREF(self);
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
    return self;
}

// Every class is declared with this: its instances are built by new_object.
template <class Class>
py::custom_type_setup built_by_new() {
    return py::custom_type_setup([](PyHeapTypeObject *heap_type) { heap_type->ht_type.tp_new = &new_object<Class>; });
}

// The constructor of every class: no positional argument, the count mode as a
// keyword. Only True and False are taken, not what merely converts to a bool
// (1, None): a misspelt mode would otherwise fit silently in the other one.
// Called again on an object, it makes it a fresh one again, as the
// constructor would (list.__init__ empties a list the same way).
template <class Class, class... Options>
void def_init(py::class_<Class, Options...> &cls) {
    cls.def(
        "__init__",
        [](Class &self, bool counts) {
            Class &target = exactly(self, "__init__");
            Class fresh;
            fresh.counts = counts;
            replacing(target, [&] { target = std::move(fresh); });
        },
        py::kw_only(), py::arg("counts").noconvert() = false);
    plain_method(cls, "__init__");
}

// The properties of a model's parameters, in declaration order.
template <class Model>
void def_parameters(py::class_<Model, Base> &cls) {
    std::apply([&](const auto &...p) { (def_member(cls, p.name, p.member, false), ...); }, Model::parameters());
}

// set_tf taking the model's parameters, without defaults.
template <class Model, class Function>
void def_set_tf(py::class_<Model, Base> &cls, Function set_tf) {
    std::apply(
        [&](const auto &...p) {
            cls.def("set_tf", changing_method<Model>(set_tf), py::arg(p.name)..., "Set term frequency values");
        },
               Model::parameters());
}

// set_model taking the corpus and the model's parameters, with their defaults.
template <class Model, class Function>
void def_set_model(py::class_<Model, Base> &cls, Function set_model, const std::string &doc) {
    std::apply(
        [&](const auto &...p) {
            cls.def("set_model", changing_method<Model>(set_model), py::arg("corpus"),
                    (py::arg(p.name) = p.default_value)..., doc.c_str());
        },
        Model::parameters());
}

// fit_texts refuses a parameter that is not a finite number before any
// text is read: set_model takes one (its behaviour is fixed) and fills the
// model with NaN weights, which a fit from texts has no reason to.
inline void check_finite(const std::string &name, double value) {
    if (!std::isfinite(value)) {
        throw py::value_error("fit_texts() takes finite parameters: " + name + " is " +
                              std::string(py::str(py::float_(value))));
    }
}
inline void check_finite(const std::string &name, const std::vector<double> &values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        check_finite(name + "[" + std::to_string(i) + "]", values[i]);
    }
}
template <class Other>
void check_finite(const std::string &, const Other &) {}

// A fit from texts needs documents: no text at all (or BM25F documents of no
// field) is a mistake of the caller's (an exhausted generator, an empty
// file), and a model of no document ranks nothing.
inline void check_documents(const std::vector<CountedCorpus> &counted, bool fielded) {
    if (fielded && counted.empty()) {
        throw py::value_error("fit_texts() got no documents, or documents of no field: a BM25F model is fitted "
                              "to one document or more, each a list of one field text or more");
    }
    if (counted.empty() || counted.front().lengths.empty()) {
        throw py::value_error("fit_texts() got no texts: a model is fitted to one text or more");
    }
}

// fit_texts: texts through an analyzer to the model set_model would fit on
// the analyzer's tokens, counted natively (module/analyzer.h). The fit runs on
// a fresh object with the interpreter released and moves in once complete,
// with the analyzer; a failure leaves the object as it was.
template <class Model>
void def_fit_texts(py::class_<Model, Base> &cls, const std::string &doc) {
    constexpr bool fielded = std::is_same_v<Model, BM25F>;
    // What the signature shows: texts, or documents of field texts.
    using Texts = std::conditional_t<fielded, py::typing::Iterable<py::typing::Iterable<py::str>>,
                                     py::typing::Iterable<py::str>>;
    std::apply(
        [&](const auto &...p) {
            cls.def(
                "fit_texts",
                [names = std::array<const char *, sizeof...(p)>{p.name...}](
                    Model &self, const Texts &texts, PyAnalyzer &analyzer, unsigned threads,
                    std::optional<bool> progress, std::decay_t<decltype(p.default_value)>... args) {
                    [[maybe_unused]] std::size_t i = 0;
                    (check_finite(names[i++], args), ...);
                    std::vector<CountedCorpus> counted = analyzer.count(texts, fielded, threads, progress);
                    check_documents(counted, fielded);
                    // The fit reads the object's setting and moves in with
                    // the object's lock held alone, the interpreter released.
                    ExclusiveHold hold = hold_alone(self);
                    Model fresh;
                    fresh.counts = self.counts;
                    {
                        py::gil_scoped_release release;
                        const FitWorkers workers(worker_threads(threads)); 
                        std::vector<Corpus> corpora;
                        for (CountedCorpus &corpus : counted) {
                            corpora.emplace_back(std::make_shared<CountedDocuments>(std::move(corpus)));
                        }
                        if constexpr (fielded) {
                            fresh.set_model(corpora, args...);
                        } else {
                            fresh.set_model(corpora.at(0), args...);
                        }
                    }
                    fresh.analyzer = analyzer.native();
                    self = std::move(fresh);
                },
                py::arg("texts"), py::arg("analyzer"), py::kw_only(), py::arg("threads") = 1,
                py::arg("progress").noconvert() = py::none(), (py::arg(p.name) = p.default_value)..., doc.c_str());
        },
        Model::parameters());
}

// save_model and load_model: the one writer and reader of model files, over
// the key table of the object's own class. The lambdas only give the
// signatures the class's name.
template <class Model, class... Options>
void def_model_file(py::class_<Model, Options...> &cls, const std::string &save_doc, const std::string &load_doc) {
    cls.def(
           "save_model",
           [](Model &self, const std::string &filepath) {
               reading(self, [&] { persist::save_model(self, filepath); });
           },
           py::arg("filepath"), save_doc.c_str())
        .def(
            "load_model",
            [](Model &self, const std::string &filepath) {
                changing(self, [&] { persist::load_model(self, filepath); });
            },
            py::arg("filepath"), load_doc.c_str());
}

// Index files and pickling, the same bytes: the model's whole native state.
// A load builds a new object of the class and moves it in only once it is
// complete, so a refused file changes nothing. __setstate__ is such a load:
// on an object already in use it replaces the whole state, or, refused,
// leaves the object as it was (objects are built by __new__, so pickle calls
// it on a fresh one).
template <class Model, class... Options>
void def_index_file(py::class_<Model, Options...> &cls) {
    cls.def(
           "save_index",
           [](const Model &self, const std::string &path) {
               reading(self, [&] { persist::save_index(self, path); });
           },
           py::arg("path"), "Save the whole model as an index file")
        .def(
            "load_index",
            [](Model &self, const std::string &path, bool mmap, bool verify) {
                Model &target = exactly(self, "load_index");
                Model fresh;
                persist::load_index(fresh, path, mmap, verify);
                replacing(target, [&] { target = std::move(fresh); });
            },
            py::arg("path"), py::arg("mmap") = false, py::kw_only(), py::arg("verify") = false,
            "Load an index file written by save_index")
        .def("__getstate__",
             [](const Model &self) { return reading(self, [&] { return persist::index_bytes(self); }); })
        .def("__setstate__", [](Model &self, const py::bytes &state) {
            Model &target = exactly(self, "__setstate__");
            Model fresh;
            persist::load_index_bytes(fresh, state);
            replacing(target, [&] { target = std::move(fresh); });
        });
    plain_method(cls, "__setstate__");
}

// Pickling under every protocol, and copy: the class and the state, rebuilt by
// copyreg.__newobj__ (cls.__new__(cls), a fresh object) and __setstate__.
// Under protocols 2 and up this is exactly what the interpreter's own
// object.__reduce_ex__ gives; under 0 and 1 the interpreter's copyreg would
// call pybind11's base type, which cannot make an instance.
inline py::tuple reduce(const py::object &self) {
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
}

}  // namespace quorvex::module
