/*
 * Binds the ranking models to Python as subclasses of Base, together with adding and removing
 * documents in place. The templates of module/register.h do most of the work, driven by each
 * model's parameters() list, so a parameter's name and default reach set_model, fit_texts and the
 * properties from one place. def_model covers the models that need nothing more, while TFIDF,
 * BM25T and BM25F are spelled out because they bind extra methods or tables. Updates follow one
 * path: Python input is checked and copied under the interpreter, then the native work runs
 * without it while the object's lock stays held.
 */
#include <pybind11/stl.h>

#include "models/bm11.h"
#include "models/bm15.h"
#include "models/bm25.h"
#include "models/bm25f.h"
#include "models/bm25l.h"
#include "models/bm25plus.h"
#include "models/bm25t.h"
#include "models/tfidf.h"
#include "models/updates.h"
#include "module/register.h"

#include <Python.h>

#include <algorithm>

namespace quorvex::module {

namespace {

const char *const add_doc =
    "Append documents to the collection, at indices doc_n, doc_n + 1, ...: afterwards every table, score and "
    "ranking is that of set_model on the resulting corpus with the object's parameters and count mode. "
    "The work follows the documents added (and the terms and length classes they touch), not the collection. "
    "A failure leaves the object as it was.";
const char *const add_doc_bm25f =
    "Append documents, each a list of its fields' tokens (one list per field), at indices doc_n, doc_n + 1, "
    "...: afterwards every table, score and ranking is that of set_model on the resulting corpus with the "
    "object's parameters and count mode. A failure leaves the object as it was.";
const char *const add_doc_bm25t =
    "Append documents to the collection, at indices doc_n, doc_n + 1, ...: afterwards every table, score and "
    "ranking is that of set_model on the resulting corpus with the object's parameters and count mode. Each "
    "term's k depends on every document holding it, so the k values are all fitted again. A failure leaves "
    "the object as it was.";
const char *const remove_doc =
    "Remove the documents at the given indices (negative ones count from the end; a repeated index is a "
    "ValueError, one out of range an IndexError); later documents move down, as del does in a list. "
    "Afterwards every table, score and ranking is that of set_model on the remaining corpus with the "
    "object's parameters and count mode. A failure leaves the object as it was.";

// The indices of remove_documents against doc_n: integers (what
// operator.index takes), negative ones from the end, none repeated;
// ascending.
std::vector<DocId> removed_indices(const std::vector<long long> &wanted, const std::vector<bool> &overflow,
                                   Count doc_n) {
    // With five documents, the indices -1 and 0 become 4 and 0 and are returned as 0, 4. One bad
    // index refuses the whole call before the model is touched, and no indices give an empty
    // result.
    std::vector<DocId> removed;
    removed.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        long long v = wanted[i];
        const long long n = static_cast<long long>(doc_n);
        // An index beyond 64 bits arrives as -1 with its flag set. Without the flag test it would
        // pass for the last document.
        if (!overflow[i] && v < 0) {
            v += n;
        }
        // The second test catches a negative index that reaches past the start: -6 of five
        // documents becomes -1 here. The message quotes the index as the caller wrote it, -6.
        if (overflow[i] || v < 0 || v >= n) {
            throw py::index_error("Document index " + (overflow[i] ? std::string("beyond 64 bits") : std::to_string(wanted[i])) +
                                  " is out of range for " + std::to_string(doc_n) + " documents");
        }
        removed.push_back(static_cast<DocId>(v));
    }
    // Sorting puts equal indices side by side, which is what adjacent_find needs. As negatives are
    // already resolved, 4 and -1 of five documents are caught as the same document.
    std::sort(removed.begin(), removed.end());
    const auto twice = std::adjacent_find(removed.begin(), removed.end());
    if (twice != removed.end()) {
        throw py::value_error("Document " + std::to_string(*twice) + " is listed more than once");
    }
    return removed;
}

// add_documents and remove_documents. The documents are copied while the
// interpreter is held; the work then runs with it released and the object's
// lock held alone, and the new state moves in whole at the end.
template <class Model>
void def_updates(py::class_<Model, Base> &cls, const char *add_docstring) {
    // For BM25F the argument is a vector with one Corpus per document, whose entries are that
    // document's fields; for the other models it is a single Corpus whose entries are the
    // documents.
    constexpr bool fielded = std::is_same_v<Model, BM25F>;
    using Documents = std::conditional_t<fielded, std::vector<Corpus>, Corpus>;
    cls.def(
        "add_documents",
        [](Model &self, const Documents &documents) {
            // Taken before the field count is read, so that no other thread can refit the model
            // between the check of the documents and their addition.
            ExclusiveHold hold = hold_alone(self);
            std::vector<Corpus> fields;
            if constexpr (fielded) {
                // Documents of fields to one corpus per field, in memory of its own.
                const std::size_t field_n = self.field_freq.size();
                // Turns the input round, from document then field to field then document:
                // by_field[f][j] is field f of document j. Two documents of a title and a body
                // give one list of two titles and one of two bodies, in document order.
                std::vector<std::vector<std::vector<std::string>>> by_field(field_n);
                std::vector<std::string_view> tokens;
                for (std::size_t j = 0; j < documents.size(); ++j) {
                    // Each document must supply each field, even if as an empty list; otherwise
                    // the per-field corpora would differ in length and their positions would no
                    // longer name the same document.
                    if (documents[j].size() != field_n) {
                        throw py::value_error("Document " + std::to_string(j) + " has " +
                                              std::to_string(documents[j].size()) + " fields, the model " +
                                              std::to_string(field_n));
                    }
                    for (std::size_t f = 0; f < field_n; ++f) {
                        documents[j].read(f, tokens);
                        // Copies the views into strings at once, because tokens is filled again
                        // for the next field.
                        by_field[f].emplace_back(tokens.begin(), tokens.end());
                    }
                }
                for (auto &field : by_field) {
                    fields.emplace_back(std::move(field));
                }
            } else {
                // A model without fields passes a list of one corpus, so both branches hand
                // add_documents the same type.
                fields.push_back(documents.owned());
            }
            // Declared after hold, so it is destroyed first: the interpreter is taken back before
            // the object's lock is let go, also when the work throws.
            py::gil_scoped_release release;
            add_documents(self, fields);
        },
        py::arg("corpus"), add_docstring);
    cls.def(
        "remove_documents",
        [](Model &self, const py::iterable &indices) {
            std::vector<long long> wanted;
            std::vector<bool> overflow;
            // Walking the iterable and asking for __index__ can run the caller's Python code,
            // perhaps a generator that reads this very model. It is therefore finished before the
            // lock is taken, where such a read would wait on its own thread.
            for (py::handle item : indices) {
                // Accepts integer-like objects and raises TypeError for a float, instead of
                // truncating it. The result is a new reference, which the steal takes over.
                py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
                if (!index) {
                    throw py::error_already_set();
                }
                int over = 0;
                const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &over);
                // -1 is also a valid index, so only a pending Python error marks a failure. An
                // overflow sets no error and is kept as a flag, to be reported with the range
                // check.
                if (v == -1 && PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                wanted.push_back(v);
                overflow.push_back(over != 0);
            }
            ExclusiveHold hold = hold_alone(self);
            // The count is read under the lock, so indices are resolved against the collection as
            // it is when the removal runs, with earlier removals counted even if still pending.
            const std::vector<DocId> removed = removed_indices(wanted, overflow, self.documents());
            py::gil_scoped_release release;
            remove_documents(self, removed);
        },
        py::arg("indices"), remove_doc);
}

// The methods every model with Base's idf registers alike: set_tf and
// set_model over its parameters, its model file, and a property per parameter.
template <class Model>
py::class_<Model, Base> def_model(py::module_ &m, const char *python_name, const std::string &name) {
    py::class_<Model, Base> cls(m, python_name, built_by_new<Model>());
    // Each class registers its own constructor and loaders, because those of Base go through
    // exactly and refuse an object of a derived class.
    def_init(cls);
    // Defined on the subclass, this hides Base's set_tf(k, b) in Python; pybind11 does not chain
    // overloads across parent and child classes.
    def_set_tf(cls, &Model::set_tf);
    def_set_model(cls, &Model::set_model, "Set a " + name + " model");
    def_model_file(cls, "Save a " + name + " model", "Load a " + name + " model");
    def_fit_texts(cls, "Fit a " + name + " model to texts through an analyzer");
    def_parameters(cls);
    def_index_file(cls);
    def_updates(cls, add_doc);
    return cls;
}

}  // namespace

