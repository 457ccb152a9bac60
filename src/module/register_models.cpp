#include <pybind11/stl.h>

#include "models/bm11.h"
#include "models/bm15.h"
#include "models/bm25.h"
#include "models/bm25f.h"
#include "models/bm25l.h"
#include "models/bm25plus.h"
#include "models/bm25t.h"
#include "models/tfidf.h"
#include "module/register.h"

namespace quorvex::module {

namespace {

// The methods every model with Base's idf registers alike: set_tf and
// set_model over its parameters, its model file, and a property per parameter.
template <class Model>
py::class_<Model, Base> def_model(py::module_ &m, const char *python_name, const std::string &name) {
    py::class_<Model, Base> cls(m, python_name, built_by_new<Model>());
    def_init(cls);
    def_set_tf(cls, &Model::set_tf);
    def_set_model(cls, &Model::set_model, "Set a " + name + " model");
    def_model_file(cls, "Save a " + name + " model", "Load a " + name + " model");
    def_fit_texts(cls, "Fit a " + name + " model to texts through an analyzer");
    def_parameters(cls);
    def_index_file(cls);
    return cls;
}

}  // namespace

void register_models(py::module_ &m) {
    py::class_<TFIDF, Base> tfidf(m, "TFIDF", built_by_new<TFIDF>());
    def_init(tfidf);
    tfidf.def("set_tf", changing_method<TFIDF>(&TFIDF::set_tf), "Set term frequency values")
        .def("set_idf", changing_method<TFIDF>(&TFIDF::set_idf), "Calculate the IDF values")
        .def("set_model", changing_method<TFIDF>(&TFIDF::set_model), py::arg("corpus"), "Set a TF-IDF model");
    def_model_file(tfidf, "Save a TF-IDF model", "Load a TF-IDF model");
    def_fit_texts(tfidf, "Fit a TF-IDF model to texts through an analyzer");
    def_index_file(tfidf);

    def_model<BM25>(m, "BM25", "BM25");
    def_model<BM11>(m, "BM11", "BM11");
    def_model<BM15>(m, "BM15", "BM15");
    def_model<BM25L>(m, "BM25L", "BM25L");
    def_model<BM25Plus>(m, "BM25Plus", "BM25Plus");

    py::class_<BM25T, Base> bm25t(m, "BM25T", built_by_new<BM25T>());
    def_init(bm25t);
    def_set_tf(bm25t, &BM25T::set_tf);
    bm25t.def("compute_optimal_k", changing_method<BM25T>(&BM25T::compute_optimal_k), py::arg("word"), py::arg("k"), py::arg("sum_log_c"),
              py::arg("eps"), py::arg("max_iter"), "Compute the optimal k");
    def_set_model(bm25t, &BM25T::set_model, "Set a BM25T model");
    def_model_file(bm25t, "Save a BM25T model", "Load a BM25T model");
    def_fit_texts(bm25t, "Fit a BM25T model to texts through an analyzer");
    def_parameters(bm25t);
    def_member(bm25t, "optk_set", &BM25T::optk_set);
    def_index_file(bm25t);

    py::class_<BM25F, Base> bm25f(m, "BM25F", built_by_new<BM25F>());
    def_init(bm25f);
    bm25f.def("set_tf", changing_method<BM25F>(&BM25F::set_tf), py::arg("field_n"), py::arg("k"), py::arg("b"),
              py::arg("w"), "Set term frequency values")
        .def("set_idf", changing_method<BM25F>(&BM25F::set_idf), "Calculate the IDF values");
    def_set_model(bm25f, &BM25F::set_model, "Set a BM25F model");
    def_model_file(bm25f, "Save a BM25F model", "Load a BM25F model");
    def_fit_texts(bm25f, "Fit a BM25F model to texts (each document a list of field texts) through an analyzer");
    bm25f.def(
        "get_topk_docs",
        [](BM25F &self, const Corpus &queries, const std::vector<FieldDocument> &docs, Count n) {
            const Corpus owned = queries.owned();
            return released([&] { return self.get_topk_docs(owned, docs, n); });
        },
        py::arg("queries"), py::arg("docs"), py::arg("n") = 5, "Get top-k documents");
    def_parameters(bm25f);
    def_member(bm25f, "field_avgdl", &BM25F::field_avgdl);
    def_member(bm25f, "field_dl", &BM25F::field_dl);
    def_member(bm25f, "total_df", &BM25F::total_df);
    def_member(bm25f, "field_freq", &BM25F::field_freq);
    def_index_file(bm25f);
}

}  // namespace quorvex::module
