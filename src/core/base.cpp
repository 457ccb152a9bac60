#include "core/base.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/counted_corpus.h"
#include "core/parallel.h"
#include "core/query/exhaustive.h"
#include "core/query/plan.h"
#include "core/query/rank.h"

namespace quorvex {

Base::Base() : rankers_(std::make_unique<RankerPool>()) {}
Base::~Base() = default;
Base::Base(Base &&) noexcept = default;
Base &Base::operator=(Base &&) noexcept = default;

void Base::set_tf(double, double) {}
void Base::set_model(const Corpus &, double, double) {}
KeyTable Base::key_table() { return {}; }

void Base::clear_fit() {
    dl.clear();
    freq = FreqTable();
    df.clear();
    idf.clear();
    tf.clear();
    vocab.clear();
}

void Base::fit_corpus(const Corpus &corpus) {
    clear_fit();
    init(corpus);
    Base::set_idf();
}

void Base::init(const Corpus &corpus) {
    if (const CountedCorpus *counted = corpus.counted()) {
        init_counted(*counted);
        return;
    }
    // Everything is counted into new tables and installed at the end, so a
    // failure part way leaves the model as it was; the terms interned meanwhile
    // are forgotten again.
    const std::size_t known_terms = vocab.size();
    try {
        const std::size_t n = corpus.size();
        std::vector<Count> lengths;
        lengths.reserve(n);
        FreqTableBuilder builder;
        std::vector<std::string_view> tokens;
        std::vector<TermId> ids;
        Count total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            corpus.read(i, tokens);
            ids.clear();
            for (std::string_view token : tokens) {
                ids.push_back(vocab.intern(token));
            }
            total += ids.size();
            lengths.push_back(ids.size());
            builder.add_tokens(ids);
        }
        install_counts(std::move(builder).build(), std::move(lengths), total);
    } catch (...) {
        vocab.truncate(known_terms);
        throw;
    }
}

void Base::init_counted(const CountedCorpus &counted) {
    const std::size_t known_terms = vocab.size();
    try {
        // Interned in order of first occurrence, each term gets the id that
        // interning token after token gives it; the count tables then hold
        // those ids already. (The fields of one corpus share their terms: the
        // first field interns them all, the others find them.)
        const Vocabulary &terms = *counted.terms;
        if (vocab.size() == 0) {
            // The same interning from empty gives the same table: copied whole.
            vocab = terms;
        } else {
            for (TermId id = 0; id < terms.size(); ++id) {
                if (vocab.intern(terms.term(id)) != id) {
                    throw std::logic_error("A counted corpus fits only a model whose terms are its own");
                }
            }
        }
        install_counts(FreqTableBuilder::build(counted.parts, FitWorkers::current()), counted.lengths, counted.total);
    } catch (...) {
        vocab.truncate(known_terms);
        throw;
    }
}

void Base::install_counts(FreqTable table, std::vector<Count> lengths, Count total) {
    // A term's document frequency is the length of its postings: each
    // document holding it adds 1.0 once, however often it occurs there.
    TermValues frequencies;
    table.for_each_term([&](TermId id, std::size_t t) { frequencies[id] = static_cast<double>(table.size(t)); });
    doc_n = lengths.size();
    dl = DocLengths(std::move(lengths));
    freq = std::move(table);
    df = std::move(frequencies);
    // An empty corpus gives 0.0 / 0.0, NaN: the mean of no lengths.
    avgdl = static_cast<double>(total) / static_cast<double>(doc_n);
}

void Base::set_idf() { fill_idf(idf, df, doc_n); }

void fill_idf(TermValues &idf, const TermValues &frequencies, Count doc_n) {
    // doc_n + 1 is formed in unsigned 64-bit arithmetic before the conversion, and
    // the idf is a difference of two logarithms, not the logarithm of a quotient:
    // the two can differ in the last bit.
    const double numerator = bm25_idf_numerator(doc_n);
    TermValues next = idf;  // aside, so that a failure leaves idf as it was
    frequencies.for_each([&](TermId id, double d) { next[id] = bm25_idf(numerator, d); });
    idf = std::move(next);
}

