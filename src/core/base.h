// The corpus index that every weighting model shares, and the ranking machinery.
//
// `Base` holds the statistics of one tokenised corpus (document count, lengths,
// per-document term counts, document frequencies) and two term tables that the
// models fill: `idf` and `tf`, one weight vector per term. A query scores a
// document as the sum over its tokens of idf[t] * tf[t][i]; ranking orders the
// documents by that score. Nothing here knows about Python.
//
// Every table is keyed by term ids of the object's own vocabulary, and the
// weight vectors are columns (a common value plus the documents that differ), so
// storage grows with the postings of the corpus, not with terms x documents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/corpus.h"
#include "core/freq_table.h"
#include "core/term_table.h"
#include "core/vocabulary.h"

namespace quorvex {

using TermValues = TermTable<double>;
using WeightTable = TermTable<Column>;
using ScoreVector = std::vector<double>;  // one score per document

// One score vector per query.
struct ScoreLists {
    std::vector<ScoreVector> lists;
};

// Scores and document indices of the best documents, one list of each per query.
using TopK = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<Count>>>;

class Accumulator;

class Base {
public:
    Base();
    virtual ~Base();

    // The four operations that the models may override; all empty here.
    virtual void set_tf(double k, double b);
    virtual void set_model(const Corpus &corpus, double k, double b);
    virtual void save_model(const std::string &filepath);
    virtual void load_model(const std::string &filepath);

    // Counts the corpus: doc_n, dl, avgdl, freq and df describe it alone afterwards.
    void init(const Corpus &corpus);
    // idf[t] = ln(doc_n + 1) - ln(df[t] + 0.5) for every term of df.
    void set_idf();

    ScoreLists get_scores(const Corpus &queries);
    TopK get_topk(const Corpus &queries, Count n);
    std::vector<std::vector<std::string>> get_topk_docs(const Corpus &queries,
                                                        const std::vector<std::string> &docs, Count n);

    Count doc_n = 0;
    double avgdl = 0.0;
    std::vector<Count> dl;
    TermValues df;
    TermValues idf;
    WeightTable tf;
    FreqTable freq;
    // The terms of every table above.
    Vocabulary vocab;

protected:
    // Empties every table a refit replaces, so that fitting a second corpus gives
    // exactly the tables of a fresh object fitted on it.
    void clear_fit();
    // The first steps of every fit that uses the idf above: empty the fitted
    // tables, count the corpus, compute idf.
    void fit_corpus(const Corpus &corpus);
    // Scores the queries, then checks n against doc_n; returns the rankings.
    std::vector<std::vector<Count>> rank_queries(const Corpus &queries, Count n, std::vector<ScoreVector> *scores);

private:
    // Working space of the rankings, doc_n entries, kept between calls so that a
    // call with one query does not allocate and clear it each time.
    std::unique_ptr<Accumulator> scratch_;
};

// idf[t] = ln(doc_n + 1) − ln(frequencies[t] + 0.5) for every term of
// `frequencies`; other entries of idf are left alone.
void fill_idf(TermValues &idf, const TermValues &frequencies, Count doc_n);

// Throws the out-of-range error every ranking raises for an n above doc_n.
void check_n(Count n, Count doc_n);

// Throws when a table read by document index holds fewer than doc_n entries.
void check_covers(const std::string &table, std::uint64_t size, Count doc_n);

// Throws when a caller's document list cannot cover the ranked indices.
void check_docs(std::size_t docs_size, const std::vector<Count> &ranking);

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

// A term as it may appear in an error message: its text when it is valid UTF-8,
// otherwise its bytes escaped.
std::string printable_term(std::string_view term);

}  // namespace quorvex
