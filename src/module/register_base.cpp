/*
 * Binds Base to Python: fitting, scoring, ranking, files, pickling and shard statistics, with a
 * few underscore methods that let tests see internal state. The bindings hold almost no logic;
 * each converts its arguments, takes the object's lock through a helper such as reading,
 * reading_settings or changing, and calls the native method inside it. What differs between them
 * is mainly which helper they use: settings are read as they stand, tables with no removal
 * pending, and writes hold the lock alone.
 */
#include <pybind11/stl.h>

#include "core/base.h"
#include "module/ranking_hook.h"
#include "module/search.h"
#include "module/shard_statistics.h"
#include "module/register.h"
#include "persist/corpus_file.h"

namespace quorvex::module {

// Has to run before register_models: pybind11 refuses to create a class whose C++ base is not
// registered yet.
void register_base(py::module_ &m) {
    py::class_<Base> base(m, "Base", built_by_new<Base>());
    def_init(base);
    base.def("init", changing_method<Base>(&Base::init), py::arg("corpus"), "Initialize the corpus")
        .def("set_idf", changing_method<Base>(&Base::set_idf), "Calculate the IDF values")
        .def("get_scores", &get_scores, py::arg("queries"), "Get scores for queries")
        .def("get_topk", &get_topk, py::arg("queries"), py::arg("n") = 5, "Get top-k scores and indices")
        .def(
            "get_topk_docs",
            [](Base &self, const Corpus &queries, const std::vector<std::string> &docs, Count n) {
                // The ranking works on a corpus with memory of its own, not on the Python objects
                // the queries came from. The docs need no such step, since pybind11 has already
                // converted them to C++ strings.
                const Corpus owned = queries.owned();
                return released([&] { return self.get_topk_docs(owned, docs, n); });
            },
            py::arg("queries"), py::arg("docs"), py::arg("n") = 5, "Get top-k documents")
        // Corpus files do not touch the object; the lambdas only drop `self`.
        .def(
            "save_corpus",
            [](Base &, const std::string &filepath, const std::vector<std::string> &corpus) {
                persist::save_corpus(filepath, corpus);
            },
            py::arg("filepath"), py::arg("corpus"), "Save a corpus")
        .def(
            "load_corpus", [](Base &, const std::string &filepath) { return persist::load_corpus(filepath); },
            py::arg("filepath"), "Load a corpus")
        .def("set_tf", changing_method<Base>(&Base::set_tf), py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", changing_method<Base>(&Base::set_model), py::arg("corpus"), py::arg("k"), py::arg("b"),
             "Set a model");
    def_model_file(base, "Save a model", "Load a model");
    def_search(base);
    base.def("_get_topk", &ranked_with, py::arg("queries"), py::arg("n"), py::arg("strategy") = "automatic",
             py::kw_only(), py::arg("filter") = py::none(), py::arg("weights") = py::none(),
             "For tests: get_topk with a chosen strategy, saying which one answered");
    base.def_property_readonly(
        "_vocabulary_size", [](const Base &self) { return reading(self, [&] { return self.vocab.size(); }); },
        "For tests: the number of terms the object has interned, live or not");
    base.def_property_readonly(
        "_bound_scale",
        [](const Base &self) {
            // Without derived weights there is no scale to read, and the null test yields 1.0, the
            // same as after a fit.
            return reading(self, [&] { return self.tf.derived() ? self.tf.derived()->bound_scale : 1.0; });
        },
        "For tests: what the bounds kept beside derived weights are scaled by (1.0 after a fit, more after "
        "documents added in place)");
    base.def_property_readonly(
        "_removals_pending",
        [](const Base &self) {
            // Read as a setting on purpose: reading would settle the removal first, and the answer
            // would then be 0 each time. With three documents removed and still masked, this gives
            // 3.
            return reading_settings(self, [&] {
                return self.pending_removal ? self.pending_removal->removed.size() : std::size_t{0};
            });
        },
        "For tests: the removed documents that the tables still hold, masked (0 when none)");
    base.def(
        "_drop_mask",
        [](Base &self) {
            ExclusiveHold hold = hold_alone(self);
            // With nothing pending the call does nothing; the test also keeps the null pointer
            // from being followed.
            if (self.pending_removal) {
                self.pending_removal = self.pending_removal->unmasked();
            }
        },
        "For tests: a pending removal's tables dropped, as when its cut and its mask both failed for memory");
    // One read-write property for each entry of Base::members(). The table flag keeps its default
    // of true, so these are read with no removal pending, apart from doc_n, which def_member
    // answers from documents().
    std::apply([&](const auto &...member) { (def_member(base, member.name, member.member), ...); },
               Base::members());
    // A plain bool, refused in any other type as the constructor refuses it.
    base.def_property(
        "counts", [](const Base &self) { return reading_settings(self, [&] { return self.counts; }); },
        py::cpp_function([](Base &self, bool counts) { changing(self, [&] { self.counts = counts; }); },
                         py::is_method(base), py::arg("counts").noconvert()));
    // The analyzer of a model fitted from texts, kept with its index.
    base.def_property_readonly(
        "analyzer",
        [](const Base &self) -> py::object {
            // The shared pointer is copied under the lock and wrapped after it. The copy keeps the
            // analyzer alive even if another thread fits or loads the model in between.
            std::shared_ptr<const analysis::Analyzer> analyzer =
                reading_settings(self, [&] { return self.analyzer; });
            if (!analyzer) {
                return py::none();
            }
            return py::cast(PyAnalyzer(std::move(analyzer)));
        },
        "The Analyzer that made the fitted tokens from texts (fit_texts), or None");
    def_index_file(base);
    // Registered here once and inherited by the models: reduce asks the object for its type and
    // its __getstate__, so a BM25 pickles as a BM25 with its own tables.
    base.def("__reduce__", &reduce);
    // Sharding: a shard's statistics out, the collection's in. Both reach the
    // object's own class.
    base.def(
            "corpus_statistics",
            [](const Base &self) {
                return reading(self, [&] { return statistics_to_python(self.corpus_statistics()); });
            },
            "The fitted corpus's document count, and per field its total length and document frequencies")
        .def(
            "reweight",
            [](Base &self, const py::object &statistics) {
                // Parsed before the lock is taken, so statistics of the wrong shape raise while
                // the model is still untouched.
                const CorpusStatistics collection = statistics_from_python(statistics);
                changing(self, [&] { self.reweight(collection); });
            },
            py::arg("statistics"),
            "Weight this shard again with the statistics of the whole collection (the shards' summed)");
}

}  // namespace quorvex::module