CorpusStatistics Base::corpus_statistics() const {
    check_covers("dl", dl.size(), doc_n);
    check_covers("freq", freq.documents(), doc_n);
    freq.check();
    CorpusStatistics statistics;
    statistics.documents = doc_n;
    FieldStatistics field;
    for (Count i = 0; i < doc_n; ++i) {
        field.length += dl[i];
    }
    freq.for_each_term([&](TermId id, std::size_t t) {
        const std::uint64_t held = freq.size_before(t, doc_n);
        if (held > 0) {
            field.df.emplace_back(std::string(vocab.term(id)), held);
        }
    });
    statistics.fields.push_back(std::move(field));
    return statistics;
}

void Base::reweight(const CorpusStatistics &) {
    throw std::invalid_argument(std::string("A ") + name() + " object has no weighting to redo");
}

KeyTable with_corpus_rows(KeyTable rows, Base &model) {
    std::apply([&](const auto &...m) { (rows.push_back({m.name, &(model.*m.member)}), ...); }, Base::members());
    return rows;
}

ScoreMatrix::ScoreMatrix(std::size_t rows, std::size_t columns) : rows_(rows), columns_(columns) {
    if (columns != 0 && rows > SIZE_MAX / sizeof(double) / columns) {
        throw std::bad_alloc();
    }
    bytes_ = std::max<std::size_t>(rows * columns * sizeof(double), 1);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A matrix of many rows is fresh memory either way: mapped in huge pages
    // where the system grants them, it comes zeroed with 512 times fewer
    // faults than page by page, and needs no pass of its own. A smaller one
    // comes from the heap, whose memory is recycled from call to call (and
    // warm in cache), and is zeroed here. The heap recycles blocks up to
    // 32 MiB (glibc's largest threshold for mapping a block of its own); a
    // larger one it maps afresh at every call, page by page, which costs
    // about a microsecond and a half a page.
    if (bytes_ >= (std::size_t{32} << 20)) {
        void *memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            throw std::bad_alloc();
        }
        madvise(memory, bytes_, MADV_HUGEPAGE);
        data_ = static_cast<double *>(memory);
        mapped_ = true;
        return;
    }
#endif
    data_ = static_cast<double *>(std::malloc(bytes_));
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
}

ScoreMatrix::~ScoreMatrix() {
    if (data_ == nullptr) {
        return;
    }
#if defined(__linux__)
    if (mapped_) {
        munmap(data_, bytes_);
        return;
    }
#endif
    std::free(data_);
}

bool Base::plan_batch(const Corpus &queries, const QueryWeights *weights, bool store_missing,
                      std::vector<QueryPlan> &plans) {
    std::vector<TermId> missing;
    plans = plan_queries(queries, weights, vocab, tf, idf, doc_n, missing);
    if (missing.empty()) {
        return true;
    }
    if (!store_missing) {
        return false;
    }
    // A term with weights but no idf counts with 0.0, which is then stored
    // in idf (looked up first: inserting writes the table, and copies it when
    // it views an index file).
    for (TermId id : missing) {
        if (idf.find(id) == nullptr) {
            idf[id] = 0.0;
        }
    }
    return true;
}

template <class Shared, class Masked, class Alone>
auto Base::answer(Shared shared, Masked masked, Alone alone) -> decltype(alone()) {
    // Each state is read under the lock it is used under: a removal that
    // another thread makes between two holds is seen by the second.
    for (;;) {
        {
            SharedHold hold(lock_);
            if (!pending_removal) {
                if (auto answered = shared()) {
                    return std::move(*answered);
                }
            } else if (pending_removal->masked()) {
                return masked(*pending_removal);
            }
        }
        // The rare batch that stores an idf: planned again, and answered,
        // alone. Or a pending removal without its mask: settled first.
        ExclusiveHold hold(lock_);
        if (!pending_removal) {
            return alone();
        }
        if (!pending_removal->masked()) {
            pending_removal->settle(*this);
        }
    }
}

