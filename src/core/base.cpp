#include "core/base.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/counted_corpus.h"
#include "core/query/exhaustive.h"
#include "core/query/plan.h"
#include "core/query/rank.h"

namespace quorvex {

Base::Base() = default;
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
        std::vector<std::pair<TermId, Count>> counts;
        Count total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            corpus.read(i, tokens);
            ids.clear();
            for (std::string_view token : tokens) {
                ids.push_back(vocab.intern(token));
            }
            total += ids.size();
            lengths.push_back(ids.size());
            // The document's count table: its distinct terms, each counted once
            // per occurrence.
            std::sort(ids.begin(), ids.end());
            counts.clear();
            for (TermId id : ids) {
                if (!counts.empty() && counts.back().first == id) {
                    ++counts.back().second;
                } else {
                    counts.emplace_back(id, 1);
                }
            }
            builder.add_document(counts);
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
        for (TermId id = 0; id < terms.size(); ++id) {
            if (vocab.intern(terms.term(id)) != id) {
                throw std::logic_error("A counted corpus fits only a model whose terms are its own");
            }
        }
        install_counts(counted.tables.build(), counted.lengths, counted.total);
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
    dl = std::move(lengths);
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
    const double numerator = std::log(static_cast<double>(doc_n + 1));
    TermValues next = idf;  // aside, so that a failure leaves idf as it was
    frequencies.for_each([&](TermId id, double d) { next[id] = numerator - std::log(d + 0.5); });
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

ScoreLists Base::get_scores(const Corpus &queries) {
    const std::vector<QueryPlan> plans = plan_queries(queries, vocab, tf, idf, doc_n);
    ScoreLists result;
    result.lists.reserve(plans.size());
    for (const QueryPlan &plan : plans) {
        result.lists.push_back(score_all(plan, doc_n));
    }
    return result;
}

std::vector<std::vector<Scored>> Base::rank_queries(const Corpus &queries, Count n, Strategy strategy,
                                                    std::vector<RankReport> *reports) {
    const std::vector<QueryPlan> plans = plan_queries(queries, vocab, tf, idf, doc_n);
    check_n(n, doc_n);
    std::vector<std::vector<Scored>> rankings(plans.size());
    if (plans.empty()) {
        return rankings;
    }
    if (!ranker_) {
        ranker_ = std::make_unique<Ranker>();
    }
    ranker_->follow(tf);
    RankReport report;
    try {
        for (std::size_t q = 0; q < plans.size(); ++q) {
            ranker_->rank(plans[q], doc_n, n, strategy, rankings[q], report);
            if (reports != nullptr) {
                reports->push_back(report);
            }
        }
    } catch (...) {
        // A failure part way may leave sums behind: the working space goes too.
        ranker_.reset();
        throw;
    }
    return rankings;
}

TopKResult Base::get_topk(const Corpus &queries, Count n) {
    const std::vector<std::vector<Scored>> rankings = rank_queries(queries, n, Strategy::automatic, nullptr);
    TopKResult result;
    result.first.reserve(rankings.size());
    result.second.reserve(rankings.size());
    for (const std::vector<Scored> &ranking : rankings) {
        std::vector<double> scores;
        std::vector<Count> indices;
        scores.reserve(ranking.size());
        indices.reserve(ranking.size());
        for (const Scored &entry : ranking) {
            scores.push_back(entry.score);
            indices.push_back(entry.doc);
        }
        result.first.push_back(std::move(scores));
        result.second.push_back(std::move(indices));
    }
    return result;
}

std::vector<std::vector<Count>> Base::ranked_indices(const Corpus &queries, Count n) {
    return get_topk(queries, n).second;
}

std::vector<std::vector<std::string>> Base::get_topk_docs(const Corpus &queries,
                                                          const std::vector<std::string> &docs, Count n) {
    return select_docs(ranked_indices(queries, n), docs);
}

}  // namespace quorvex
