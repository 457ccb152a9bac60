// Registration of the classes, one function per group, called in class order.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <memory>
#include <string>
#include <tuple>

#include "core/base.h"
#include "core/counted_corpus.h"
#include "models/bm25f.h"
#include "module/analyzer.h"
#include "module/corpus_caster.h"
#include "module/result_casters.h"
#include "persist/index_file.h"
#include "persist/model_file.h"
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
            persist::replace_member(self, self.*member, std::move(value));
        });
}

// The constructor of every class: no positional argument, the count mode as a
// keyword. Only True and False are taken, not what merely converts to a bool
// (1, None): a misspelt mode would otherwise fit silently in the other one.
template <class Class, class... Options>
void def_init(py::class_<Class, Options...> &cls) {
    cls.def(py::init([](bool counts) {
                auto model = std::make_unique<Class>();
                model->counts = counts;
                return model;
            }),
            py::kw_only(), py::arg("counts").noconvert() = false);
}

// The properties of a model's parameters, in declaration order.
template <class Model>
void def_parameters(py::class_<Model, Base> &cls) {
    std::apply([&](const auto &...p) { (def_member(cls, p.name, p.member), ...); }, Model::parameters());
}

// set_tf taking the model's parameters, without defaults.
template <class Model, class Function>
void def_set_tf(py::class_<Model, Base> &cls, Function set_tf) {
    std::apply([&](const auto &...p) { cls.def("set_tf", set_tf, py::arg(p.name)..., "Set term frequency values"); },
               Model::parameters());
}

// set_model taking the corpus and the model's parameters, with their defaults.
template <class Model, class Function>
void def_set_model(py::class_<Model, Base> &cls, Function set_model, const std::string &doc) {
    std::apply(
        [&](const auto &...p) {
            cls.def("set_model", set_model, py::arg("corpus"), (py::arg(p.name) = p.default_value)..., doc.c_str());
        },
        Model::parameters());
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
                [](Model &self, const Texts &texts, PyAnalyzer &analyzer, unsigned threads,
                   std::optional<bool> progress, std::decay_t<decltype(p.default_value)>... args) {
                    std::vector<CountedCorpus> counted = analyzer.count(texts, fielded, threads, progress);
                    Model fresh;
                    fresh.counts = self.counts;
                    {
                        py::gil_scoped_release release;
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
           "save_model", [](Model &self, const std::string &filepath) { persist::save_model(self, filepath); },
           py::arg("filepath"), save_doc.c_str())
        .def(
            "load_model", [](Model &self, const std::string &filepath) { persist::load_model(self, filepath); },
            py::arg("filepath"), load_doc.c_str());
}

// Index files and pickling, the same bytes: the model's whole native state.
// A load builds a new object of the class and moves it in only once it is
// complete, so a refused file changes nothing.
template <class Model, class... Options>
void def_index_file(py::class_<Model, Options...> &cls) {
    cls.def(
           "save_index", [](const Model &self, const std::string &path) { persist::save_index(self, path); },
           py::arg("path"), "Save the whole model as an index file")
        .def(
            "load_index",
            [](Model &self, const std::string &path, bool mmap, bool verify) {
                Model fresh;
                persist::load_index(fresh, path, mmap, verify);
                self = std::move(fresh);
            },
            py::arg("path"), py::arg("mmap") = false, py::kw_only(), py::arg("verify") = false,
            "Load an index file written by save_index")
        .def(py::pickle([](const Model &self) { return persist::index_bytes(self); },
                        [](const py::bytes &state) {
                            Model fresh;
                            persist::load_index_bytes(fresh, state);
                            return fresh;
                        }));
}

}  // namespace quorvex::module
