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

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/checks.h"
#include "core/column.h"
#include "core/corpus.h"
#include "core/freq_table.h"
#include "core/key_table.h"
#include "core/object_lock.h"
#include "core/pending_removal.h"
#include "core/query/filter.h"
#include "core/query/plan.h"
#include "core/query/rank.h"
#include "core/query/topk.h"
#include "core/term_table.h"
#include "core/vocabulary.h"
#include "core/weight_table.h"

namespace quorvex {

namespace analysis {
class Analyzer;
}

using ScoreVector = std::vector<double>;  // one score per document

// Takes the formula of a weighting pass instead of letting it run
// (models/weighting.h): a change that weighs its own tables from the
// model's formula (models/updates.h).
class UniformSink {
public:
    virtual ~UniformSink() = default;
    virtual void take(const std::function<double(double, double)> &weight) = 0;
};

// Every query's score of every document: `rows` rows of `columns` doubles.
// A large matrix is memory mapped for it alone (zeroed by the system, in
// huge pages where it grants them); a smaller one comes from the heap.
class ScoreMatrix {
public:
    ScoreMatrix() = default;
    // Uninitialised unless zeroed(); std::bad_alloc when the memory cannot
    // be had.
    ScoreMatrix(std::size_t rows, std::size_t columns);
    ScoreMatrix(ScoreMatrix &&other) noexcept
        : rows_(other.rows_),
          columns_(other.columns_),
          bytes_(other.bytes_),
          mapped_(other.mapped_),
          data_(std::exchange(other.data_, nullptr)) {}
    ScoreMatrix &operator=(ScoreMatrix &&other) noexcept {
        std::swap(rows_, other.rows_);
        std::swap(columns_, other.columns_);
        std::swap(bytes_, other.bytes_);
        std::swap(mapped_, other.mapped_);
        std::swap(data_, other.data_);
        return *this;
    }
    ScoreMatrix(const ScoreMatrix &) = delete;
    ScoreMatrix &operator=(const ScoreMatrix &) = delete;
    ~ScoreMatrix();

    std::size_t rows() const { return rows_; }
    std::size_t columns() const { return columns_; }
    // Whether every value is +0.0 already.
    bool zeroed() const { return mapped_; }
    double *data() { return data_; }
    double *row(std::size_t q) { return data_ + q * columns_; }
    const double *row(std::size_t q) const { return data_ + q * columns_; }

private:
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
    std::size_t bytes_ = 0;
    bool mapped_ = false;
    double *data_ = nullptr;
};

// The best documents of every query, best first: `width` entries per query
// (the same for every query), and which strategy answered each when asked.
// Every ranking leaves the core in this form.
struct Rankings {
    std::size_t queries = 0;
    std::size_t width = 0;
    std::vector<Scored> entries;  // query q's at [q·width, (q + 1)·width)
    std::vector<RankReport> reports;
    const Scored *row(std::size_t q) const { return entries.data() + q * width; }
};

// What to rank and how.
struct RankRequest {
    Count n = 0;
    // n above the documents that may be ranked: the error of get_topk
    // (false), or that many documents instead (true).
    bool at_most_n = false;
    Strategy strategy = Strategy::automatic;
    const FilterSpec *filter = nullptr;
    const QueryWeights *weights = nullptr;
    // Native worker threads for the batch (0: one per core).
    unsigned threads = 1;
    bool reports = false;
};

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

    // Queries. Each takes the object's lock, shared, for its native work
    // (and, in the rare batch that must store a 0.0 idf, alone): the caller
    // holds no lock of the object. Queries read in place must not change
    // meanwhile: hand over Corpus::owned() copies when other threads run.
    //
    // Every query's score of every document, on `threads` workers.
    ScoreMatrix score(const Corpus &queries, const QueryWeights *weights, unsigned threads);
    // The best documents of every query.
    Rankings rank(const Corpus &queries, const RankRequest &request);
    Rankings get_topk(const Corpus &queries, Count n);
    std::vector<std::vector<std::string>> get_topk_docs(const Corpus &queries,
                                                        const std::vector<std::string> &docs, Count n);

    // The lock of the object: held shared by queries, saves and reads of its
    // tables, alone by every change (module/locking.h).
    ObjectLock &object_lock() const { return lock_; }

    // Installs counts made elsewhere (core/corpus_update.h) as init would
    // have made them from the corpus they describe: their terms are ids of
    // `vocab`, which the caller has set.
    void install_field_counts(FreqTable table, std::vector<Count> lengths, Count total) {
        install_counts(std::move(table), std::move(lengths), total);
    }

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
    DocLengths dl;
    TermValues df;
    TermValues idf;
    WeightTable tf;
    FreqTable freq;
    // The terms of every table above.
    Vocabulary vocab;
    // Documents removed that the tables above still hold (core/pending_removal.h):
    // queries answer without them; anything else that reads or changes the
    // tables settles them first (module/locking.h), but an addition, which
    // grows the tables beneath them (models/updates.h).
    std::shared_ptr<PendingRemoval> pending_removal;
    // The documents, after any pending removal.
    Count documents() const { return pending_removal ? pending_removal->documents : doc_n; }

