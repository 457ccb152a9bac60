// The corpus index that every weighting model shares, and the ranking machinery.
//
// `Base` holds the statistics of one tokenised corpus (document count, lengths,
// per-document term counts, document frequencies) and two term tables that the
// models fill: `idf` and `tf`, one weight vector per term. A query scores a
// document as the sum over its tokens of idf[t] * tf[t][i]; ranking orders the
// documents by that score. Nothing here knows about Python.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex {

using Count = std::uint64_t;
using Term = std::string;                 // UTF-8 bytes, compared byte for byte
using Document = std::vector<Term>;       // one tokenised document or query
using Corpus = std::vector<Document>;
using TermValues = std::unordered_map<Term, double>;
using TermCounts = std::unordered_map<Term, Count>;
using WeightVector = std::vector<double>;  // one weight per document
using WeightTable = std::unordered_map<Term, WeightVector>;
using ScoreVector = std::vector<double>;   // one score per document

// Scores and document indices of the best documents, one list of each per query.
using TopK = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<Count>>>;

class Base {
public:
    Base() = default;
    virtual ~Base() = default;

    // The four operations that the models may override; all empty here.
    virtual void set_tf(double k, double b);
    virtual void set_model(const Corpus &corpus, double k, double b);
    virtual void save_model(const std::string &filepath);
    virtual void load_model(const std::string &filepath);

    // Counts the corpus: doc_n, dl, avgdl, freq and df describe it alone afterwards.
    void init(const Corpus &corpus);
    // idf[t] = ln(doc_n + 1) - ln(df[t] + 0.5) for every term of df.
    void set_idf();

    std::vector<ScoreVector> get_scores(const Corpus &queries);
    TopK get_topk(const Corpus &queries, Count n);
    std::vector<std::vector<std::string>> get_topk_docs(const Corpus &queries,
                                                        const std::vector<std::string> &docs,
                                                        Count n);

    Count doc_n = 0;
    double avgdl = 0.0;
    std::vector<Count> dl;
    TermValues df;
    TermValues idf;
    WeightTable tf;
    std::vector<TermCounts> freq;

protected:
    // Empties every table a refit replaces, so that fitting a second corpus gives
    // exactly the tables of a fresh object fitted on it.
    void clear_fit();
    // The first steps of every fit that uses the idf above: empty the fitted
    // tables, count the corpus, compute idf.
    void fit_corpus(const Corpus &corpus);
    // Scores the queries, then checks n against doc_n; returns the rankings.
    std::vector<std::vector<Count>> rank_queries(const Corpus &queries, Count n,
                                                 std::vector<ScoreVector> *scores_out);
};

// idf[t] = ln(doc_n + 1) − ln(frequencies[t] + 0.5) for every term of
// `frequencies`; other entries of idf are left alone.
void fill_idf(TermValues &idf, const TermValues &frequencies, Count doc_n);

// Orders document indices best first: descending score, ascending index among
// equal scores, NaN scores after all others. Keeps the first n.
std::vector<Count> rank_indices(const ScoreVector &scores, Count n);

// Throws the out-of-range error every ranking raises for an n above doc_n.
void check_n(Count n, Count doc_n);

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
std::string printable_term(const Term &term);

}  // namespace quorvex
