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

// save_model and load_model of a model class, with the class's name in the
// docstrings. Both are the virtual operations of Base.
template <class Model>
void def_model_file(py::class_<Model, Base> &cls, const char *name) {
    static_assert(std::is_base_of_v<Base, Model>);
    const std::string save_doc = std::string("Save a ") + name + " model";
    const std::string load_doc = std::string("Load a ") + name + " model";
    cls.def("save_model", &Model::save_model, py::arg("filepath"), save_doc.c_str())
        .def("load_model", &Model::load_model, py::arg("filepath"), load_doc.c_str());
}

}  // namespace

void register_models(py::module_ &m) {
    py::class_<TFIDF, Base> tfidf(m, "TFIDF");
    tfidf.def(py::init<>())
        .def("set_tf", &TFIDF::set_tf, "Set term frequency values")
        .def("set_idf", &TFIDF::set_idf, "Calculate the IDF values")
        .def("set_model", &TFIDF::set_model, py::arg("corpus"), "Set a TF-IDF model");
    def_model_file(tfidf, "TF-IDF");

    py::class_<BM25, Base> bm25(m, "BM25");
    bm25.def(py::init<>())
        .def("set_tf", &BM25::set_tf, py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", &BM25::set_model, py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             "Set a BM25 model");
    def_model_file(bm25, "BM25");
    def_member(bm25, "k", &BM25::k);
    def_member(bm25, "b", &BM25::b);

    py::class_<BM11, Base> bm11(m, "BM11");
    bm11.def(py::init<>())
        .def("set_tf", &BM11::set_tf, py::arg("k"), "Set term frequency values")
        .def("set_model", &BM11::set_model, py::arg("corpus"), py::arg("k") = 1.5, "Set a BM11 model");
    def_model_file(bm11, "BM11");
    def_member(bm11, "k", &BM11::k);

    py::class_<BM15, Base> bm15(m, "BM15");
    bm15.def(py::init<>())
        .def("set_tf", &BM15::set_tf, py::arg("k"), "Set term frequency values")
        .def("set_model", &BM15::set_model, py::arg("corpus"), py::arg("k") = 1.5, "Set a BM15 model");
    def_model_file(bm15, "BM15");
    def_member(bm15, "k", &BM15::k);

    py::class_<BM25L, Base> bm25l(m, "BM25L");
    bm25l.def(py::init<>())
        .def("set_tf", &BM25L::set_tf, py::arg("k"), py::arg("b"), py::arg("delta"), "Set term frequency values")
        .def("set_model", &BM25L::set_model, py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             py::arg("delta") = 1.0, "Set a BM25L model");
    def_model_file(bm25l, "BM25L");
    def_member(bm25l, "k", &BM25L::k);
    def_member(bm25l, "b", &BM25L::b);
    def_member(bm25l, "delta", &BM25L::delta);

    py::class_<BM25Plus, Base> bm25plus(m, "BM25Plus");
    bm25plus.def(py::init<>())
        .def("set_tf", &BM25Plus::set_tf, py::arg("k"), py::arg("b"), py::arg("delta"),
             "Set term frequency values")
        .def("set_model", &BM25Plus::set_model, py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             py::arg("delta") = 1.0, "Set a BM25Plus model");
    def_model_file(bm25plus, "BM25Plus");
    def_member(bm25plus, "k", &BM25Plus::k);
    def_member(bm25plus, "b", &BM25Plus::b);
    def_member(bm25plus, "delta", &BM25Plus::delta);

    py::class_<BM25T, Base> bm25t(m, "BM25T");
    bm25t.def(py::init<>())
        .def("set_tf", &BM25T::set_tf, py::arg("k"), py::arg("b"), py::arg("eps"), py::arg("max_iter"),
             "Set term frequency values")
        .def("compute_optimal_k", &BM25T::compute_optimal_k, py::arg("word"), py::arg("k"), py::arg("sum_log_c"),
             py::arg("eps"), py::arg("max_iter"), "Compute the optimal k")
        .def("set_model", &BM25T::set_model, py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             py::arg("eps") = 0.05, py::arg("max_iter") = std::uint32_t{100}, "Set a BM25T model");
    def_model_file(bm25t, "BM25T");
    def_member(bm25t, "k", &BM25T::k);
    def_member(bm25t, "b", &BM25T::b);
    def_member(bm25t, "eps", &BM25T::eps);
    def_member(bm25t, "max_iter", &BM25T::max_iter);
    def_member(bm25t, "optk_set", &BM25T::optk_set);

    py::class_<BM25F, Base> bm25f(m, "BM25F");
    bm25f.def(py::init<>())
        .def("set_tf", &BM25F::set_tf, py::arg("field_n"), py::arg("k"), py::arg("b"), py::arg("w"),
             "Set term frequency values")
        .def("set_idf", &BM25F::set_idf, "Calculate the IDF values")
        .def("set_model", &BM25F::set_model, py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = std::vector<double>{0.75, 0.75}, py::arg("w") = std::vector<double>{3.0, 1.0},
             "Set a BM25F model");
    def_model_file(bm25f, "BM25F");
    bm25f.def("get_topk_docs", &BM25F::get_topk_docs, py::arg("queries"), py::arg("docs"), py::arg("n") = 5,
             "Get top-k documents");
    def_member(bm25f, "k", &BM25F::k);
    def_member(bm25f, "b", &BM25F::b);
    def_member(bm25f, "w", &BM25F::w);
    def_member(bm25f, "field_avgdl", &BM25F::field_avgdl);
    def_member(bm25f, "field_dl", &BM25F::field_dl);
    def_member(bm25f, "total_df", &BM25F::total_df);
    def_member(bm25f, "field_freq", &BM25F::field_freq);
}

}  // namespace quorvex::module