void register_models(py::module_ &m) {
    py::class_<TFIDF, Base> tfidf(m, "TFIDF", built_by_new<TFIDF>());
    def_init(tfidf);
    // set_idf is bound again here, and below for BM25F, so that Python reaches the class's own
    // version; def_model leaves Base's in place.
    tfidf.def("set_tf", changing_method<TFIDF>(&TFIDF::set_tf), "Set term frequency values")
        .def("set_idf", changing_method<TFIDF>(&TFIDF::set_idf), "Calculate the IDF values")
        .def("set_model", changing_method<TFIDF>(&TFIDF::set_model), py::arg("corpus"), "Set a TF-IDF model");
    def_model_file(tfidf, "Save a TF-IDF model", "Load a TF-IDF model");
    def_fit_texts(tfidf, "Fit a TF-IDF model to texts through an analyzer");
    def_index_file(tfidf);
    def_updates(tfidf, add_doc);

    def_model<BM25>(m, "BM25", "BM25");
    def_model<BM11>(m, "BM11", "BM11");
    def_model<BM15>(m, "BM15", "BM15");
    def_model<BM25L>(m, "BM25L", "BM25L");
    def_model<BM25Plus>(m, "BM25Plus", "BM25Plus");

    py::class_<BM25T, Base> bm25t(m, "BM25T", built_by_new<BM25T>());
    def_init(bm25t);
    def_set_tf(bm25t, &BM25T::set_tf);
    // Takes the lock alone like the other fitting steps, since it is bound through
    // changing_method.
    bm25t.def("compute_optimal_k", changing_method<BM25T>(&BM25T::compute_optimal_k), py::arg("word"), py::arg("k"), py::arg("sum_log_c"),
              py::arg("eps"), py::arg("max_iter"), "Compute the optimal k");
    def_set_model(bm25t, &BM25T::set_model, "Set a BM25T model");
    def_model_file(bm25t, "Save a BM25T model", "Load a BM25T model");
    def_fit_texts(bm25t, "Fit a BM25T model to texts through an analyzer");
    def_parameters(bm25t);
    // A table and not a parameter, so unlike the properties of def_parameters it is read with no
    // removal pending.
    def_member(bm25t, "optk_set", &BM25T::optk_set);
    def_index_file(bm25t);
    def_updates(bm25t, add_doc_bm25t);

    py::class_<BM25F, Base> bm25f(m, "BM25F", built_by_new<BM25F>());
    def_init(bm25f);
    // Bound by hand because it takes field_n ahead of the parameters, an argument def_set_tf would
    // not name.
    bm25f.def("set_tf", changing_method<BM25F>(&BM25F::set_tf), py::arg("field_n"), py::arg("k"), py::arg("b"),
              py::arg("w"), "Set term frequency values")
        .def("set_idf", changing_method<BM25F>(&BM25F::set_idf), "Calculate the IDF values");
    def_set_model(bm25f, &BM25F::set_model, "Set a BM25F model");
    def_model_file(bm25f, "Save a BM25F model", "Load a BM25F model");
    def_fit_texts(bm25f, "Fit a BM25F model to texts (each document a list of field texts) through an analyzer");
    // Hides Base's method of the same name: documents here are FieldDocument values, not single
    // strings.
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
    // add_documents takes the number of fields it expects from the size of this table, so
    // assigning the property changes which documents it accepts.
    def_member(bm25f, "field_freq", &BM25F::field_freq);
    def_index_file(bm25f);
    def_updates(bm25f, add_doc_bm25f);
}

}  // namespace quorvex::module
