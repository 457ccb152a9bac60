// The corpus index that every weighting model shares, and its queries.
//
// `Base` holds the statistics of one tokenised corpus (document count, lengths,
// per-document term counts, document frequencies) and two term tables that the
// models fill: `idf` and `tf`, one weight column per term. A query scores a
// document as the sum over its tokens of idf[t] × tf[t][i]; ranking orders the
// documents by that score. Nothing here knows about Python, and nothing here
// knows the models: they derive from Base and fill its tables.
//
// Every table is keyed by term ids of the object's own vocabulary, and the
// weight vectors are columns (a common value plus the documents that differ), so
// storage grows with the postings of the corpus, not with terms × documents.
//
// A query goes: plan (core/query/plan) → rank (core/query/rank), which runs
// MaxScore (core/query/maxscore) or the exhaustive pass (core/query/exhaustive),
// both selecting with core/query/topk. src/README.md follows one call through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/checks.h"
#include "core/column.h"
#include "core/corpus.h"
#include "core/freq_table.h"
#include "core/key_table.h"
#include "core/query/topk.h"
#include "core/term_table.h"
#include "core/vocabulary.h"
#include "core/weight_table.h"

namespace quorvex {

namespace analysis {
class Analyzer;
}

using ScoreVector = std::vector<double>;  // one score per document

// One score vector per query.
struct ScoreLists {
    std::vector<ScoreVector> lists;
};

// Scores and document indices of the best documents, one list of each per query.
using TopKResult = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<Count>>>;

class Ranker;
enum class Strategy;
struct RankReport;

// What a shard of a collection contributes to the collection's statistics:
// its documents, and per field (one for every model but BM25F) the total
// length and each term's document frequency. Summed over the shards, they
// are the statistics of the whole collection.
struct FieldStatistics {
    Count length = 0;
    std::vector<std::pair<std::string, Count>> df;
};
struct CorpusStatistics {
    Count documents = 0;
    std::vector<FieldStatistics> fields;
};

class Base {
public:
    Base();
    virtual ~Base();
    // Moves take every table whole and cannot fail: a change builds its new
    // state aside and then moves it in.
    Base(Base &&) noexcept;
    Base &operator=(Base &&) noexcept;

    // The two fitting operations that a model with Base's parameters
    // overrides; empty here. Models with other parameters declare their own
    // set_tf and set_model, which hide these on purpose: in Python each class
    // shows its own signature, and the two-argument forms stay Base's empty
    // ones. GCC reports that hiding at these declarations, so the warning is
    // silenced here and nowhere else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
    virtual void set_tf(double k, double b);
    virtual void set_model(const Corpus &corpus, double k, double b);
#pragma GCC diagnostic pop
    // The keys and members of the class's model file; none for Base, which
    // writes and reads no file.
    virtual KeyTable key_table();
    // The class's name, as index files and pickles record it.
    virtual const char *name() const { return "Base"; }

    // The statistics of the fitted corpus, for summing over shards.
    virtual CorpusStatistics corpus_statistics() const;
    // Weights the fitted shard again as part of a whole collection with the
    // given statistics (the sum of every shard's): idf from the collection's
    // document count and frequencies, weights with its mean length, a column
    // for every term of the collection. doc_n stays the shard's own. Every
    // document then scores exactly as in one model of the whole collection.
    virtual void reweight(const CorpusStatistics &collection);

    // Counts the corpus: doc_n, dl, avgdl, freq and df describe it alone
    // afterwards. A counted corpus (core/counted_corpus.h) gives the same
    // tables as its tokens would.
    void init(const Corpus &corpus);
    // idf[t] = ln(doc_n + 1) - ln(df[t] + 0.5) for every term of df.
    void set_idf();

    ScoreLists get_scores(const Corpus &queries);
    TopKResult get_topk(const Corpus &queries, Count n);
    std::vector<std::vector<std::string>> get_topk_docs(const Corpus &queries,
                                                        const std::vector<std::string> &docs, Count n);

    // The best n documents of every query, best first: get_topk's answer with
    // a chosen strategy, and, when `reports` is given, which one answered.
    std::vector<std::vector<Scored>> rank_queries(const Corpus &queries, Count n, Strategy strategy,
                                                  std::vector<RankReport> *reports);

    // The first steps of every fit that uses the idf above: empty the fitted
    // tables, count the corpus, compute idf.
    void fit_corpus(const Corpus &corpus);

    // What the weighting pass reads as a term's frequency c in a document:
    // false, its presence (1.0 when the document holds the term); true, its
    // count there. Read by every set_tf, so by every fit. A setting, not a
    // fitted table: no fit, refit or model file changes it.
    bool counts = false;

    Count doc_n = 0;
    double avgdl = 0.0;
    Array<Count> dl;
    TermValues df;
    TermValues idf;
    WeightTable tf;
    FreqTable freq;
    // The terms of every table above.
    Vocabulary vocab;

    // The members above that are the model's tables, declared once, in the
    // order of the model files' keys: the properties, model files and index
    // files take them from here.
    static auto members() {
        return std::make_tuple(member("dl", &Base::dl), member("avgdl", &Base::avgdl),
                               member("doc_n", &Base::doc_n), member("freq", &Base::freq), member("df", &Base::df),
                               member("tf", &Base::tf), member("idf", &Base::idf));
    }
    // The analyzer that made the fitted corpus's tokens from texts, so that
    // queries can be analysed alike; none for a model fitted on tokens (every
    // fit starts from a fresh object, so a fit on tokens drops it).
    std::shared_ptr<const analysis::Analyzer> analyzer;

protected:
    // Empties every table a refit replaces, so that fitting a second corpus gives
    // exactly the tables of a fresh object fitted on it.
    void clear_fit();
    // Installs the counts of a corpus of `lengths.size()` documents.
    void install_counts(FreqTable table, std::vector<Count> lengths, Count total);
    void init_counted(const CountedCorpus &counted);
    // The document indices of get_topk's answer, for get_topk_docs.
    std::vector<std::vector<Count>> ranked_indices(const Corpus &queries, Count n);

private:
    // Ranking's working space and per-term data, kept between calls; dropped
    // after any failure.
    std::unique_ptr<Ranker> ranker_;
};

// The key rows that every model of the BM25 family shares after its
// parameters: dl, avgdl, doc_n, freq, df, tf, idf.
KeyTable with_corpus_rows(KeyTable rows, Base &model);

// idf[t] = ln(doc_n + 1) − ln(frequencies[t] + 0.5) for every term of
// `frequencies`; other entries of idf are left alone.
void fill_idf(TermValues &idf, const TermValues &frequencies, Count doc_n);

// The caller's documents at the ranked indices, best first, one list per query.
template <class Doc>
std::vector<std::vector<Doc>> select_docs(const std::vector<std::vector<Count>> &rankings,
                                          const std::vector<Doc> &docs) {
    for (const auto &ranking : rankings) {
        check_docs(docs.size(), ranking);
    }
    std::vector<std::vector<Doc>> result;
    result.reserve(rankings.size());
    for (const auto &ranking : rankings) {
        std::vector<Doc> kept;
        kept.reserve(ranking.size());
        for (Count index : ranking) {
            kept.push_back(docs[index]);
        }
        result.push_back(std::move(kept));
    }
    return result;
}

}  // namespace quorvex