ScoreMatrix Base::score(const Corpus &queries, const QueryWeights *weights, unsigned threads) {
    return answer(
        [&]() -> std::optional<ScoreMatrix> {
            std::vector<QueryPlan> plans;
            if (plan_batch(queries, weights, false, plans)) {
                return score_planned(plans, threads);
            }
            return std::nullopt;
        },
        [&](const PendingRemoval &pending) { return score_pending(queries, weights, threads, pending); },
        [&] {
            std::vector<QueryPlan> plans;
            plan_batch(queries, weights, true, plans);
            return score_planned(plans, threads);
        });
}

ScoreMatrix Base::score_pending(const Corpus &queries, const QueryWeights *weights, unsigned threads,
                                const PendingRemoval &pending) {
    // Every term has its idf here (the mask is made only for fits): none is
    // stored, and one missing would count with 0.0 all the same.
    std::vector<TermId> missing;
    const std::vector<QueryPlan> plans =
        plan_queries(queries, weights, vocab, pending.tf, pending.idf, doc_n, missing, &pending.gone_terms);
    ScoreMatrix scores(plans.size(), pending.documents);
    const unsigned workers = workers_for(threads, plans.size());
    std::vector<std::vector<double>> rows(workers);
    const std::vector<DocId> &removed = pending.removed;
    run_parallel(
        plans.size(), workers, [&](unsigned w) { rows[w].resize(doc_n); },
        [&](unsigned w, std::size_t q) {
            // Scored over the tables' documents, then the removed ones cut out.
            double *all = rows[w].data();
            score_all(plans[q], doc_n, all);
            double *out = scores.row(q);
            std::uint64_t from = 0;
            for (const DocId d : removed) {
                out = std::copy(all + from, all + d, out);
                from = std::uint64_t{d} + 1;
            }
            std::copy(all + from, all + doc_n, out);
        },
        [](unsigned, bool) {});
    return scores;
}

ScoreMatrix Base::score_planned(const std::vector<QueryPlan> &plans, unsigned threads) {
    ScoreMatrix scores(plans.size(), doc_n);
    const unsigned workers = workers_for(threads, plans.size());
    run_parallel(
        plans.size(), workers, [](unsigned) {},
        [&](unsigned, std::size_t q) { score_all(plans[q], doc_n, scores.row(q), scores.zeroed()); },
        [](unsigned, bool) {});
    return scores;
}

namespace {

// What a request asks of an object of doc_n documents: its filter, and the
// number of documents to rank. Throws for what cannot be (an n beyond the
// documents, a filter of documents there are not).
struct RankSetup {
    std::optional<DocFilter> filter;
    Count n = 0;
};

RankSetup set_up(const RankRequest &request, Count doc_n) {
    RankSetup setup;
    if (request.filter != nullptr) {
        setup.filter = DocFilter::make(*request.filter, doc_n);
    }
    setup.n = request.n;
    if (request.at_most_n) {
        setup.n = std::min<Count>(setup.n, setup.filter ? setup.filter->size() : doc_n);
    } else {
        check_n(setup.n, doc_n);
    }
    return setup;
}

}  // namespace

Rankings Base::rank(const Corpus &queries, const RankRequest &request) {
    return answer(
        [&]() -> std::optional<Rankings> {
            try {
                return rank_planning(queries, request);
            } catch (const PlanFirst &) {
            }
            // The rare batch whose plans store an idf, or whose request is
            // refused (a refusal comes after the plans, and after what they
            // store): planned whole first, and, when it stores an idf,
            // planned again and ranked alone.
            std::vector<QueryPlan> plans;
            if (plan_batch(queries, request.weights, false, plans)) {
                return rank_planned(plans, request);
            }
            return std::nullopt;
        },
        [&](const PendingRemoval &pending) { return rank_pending(queries, request, pending); },
        [&] {
            std::vector<QueryPlan> plans;
            plan_batch(queries, request.weights, true, plans);
            return rank_planned(plans, request);
        });
}

Rankings Base::rank_planned(const std::vector<QueryPlan> &plans, const RankRequest &request) {
    const RankSetup setup = set_up(request, doc_n);
    return rank_each(plans.size(), setup.filter ? &*setup.filter : nullptr, setup.n, request, tf.generation(),
                     [&](std::size_t q, PlanSpace &) -> const QueryPlan & { return plans[q]; });
}

