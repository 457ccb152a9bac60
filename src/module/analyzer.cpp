/*
 * Turns Python texts into tokens or term counts and exposes this to Python as the class Analyzer.
 * A call gathers the str objects into a batch of UTF-8 texts, has worker threads split them into
 * distinct surfaces, maps each surface to a term (its stem, if a stemmer is set), and then reads
 * the tokens or counts through that map. The interpreter is released while the workers run, and
 * the calling thread takes it back to stem, to draw progress and to notice Ctrl-C. The compiled
 * pattern, the stemmer and a cache of stems stay with the analyzer from call to call. The gathered
 * texts must outlive the analysis, which works on views of their bytes.
 */
#include "module/analyzer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include <pybind11/stl.h>

#include "core/base.h"

namespace quorvex::module {

namespace {

// ---------------------------------------------------------------------------
// Text between Python and UTF-8.

// Appends the UTF-8 bytes of a str, a lone surrogate as three bytes (as the
// "surrogatepass" error handler writes it): no str is refused, and a
// surrogate, which is no token character, only separates tokens.
void append_str(PyObject *s, std::string &out) {
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // An estimate that avoids most regrowth: a character of a one-byte str needs at most two bytes
    // ("é" becomes C3 A9), others usually three. One beyond U+FFFF takes four, for which the
    // string grows by itself.
    out.reserve(out.size() + static_cast<std::size_t>(n) * (kind == PyUnicode_1BYTE_KIND ? 2 : 3));
    for (Py_ssize_t i = 0; i < n; ++i) {
        analysis::append_utf8(out, PyUnicode_READ(kind, data, i));
    }
}

// The UTF-8 bytes of a str: in place for an ASCII one (its characters are
// its bytes), else encoded into `owned`. The caller keeps `s` alive.
std::string_view utf8_of(PyObject *s, std::deque<std::string> &owned) {
    if (PyUnicode_IS_ASCII(s)) {
        return {static_cast<const char *>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
    }
    owned.emplace_back();
    append_str(s, owned.back());
    return owned.back();
}

// The inverse of append_str: the same error handler lets the three-byte form of a lone surrogate
// through, so text that append_str wrote decodes again. The decoder returns a new reference, which
// the result takes over without counting it twice.
py::str to_str(std::string_view bytes) {
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

std::string type_name(const py::handle &o) { return Py_TYPE(o.ptr())->tp_name; }

// ---------------------------------------------------------------------------

const char *stopword_set_name(analysis::StopwordSet set) {
    // Null stands for both "no stopwords" and a custom list; config() handles the custom list
    // before it asks here, so there null can be written as None.
    return set == analysis::StopwordSet::english ? "english" : nullptr;
}

py::object import_stemmer_module() {
    try {
        return py::module_::import("Stemmer");
    } catch (py::error_already_set &e) {
        // Only a failed import gets the message with the install hint. Any other exception raised
        // while the module loads, such as a KeyboardInterrupt, goes on unchanged.
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        throw py::import_error(
            "An Analyzer with a stemmer needs PyStemmer, which is not installed: pip install PyStemmer");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Progress: drawn by the calling thread while the workers run, with the
// interpreter taken only for the drawing.

class ProgressBar {
public:
    // `setting`: none (shown when stderr is a terminal and the work lasts
    // more than a second), true (shown) or false.
    ProgressBar(std::optional<bool> setting, std::uint64_t total) : total_(total), start_(clock::now()) {
        if (!setting) {
            enabled_ = stderr_is_terminal();
            delay_ = 1.0;
        } else {
            enabled_ = *setting;
            delay_ = 0.0;
        }
        // With no texts the bar stays off even when asked for, so show() returns at once and never
        // has to divide by a total of zero.
        enabled_ = enabled_ && total_ > 0;
    }
    ProgressBar(const ProgressBar &) = delete;
    ~ProgressBar() {
        // A destructor that lets an exception out ends the program, and writing to a Python stream
        // can raise. This runs when count() is left by an exception too, and needs the interpreter
        // held.
        try {
            close();
        } catch (...) {
        }
    }

    // A new stage of the work, counted from 0 to the total again.
    void stage(const char *description) {
        // Stored even when nothing is drawn yet: a bar that starts late, in the second stage,
        // takes its label from here.
        description_ = description;
        shown_ = 0;
        if (!bar_.is_none()) {
            bar_.attr("reset")(py::arg("total") = total_);
            bar_.attr("set_description")(description_);
        } else if (plain_) {
            // The plain line is redrawn in place with a carriage return, so a new line keeps the
            // finished stage on screen. Setting the last draw to -1 makes the next show() draw
            // without waiting for the tenth of a second.
            stream().attr("write")("\n");
            last_draw_ = -1.0;
        }
    }

    // Called with the interpreter held.
    void show(std::uint64_t done) {
        if (!enabled_) {
            return;
        }
        const double elapsed = seconds();
        if (bar_.is_none() && !plain_) {
            // The delay only holds back the start. Work that ends before it has passed draws
            // nothing, and once a bar or the plain line exists this test is no longer reached.
            if (elapsed < delay_) {
                return;
            }
            start_bar();
        }
        done = std::min(done, total_);
        if (!bar_.is_none()) {
            if (done > shown_) {
                // tqdm wants the increase, not the position: with 40 shown and 100 done, it is
                // told 60.
                bar_.attr("update")(done - shown_);
                shown_ = done;
            }
        } else if (elapsed - last_draw_ >= 0.1 || done == total_) {
            // Rounded down, so 100% appears only when the work is complete: 999 of 1000 texts
            // gives 99. The final count is drawn however recent the last draw was, or the line
            // could stop short of the total.
            const std::uint64_t percent = total_ == 0 ? 100 : done * 100 / total_;
            stream().attr("write")("\r" + description_ + ": " + std::to_string(done) + "/" + std::to_string(total_) +
                                   " texts (" + std::to_string(percent) + "%)");
            stream().attr("flush")();
            last_draw_ = elapsed;
            shown_ = done;
        }
    }

    void close() {
        if (!bar_.is_none()) {
            // The member is cleared before the Python call, so if close() raises, the destructor
            // does not call it a second time. A repeated close() finds neither a bar nor a plain
            // line and does nothing, which is the usual case after count() has closed the bar
            // itself.
            py::object bar = bar_;
            bar_ = py::none();
            bar.attr("close")();
        } else if (plain_) {
            plain_ = false;
            stream().attr("write")("\n");
            stream().attr("flush")();
        }
    }

private:
    using clock = std::chrono::steady_clock;

    static py::object stream() { return py::module_::import("sys").attr("stderr"); }
    static bool stderr_is_terminal() {
        // A Python error while asking counts as "no terminal", so a replaced or odd stderr turns
        // the automatic bar off instead of failing the analysis.
        try {
            py::object err = stream();
            return !err.is_none() && py::hasattr(err, "isatty") && err.attr("isatty")().cast<bool>();
        } catch (py::error_already_set &) {
            return false;
        }
    }
    double seconds() const { return std::chrono::duration<double>(clock::now() - start_).count(); }

    void start_bar() {
        // Leaves either bar_ or plain_ set, which is how show(), stage() and close() know what
        // they are drawing on. A missing tqdm leads to the plain line; other errors are passed on.
        try {
            py::object tqdm = py::module_::import("tqdm").attr("tqdm");
            bar_ = tqdm(py::arg("total") = total_, py::arg("desc") = description_, py::arg("unit") = " texts",
                        py::arg("file") = stream());
            return;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) {
                throw;
            }
        }
        plain_ = true;
        last_draw_ = -1.0;
    }

    bool enabled_ = false;
    double delay_ = 0.0;
    std::uint64_t total_;
    clock::time_point start_;
    std::string description_;
    py::object bar_ = py::none();
    bool plain_ = false;
    // In seconds since start_, like the value of seconds(). The value -1 lies far enough back that
    // the next show() draws at once.
    double last_draw_ = -1.0;
    // What the display last reported in this stage. The increments for tqdm are taken against it,
    // so it must go back to 0 whenever the bar is reset.
    std::uint64_t shown_ = 0;
};

namespace {

// What the calling thread does every tenth of a second while workers run:
// draws the progress, and lets Ctrl-C stop the work (its KeyboardInterrupt
// is raised once every worker has stopped).
std::function<void()> poll_with(ProgressBar *bar, const std::atomic<std::uint64_t> *done) {
    // Both pointers are captured as they are, so the bar and the counter must outlive the returned
    // function. It takes the interpreter itself because it is called from code that has released
    // it.
    return [bar, done] {
        py::gil_scoped_acquire acquire;
        if (bar != nullptr) {
            bar->show(done->load());
        }
        // Python only notes a signal when it arrives; its handler runs here, and a raised
        // KeyboardInterrupt is carried on as a C++ exception. On a thread other than Python's main
        // one the call does nothing and returns 0.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
}

}  // namespace

unsigned worker_threads(unsigned threads) {
    if (threads == 0) {
        // The library may report 0 when it cannot tell the number of hardware threads, hence the
        // lower bound of one.
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    return threads;
}

// ---------------------------------------------------------------------------

struct PyAnalyzer::Gathered {
    analysis::TextBatch batch;
    // The boundaries of the runs of texts that belong together, one per field, with the end as
    // last entry: two fields of three documents give 0, 3, 6, and a plain corpus of n texts gives
    // 0, n.
    std::vector<std::size_t> segments;
    py::list keep;  // the str objects whose bytes the batch views
    // Holds the bytes that cannot be viewed inside a str. A deque leaves its elements where they
    // are when it grows; in a vector, growth would move short strings and leave the views of them
    // dangling.
    std::deque<std::string> owned;
};

// The result of analyse(). Tokens are recorded as surface ids, so a reader goes from a token to
// its surface, through term_of to a term id, and from there to the text in terms.
struct PyAnalyzer::Analysed {
    std::unique_ptr<analysis::TextAnalysis> analysis;
    std::shared_ptr<Vocabulary> terms;
    // Indexed by surface id. Several surfaces may share a term: if surfaces 0 and 2 have the same
    // stem, term_of[0] and term_of[2] are equal. Without a stemmer each entry is its own index.
    std::vector<TermId> term_of;
};

PyAnalyzer::Gathered PyAnalyzer::gather(const py::handle &texts, bool fielded) {
    Gathered g;
    // A str is itself iterable, so without this test it would pass as a list of one-character
    // texts.
    if (PyUnicode_Check(texts.ptr())) {
        throw py::type_error("texts must be a list of str, not a str");
    }
    // A list of our own: the caller's list may change while the workers read
    // the texts it held.
    py::list items;
    try {
        items = py::list(py::reinterpret_borrow<py::object>(texts));
    } catch (py::error_already_set &e) {
        // Only the TypeError of something that cannot be iterated is reworded. What else an
        // iterator raises while it is read reaches the caller unchanged.
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
        throw py::type_error("texts must be a list of str, not " + type_name(texts));
    }
    const std::size_t n = items.size();
    // Field-major, as BM25F's set_model takes its corpus: field 0 of every
    // document, then field 1, ...
    std::vector<py::list> fields;
    std::size_t field_n = 1;
    if (fielded) {
        for (std::size_t i = 0; i < n; ++i) {
            py::handle doc = items[i];
            if (PyUnicode_Check(doc.ptr())) {
                throw py::type_error("each document of a BM25F corpus must be a list of field texts, not a str");
            }
            py::list doc_fields;
            try {
                doc_fields = py::list(py::reinterpret_borrow<py::object>(doc));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_TypeError)) {
                    throw;
                }
                throw py::type_error("document " + std::to_string(i) + " is no list of field texts but a " +
                                     type_name(doc));
            }
            // Document 0 sets the number of fields and the others must match it, since the loops
            // below index fields[i][f] for each f below that number.
            if (i == 0) {
                field_n = doc_fields.size();
            } else if (doc_fields.size() != field_n) {
                throw py::value_error("Document " + std::to_string(i) + " has " + std::to_string(doc_fields.size()) +
                                      " fields, document 0 has " + std::to_string(field_n));
            }
            fields.push_back(std::move(doc_fields));
        }
        if (n == 0) {
            // An empty fielded corpus has no document to tell the number of fields, so it gets
            // none, and segments ends up as the single entry 0.
            field_n = 0;
        }
    }
    py::list flat;
    g.segments.push_back(0);
    if (fielded) {
        for (std::size_t f = 0; f < field_n; ++f) {
            for (std::size_t i = 0; i < n; ++i) {
                // Field f of document i lands at f * n + i: with three documents, field 1 of
                // document 0 is text 3. Messages about a text of the wrong type use this flat
                // index.
                flat.append(fields[i][f]);
            }
            g.segments.push_back(flat.size());
        }
    } else {
        flat = items;
        g.segments.push_back(n);
    }
    // The whole list is checked before a single text is read, because the PyUnicode macros used
    // later do not check the type of what they are given.
    for (std::size_t i = 0; i < flat.size(); ++i) {
        PyObject *text = flat[i].ptr();
        if (!PyUnicode_Check(text)) {
            throw py::type_error("texts must be str; text " + std::to_string(i) + " is a " +
                                 type_name(flat[i]));
        }
    }
    g.keep = flat;
    const std::size_t total = flat.size();
    if (!options().pattern) {
        g.batch.texts.reserve(total);
        for (std::size_t i = 0; i < total; ++i) {
            g.batch.texts.push_back(utf8_of(flat[i].ptr(), g.owned));
        }
        return g;
    }
    // A custom pattern: Python's re finds the tokens, here with the
    // interpreter held, one match object per token.
    g.batch.pre_split = true;
    py::object finditer = regex().attr("finditer");
    for (std::size_t i = 0; i < total; ++i) {
        for (py::handle match : finditer(flat[i])) {
            py::object token = match.attr("group")(0);
            // A pattern that can match nothing, such as \w*, yields empty matches between the
            // words; they are no tokens.
            if (PyUnicode_GET_LENGTH(token.ptr()) > 0) {
                g.owned.emplace_back();
                append_str(token.ptr(), g.owned.back());
                g.batch.tokens.push_back(g.owned.back());
            }
        }
        // Records where this text's tokens end. Texts with two, no and one token push 2, 2 and 3,
        // so a text without tokens still has its entry and later texts keep their index.
        g.batch.token_starts.push_back(g.batch.tokens.size());
    }
    return g;
}

py::object PyAnalyzer::regex() {
    // Compiled on first use and kept. The pattern is dereferenced without a test, so call this
    // only when the options hold one, as gather() and create() do.
    if (regex_.is_none() || !regex_) {
        regex_ = py::module_::import("re").attr("compile")(*options().pattern);
    }
    return regex_;
}

py::object PyAnalyzer::stemmer() {
    if (!stemmer_) {
        py::object module = import_stemmer_module();
        const std::string &language = options().stemmer;
        py::list known = module.attr("algorithms")();
        // Checked against PyStemmer's own list so that the message can name the languages it has.
        // Since create() calls this, an unknown language fails at construction.
        if (!known.contains(py::str(language))) {
            throw py::value_error("PyStemmer has no stemmer for '" + language + "'; it has " +
                                  py::str(known).cast<std::string>());
        }
        // Without PyStemmer's own cache: each word reaches it once anyway
        // (distinct words only, and those of earlier calls from stems_), and
        // its cache would cost more than the stemming.
        stemmer_ = module.attr("Stemmer")(language, 0);
    }
    return stemmer_;
}

void PyAnalyzer::stem_surfaces(const Vocabulary &surfaces, std::size_t first, Vocabulary &terms,
                               std::vector<TermId> &term_of) {
    // Handles the surfaces from `first` on and keeps the earlier entries of term_of, so successive
    // runs must follow on from one another. The local stems are indexed from `first`: with first =
    // 3 and n = 5, surfaces 3 and 4 use stems[0] and stems[1]. The interpreter must be held.
    const std::size_t n = surfaces.size();
    term_of.resize(n);
    // The stems known from earlier calls first; the others in one call of
    // the stemmer. The cache is read and written between calls into Python
    // only, so no other thread can change it under a look-up.
    std::vector<std::string> stems(n - first);
    std::vector<TermId> missing;
    for (TermId s = first; s < n; ++s) {
        const auto it = stems_.find(std::string(surfaces.term(s)));
        if (it != stems_.end()) {
            stems[s - first] = it->second;
        } else {
            missing.push_back(s);
        }
    }
    if (!missing.empty()) {
        py::object stem_words = stemmer().attr("stemWords");
        py::list words(missing.size());
        for (std::size_t i = 0; i < missing.size(); ++i) {
            words[i] = to_str(surfaces.term(missing[i]));
        }
        py::list stemmed = stem_words(words);
        // Stems are matched to surfaces by position alone, so a list of another length would give
        // words the stems of others.
        if (stemmed.size() != missing.size()) {
            throw std::runtime_error("The stemmer returned " + std::to_string(stemmed.size()) + " words for " +
                                     std::to_string(missing.size()));
        }
        for (std::size_t i = 0; i < missing.size(); ++i) {
            py::handle word = stemmed[i];
            if (!PyUnicode_Check(word.ptr())) {
                throw py::type_error("The stemmer returned a " + type_name(word) + ", not a str");
            }
            // Appending amounts to assigning here: a surface is in `missing` only if its entry was
            // not filled from the cache, so the string is still empty.
            append_str(word.ptr(), stems[missing[i] - first]);
        }
        for (TermId s : missing) {
            // A full cache takes no new words and drops no old ones; words left out are simply
            // stemmed again in a later call. If another thread stored the same word while the
            // stemmer ran, emplace keeps that entry.
            if (stems_.size() >= cache_limit) {
                break;
            }
            stems_.emplace(std::string(surfaces.term(s)), stems[s - first]);
        }
    }
    // Interned in surface order: the stems too come in order of first occurrence.
    for (TermId s = first; s < n; ++s) {
        term_of[s] = terms.intern(stems[s - first]);
    }
}

void PyAnalyzer::analyse(Gathered &gathered, unsigned threads, Analysed &out, ProgressBar *bar) {
    out.analysis = std::make_unique<analysis::TextAnalysis>(*native_, gathered.batch, gathered.segments,
                                                            worker_threads(threads));
    analysis::Progress progress;
    if (bar != nullptr) {
        bar->stage("Analysing");
    }
    out.terms = std::make_shared<Vocabulary>();
    const bool stemming = !options().stemmer.empty();
    if (stemming) {
        stemmer();  // imported before the interpreter is let go
    }
    {
        // Released for the workers and taken back at the end of the block, also when an exception
        // leaves it. Code in between that touches Python objects has to acquire it first, as the
        // poll function and the stemming step do.
        py::gil_scoped_release release;
        // The stems of each run of surfaces as soon as it is merged: the
        // stemmer runs while the workers analyse later parts.
        out.analysis->analyse(progress, poll_with(bar, &progress.analysed), [&](std::size_t first) {
            if (stemming) {
                py::gil_scoped_acquire acquire;
                stem_surfaces(out.analysis->surfaces(), first, *out.terms, out.term_of);
            }
        });
    }
    if (bar != nullptr) {
        // The poll function draws only at intervals, so the last texts may have finished after its
        // last call; this brings the display up to the full count.
        bar->show(progress.analysed.load());
    }
    if (!stemming) {
        const Vocabulary &surfaces = out.analysis->surfaces();
        *out.terms = surfaces;
        // Without a stemmer the terms are a copy of the surfaces and the map is the identity, so
        // that readers can go through term_of in both cases.
        out.term_of.resize(surfaces.size());
        for (TermId s = 0; s < surfaces.size(); ++s) {
            out.term_of[s] = s;
        }
    }
}

py::typing::List<py::typing::List<py::str>> PyAnalyzer::call(const py::typing::Iterable<py::str> &texts,
                                                             unsigned threads) {
    // Declared before `analysed` and so destroyed after it, which keeps the viewed bytes alive as
    // long as the analysis.
    Gathered gathered = gather(texts, false);
    Analysed analysed;
    analyse(gathered, threads, analysed, nullptr);
    // One str per distinct term, shared by every list that holds it.
    const Vocabulary &terms = *analysed.terms;
    std::vector<py::str> strings;
    strings.reserve(terms.size());
    for (TermId t = 0; t < terms.size(); ++t) {
        strings.push_back(to_str(terms.term(t)));
    }
    const std::size_t n = gathered.batch.size();
    py::list result(n);
    // A new list of size n has empty slots that must not reach Python, so each gets a list first.
    // A text without tokens keeps its empty one.
    for (std::size_t i = 0; i < n; ++i) {
        result[i] = py::list();
    }
    PyObject *current = nullptr;
    // No text has index n, so the first token always looks up its list. After that the look-up is
    // repeated only when the text changes. The pointer is borrowed; `result` keeps the list alive.
    std::size_t current_text = n;
    analysed.analysis->for_each_token([&](std::size_t text, TermId surface) {
        if (text != current_text) {
            current_text = text;
            current = PyList_GET_ITEM(result.ptr(), static_cast<Py_ssize_t>(text));
        }
        if (PyList_Append(current, strings[analysed.term_of[surface]].ptr()) != 0) {
            throw py::error_already_set();
        }
    });
    return py::reinterpret_borrow<py::typing::List<py::typing::List<py::str>>>(result);
}

std::vector<std::vector<std::string>> PyAnalyzer::tokens(const py::handle &texts, unsigned threads) {
    Gathered gathered = gather(texts, false);
    Analysed analysed;
    analyse(gathered, threads, analysed, nullptr);
    const Vocabulary &terms = *analysed.terms;
    std::vector<std::vector<std::string>> result(gathered.batch.size());
    analysed.analysis->for_each_token([&](std::size_t text, TermId surface) {
        // Copies the bytes, so the returned strings depend neither on the vocabulary nor on Python
        // objects.
        result[text].emplace_back(terms.term(analysed.term_of[surface]));
    });
    return result;
}

std::vector<CountedCorpus> PyAnalyzer::count(const py::handle &texts, bool fielded, unsigned threads,
                                             std::optional<bool> progress) {
    Gathered gathered = gather(texts, fielded);
    // The total counts texts, not documents: three documents of two fields make six. Each of the
    // two stages runs through that total once.
    ProgressBar bar(progress, gathered.batch.size());
    Analysed analysed;
    analyse(gathered, threads, analysed, &bar);
    bar.stage("Counting");
    // A counter of its own, starting at 0, to go with the bar that stage() has just reset.
    analysis::Progress counting;
    std::vector<CountedCorpus> counted;
    {
        py::gil_scoped_release release;
        counted = analysed.analysis->count(analysed.terms, analysed.term_of, counting,
                                           poll_with(&bar, &counting.counted));
    }
    bar.show(counting.counted.load());
    bar.close();
    return counted;
}

// ---------------------------------------------------------------------------

PyAnalyzer PyAnalyzer::create(bool lower, const std::optional<std::string> &pattern, bool cjk_bigrams,
                              const py::object &stopwords, const std::optional<std::string> &stemmer,
                              std::uint64_t min_length, const std::optional<std::uint64_t> &max_length) {
    analysis::Options options;
    options.lower = lower;
    options.cjk_bigrams = cjk_bigrams;
    options.min_length = min_length;
    options.max_length = max_length ? *max_length : analysis::Options::no_limit;
    // The largest 64-bit value is kept to mean "no limit". Accepted as a number, it would come
    // back from config() as None.
    if (max_length && *max_length == analysis::Options::no_limit) {
        throw py::value_error("max_length must be below 2**64 - 1; None sets no limit");
    }
    // Equal limits are allowed and keep tokens of exactly that length; a minimum of 5 with a
    // maximum of 3 could keep nothing.
    if (max_length && *max_length < min_length) {
        throw py::value_error("min_length " + std::to_string(min_length) + " is above max_length " +
                              std::to_string(*max_length) + ": the analyzer would keep no token");
    }
    if (stopwords.is_none()) {
        options.stopword_set = analysis::StopwordSet::none;
    } else if (PyUnicode_Check(stopwords.ptr())) {
        // A str is tested for before the general iterable, or a word such as "the" would be taken
        // as the stopwords "t", "h" and "e".
        if (stopwords.cast<std::string>() != "english") {
            throw py::value_error("stopwords must be None, 'english' or an iterable of str, not '" +
                                  stopwords.cast<std::string>() + "'");
        }
        options.stopword_set = analysis::StopwordSet::english;
    } else {
        if (!py::isinstance<py::iterable>(stopwords)) {
            throw py::type_error("stopwords must be None, 'english' or an iterable of str, not " +
                                 type_name(stopwords));
        }
        options.stopword_set = analysis::StopwordSet::custom;
        for (py::handle word : stopwords) {
            if (!PyUnicode_Check(word.ptr())) {
                throw py::type_error("stopwords must be str, not " + type_name(word));
            }
            std::string bytes;
            append_str(word.ptr(), bytes);
            options.stopwords.push_back(std::move(bytes));
        }
        // Gives the words one fixed form: ["b", "a", "a"] and ["a", "b"] both become ["a", "b"],
        // so order and repeats in the argument leave no trace in the options.
        std::sort(options.stopwords.begin(), options.stopwords.end());
        options.stopwords.erase(std::unique(options.stopwords.begin(), options.stopwords.end()),
                                options.stopwords.end());
    }
    if (stemmer) {
        if (stemmer->empty()) {
            // In the options an empty name means "no stemmer", so the caller's empty string is
            // refused rather than silently turning stemming off.
            throw py::value_error("stemmer must be None or a language name, not ''");
        }
        options.stemmer = *stemmer;
    }
    if (pattern) {
        options.pattern = *pattern;
    }
    PyAnalyzer analyzer(std::make_shared<const analysis::Analyzer>(std::move(options)));
    // Refused now rather than at the first call.
    if (pattern) {
        analyzer.regex();
    }
    if (stemmer) {
        analyzer.stemmer();
    }
    return analyzer;
}

py::dict PyAnalyzer::config() const {
    const analysis::Options &o = options();
    py::dict config;
    // The keys must stay the keyword names of the constructor, since from_config() passes the dict
    // back as arguments and repr() prints it as such. Custom stopwords come back sorted and
    // without repeats, and an empty custom list stays a list rather than becoming None.
    config["lower"] = o.lower;
    config["pattern"] = o.pattern ? py::object(to_str(*o.pattern)) : py::none();
    config["cjk_bigrams"] = o.cjk_bigrams;
    if (o.stopword_set == analysis::StopwordSet::custom) {
        py::list words;
        for (const std::string &w : o.stopwords) {
            words.append(to_str(w));
        }
        config["stopwords"] = words;
    } else if (const char *name = stopword_set_name(o.stopword_set)) {
        config["stopwords"] = name;
    } else {
        config["stopwords"] = py::none();
    }
    config["stemmer"] = o.stemmer.empty() ? py::object(py::none()) : py::object(to_str(o.stemmer));
    config["min_length"] = o.min_length;
    config["max_length"] = o.max_length == analysis::Options::no_limit ? py::object(py::none())
                                                                         : py::object(py::int_(o.max_length));
    return config;
}

PyAnalyzer PyAnalyzer::from_config(const py::dict &config) {
    // Goes through the Python constructor, so a restored analyzer passes the same checks as a new
    // one: a key that is absent takes its default, and restoring one with a stemmer needs
    // PyStemmer installed.
    return py::module_::import("quorvex").attr("Analyzer")(**config).cast<PyAnalyzer>();
}

std::string PyAnalyzer::repr() const {
    std::string out = "quorvex.Analyzer(";
    bool first = true;
    for (auto item : config()) {
        out += (first ? "" : ", ") + item.first.cast<std::string>() + "=" + py::repr(item.second).cast<std::string>();
        first = false;
    }
    return out + ")";
}

// ---------------------------------------------------------------------------

void register_analyzer(py::module_ &m) {
    py::class_<PyAnalyzer> cls(m, "Analyzer",
                               "Text to tokens: runs of letters and digits, CJK bigrams, lower case, length "
                               "limits, stopwords and a stemmer");
    // With noconvert the two flags accept real booleans but not values that are merely truthy, so
    // lower=1 or lower="no" raises a TypeError instead of being read as true.
    cls.def(py::init(&PyAnalyzer::create), py::kw_only(), py::arg("lower").noconvert() = true,
            py::arg("pattern") = py::none(), py::arg("cjk_bigrams").noconvert() = true,
            py::arg("stopwords") = "english", py::arg("stemmer") = "english", py::arg("min_length") = 1,
            py::arg("max_length") = py::none())
        .def("__call__", &PyAnalyzer::call, py::arg("texts"), py::kw_only(), py::arg("threads") = 1,
             "The tokens of every text")
        .def_property_readonly("config", &PyAnalyzer::config,
                               "The options as a plain dict: Analyzer(**config) builds the same analyzer")
        .def("__repr__", &PyAnalyzer::repr)
        .def(
            "__eq__",
            [](const PyAnalyzer &self, const py::object &other) -> py::object {
                if (!py::isinstance<PyAnalyzer>(other)) {
                    // NotImplemented lets Python ask the other operand and then fall back to
                    // identity, so comparing with an unrelated object gives False rather than an
                    // error.
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(self.options() == other.cast<const PyAnalyzer &>().options());
            },
            py::is_operator())
        .def("__hash__", [](const PyAnalyzer &self) { return py::hash(py::bytes(self.options().serialize())); })
        .def(py::pickle([](const PyAnalyzer &self) { return self.config(); },
                        [](const py::dict &config) { return PyAnalyzer::from_config(config); }));
    // The list stopwords="english" drops, for reading or for extending:
    // Analyzer(stopwords=[*Analyzer.english_stopwords, "fig"]).
    py::list english;
    for (const std::string &word : analysis::english_stopwords()) {
        english.append(to_str(word));
    }
    // A tuple, because the attribute is shared by all users of the class and a list could be
    // changed in place.
    cls.attr("english_stopwords") = py::tuple(english);
}

}  // namespace quorvex::module
