// The Python face of the analyzer (src/analysis): the `Analyzer` class, its
// stemmer (PyStemmer, created when first needed), a custom pattern (Python's
// `re`), and the way from Python texts to native ones and back: the texts are
// read as UTF-8 once each, analysed and counted by native workers with the
// interpreter released, and stemmed once per distinct token with it held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "analysis/analyzer.h"
#include "analysis/text_batch.h"
#include "core/counted_corpus.h"

namespace quorvex::module {

namespace py = pybind11;

class PyAnalyzer {
public:
    explicit PyAnalyzer(std::shared_ptr<const analysis::Analyzer> native) : native_(std::move(native)) {}

    // The constructor's keywords, checked: a stemmer language PyStemmer does
    // not know, a pattern `re` cannot compile or stopwords that are no
    // strings are refused here, not at the first call.
    static PyAnalyzer create(bool lower, const std::optional<std::string> &pattern, bool cjk_bigrams,
                             const py::object &stopwords, const std::optional<std::string> &stemmer,
                             std::uint64_t min_length, const std::optional<std::uint64_t> &max_length);
    static PyAnalyzer from_config(const py::dict &config);

    const std::shared_ptr<const analysis::Analyzer> &native() const { return native_; }
    const analysis::Options &options() const { return native_->options(); }

    py::dict config() const;
    std::string repr() const;

    // analyzer(texts, threads=...): every text's tokens.
    py::typing::List<py::typing::List<py::str>> call(const py::typing::Iterable<py::str> &texts, unsigned threads);
    // The same tokens as native strings, with no Python object per token
    // (the queries of search_text).
    std::vector<std::vector<std::string>> tokens(const py::handle &texts, unsigned threads);

    // Counts texts for a fit: one counted corpus, or, with `fields` > 0, one
    // per field of documents made of `fields` texts each.
    // `progress`: none shows a bar when stderr is a terminal and the work
    // lasts long enough.
    std::vector<CountedCorpus> count(const py::handle &texts, bool fielded, unsigned threads,
                                     std::optional<bool> progress);

private:
    struct Gathered;
    struct Analysed;

    Gathered gather(const py::handle &texts, bool fielded);
    // Steps 1 to 3 of src/analysis/text_batch.h: tokens, then terms.
    void analyse(Gathered &gathered, unsigned threads, Analysed &out, class ProgressBar *bar);
    // The term of every surface from `first` on, interned in `terms` in
    // surface order: its stem. Called with the interpreter held, and only
    // for an analyzer with a stemmer (the others' terms are their surfaces).
    void stem_surfaces(const Vocabulary &surfaces, std::size_t first, Vocabulary &terms,
                       std::vector<TermId> &term_of);
    py::object stemmer();
    py::object regex();

    std::shared_ptr<const analysis::Analyzer> native_;
    py::object stemmer_;
    py::object regex_;
    // Stems of earlier calls, up to cache_limit of them.
    std::unordered_map<std::string, std::string> stems_;
    static constexpr std::size_t cache_limit = 1 << 16;
};

// The setting of `threads`: 0 is every core.
unsigned worker_threads(unsigned threads);

void register_analyzer(py::module_ &m);

}  // namespace quorvex::module