Rankings Base::rank_pending(const Corpus &queries, const RankRequest &request, const PendingRemoval &pending) {
    // The request as the remaining collection takes it (its filter, n), then
    // ranked among the tables' documents that remain.
    const RankSetup setup = set_up(request, pending.documents);
    std::optional<DocFilter> composed;
    if (setup.filter) {
        composed = pending.in_tables(*setup.filter);
    }
    Rankings rankings = rank_each(
        queries.size(), composed ? &*composed : &pending.kept, setup.n, request, pending.tf.generation(),
        [&](std::size_t q, PlanSpace &space) -> const QueryPlan & {
            space.missing.clear();
            plan_query(queries, q, request.weights, vocab, pending.tf, pending.idf, doc_n, space.tokens, space.plan,
                       space.missing, &pending.gone_terms);
            return space.plan;
        });
    for (Scored &entry : rankings.entries) {
        entry.doc = pending.after(entry.doc);
    }
    return rankings;
}

Rankings Base::rank_planning(const Corpus &queries, const RankRequest &request) {
    std::optional<RankSetup> setup;
    try {
        setup = set_up(request, doc_n);
    } catch (...) {
        throw PlanFirst();
    }
    return rank_each(queries.size(), setup->filter ? &*setup->filter : nullptr, setup->n, request, tf.generation(),
                     [&](std::size_t q, PlanSpace &space) -> const QueryPlan & {
                         space.missing.clear();
                         plan_query(queries, q, request.weights, vocab, tf, idf, doc_n, space.tokens, space.plan,
                                    space.missing);
                         if (!space.missing.empty()) {
                             throw PlanFirst();
                         }
                         return space.plan;
                     });
}

template <class PlanOf>
Rankings Base::rank_each(std::size_t queries, const DocFilter *allowed, Count n, const RankRequest &request,
                         std::uint64_t generation, PlanOf plan_of) {
    if (!rankers_) {
        throw std::logic_error("A moved-from object has no working space");
    }
    Rankings rankings;
    rankings.queries = queries;
    rankings.width = static_cast<std::size_t>(n);
    rankings.entries.resize(queries * rankings.width);
    if (request.reports) {
        rankings.reports.resize(queries);
    }
    if (queries == 0) {
        return rankings;
    }
    rankers_->bounds().follow(generation);
    const unsigned workers = workers_for(request.threads, queries);
    // Per worker: its Ranker, and the plan and answer of its query at hand,
    // each worker's in a cache line of its own (a worker appending to its
    // answer must not take the line from the worker beside it).
    std::vector<std::unique_ptr<Ranker>> rankers(workers);
    struct alignas(64) Space {
        PlanSpace planning;
        std::vector<Scored> answer;
    };
    std::vector<Space> spaces(workers);
    run_parallel(
        queries, workers, [&](unsigned w) { rankers[w] = rankers_->take(); },
        [&](unsigned w, std::size_t q) {
            RankReport report;
            Space &space = spaces[w];
            const QueryPlan &plan = plan_of(q, space.planning);
            rankers[w]->rank(plan, doc_n, n, request.strategy, allowed, space.answer, report);
            if (space.answer.size() != rankings.width) {
                throw std::logic_error("A ranking gave " + std::to_string(space.answer.size()) + " documents, not " +
                                       std::to_string(rankings.width));
            }
            std::copy(space.answer.begin(), space.answer.end(), rankings.entries.begin() + q * rankings.width);
            if (request.reports) {
                rankings.reports[q] = report;
            }
        },
        [&](unsigned w, bool failed) {
            // A failure part way may leave sums behind: that working space goes.
            if (!failed && rankers[w]) {
                rankers_->give(std::move(rankers[w]));
            }
            rankers[w].reset();
        });
    return rankings;
}

Rankings Base::get_topk(const Corpus &queries, Count n) {
    RankRequest request;
    request.n = n;
    return rank(queries, request);
}

std::vector<std::vector<std::string>> Base::get_topk_docs(const Corpus &queries,
                                                          const std::vector<std::string> &docs, Count n) {
    return select_docs(get_topk(queries, n), docs);
}

}  // namespace quorvex