    // The members above that are the model's tables, declared once, in the
    // order of the model files' keys: the properties, model files and index
    // files take them from here.
    static auto members() {
        return std::make_tuple(member("dl", &Base::dl), member("avgdl", &Base::avgdl),
                               member("doc_n", &Base::doc_n), member("freq", &Base::freq), member("df", &Base::df),
                               member("tf", &Base::tf), member("idf", &Base::idf));
    }
    // While a change weighs its own tables: where the weighting pass hands
    // its formula (null otherwise, and the pass runs).
    UniformSink *uniform_sink = nullptr;
    // Swaps ranking's working space for `pool` (a fresh one made beforehand,
    // so that a change that cannot fail can drop what it was made for).
    void replace_rankers(std::unique_ptr<RankerPool> &pool) noexcept { rankers_.swap(pool); }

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

private:
    // The plans of a batch, under the lock `hold` (shared or alone); with
    // `store_missing` (alone), a 0.0 idf stored for every planned term
    // without one. Returns false when the batch needs that and may not.
    bool plan_batch(const Corpus &queries, const QueryWeights *weights, bool store_missing,
                    std::vector<QueryPlan> &plans);
    Rankings rank_planned(const std::vector<QueryPlan> &plans, const RankRequest &request);
    // The same, each query planned by the worker that ranks it, under the
    // shared lock: throws PlanFirst when a plan would store an idf, or the
    // request is refused (what the batch planned first then does).
    struct PlanFirst {};
    Rankings rank_planning(const Corpus &queries, const RankRequest &request);
    // What both share: plan_of(q, space) gives query q's plan (`space` is the
    // worker's own, to plan in); the best n of the documents `allowed` (all
    // when null), by weights of `generation` (tf's, or a pending removal's).
    template <class PlanOf>
    Rankings rank_each(std::size_t queries, const DocFilter *allowed, Count n, const RankRequest &request,
                       std::uint64_t generation, PlanOf plan_of);
    ScoreMatrix score_planned(const std::vector<QueryPlan> &plans, unsigned threads);
    // rank() and score() under the object's lock: with no removal pending,
    // shared()'s answer (an optional, none when the batch must be planned
    // alone), or masked(pending) under a masked removal, both with the lock
    // shared; else, with the lock alone, alone()'s answer, or a removal
    // without its mask settled and all tried again.
    template <class Shared, class Masked, class Alone>
    auto answer(Shared shared, Masked masked, Alone alone) -> decltype(alone());
    // Both under a pending removal, with the object's lock held shared.
    Rankings rank_pending(const Corpus &queries, const RankRequest &request, const PendingRemoval &pending);
    ScoreMatrix score_pending(const Corpus &queries, const QueryWeights *weights, unsigned threads,
                              const PendingRemoval &pending);

    mutable ObjectLock lock_;
    // Ranking's working space (one Ranker per thread at work, kept between
    // calls, dropped after a failure) and per-term bounds: a change drops
    // them with the state they were made for.
    std::unique_ptr<RankerPool> rankers_;
};

// The key rows that every model of the BM25 family shares after its
// parameters: dl, avgdl, doc_n, freq, df, tf, idf.
KeyTable with_corpus_rows(KeyTable rows, Base &model);

// idf[t] = ln(doc_n + 1) − ln(frequencies[t] + 0.5) for every term of
// `frequencies`; other entries of idf are left alone.
void fill_idf(TermValues &idf, const TermValues &frequencies, Count doc_n);
// Its two steps: ln(doc_n + 1), with doc_n + 1 formed in unsigned 64-bit
// arithmetic before the conversion, once; then the difference of two
// logarithms (not the logarithm of a quotient: the two can differ in the
// last bit) per term.
inline double bm25_idf_numerator(Count doc_n) { return std::log(static_cast<double>(doc_n + 1)); }
inline double bm25_idf(double numerator, double df) { return numerator - std::log(df + 0.5); }

// The caller's documents at the ranked indices, best first, one list per query.
template <class Doc>
std::vector<std::vector<Doc>> select_docs(const Rankings &rankings, const std::vector<Doc> &docs) {
    std::vector<Count> indices(rankings.width);
    for (std::size_t q = 0; q < rankings.queries; ++q) {
        for (std::size_t j = 0; j < rankings.width; ++j) {
            indices[j] = rankings.row(q)[j].doc;
        }
        check_docs(docs.size(), indices);
    }
    std::vector<std::vector<Doc>> result;
    result.reserve(rankings.queries);
    for (std::size_t q = 0; q < rankings.queries; ++q) {
        std::vector<Doc> kept;
        kept.reserve(rankings.width);
        for (std::size_t j = 0; j < rankings.width; ++j) {
            kept.push_back(docs[rankings.row(q)[j].doc]);
        }
        result.push_back(std::move(kept));
    }
    return result;
}

}  // namespace quorvex
