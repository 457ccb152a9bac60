#include "models/bm25t.h"

#include <cmath>
#include <stdexcept>

#include "models/bm25.h"
#include "models/weighting.h"

namespace quorvex {

namespace {

struct Gain {
    double value;
    double slope;
};

// g(x) = ln(x)·x/(x − 1) and its derivative for x > 1; the identity with slope
// 0 at or below 1 and for NaN (where the comparison is false).
Gain gain(double x) {
    if (x > 1.0) {
        const double x_minus_1 = x - 1.0;
        const double log_x = std::log(x);
        return {log_x * (x / x_minus_1), (x_minus_1 - log_x) / (x_minus_1 * x_minus_1)};
    }
    return {x, 0.0};
}

}  // namespace

double BM25T::compute_optimal_k(std::string_view word, double k, double sum_log_c, double eps,
                                std::uint32_t max_iter) {
    return fit_k(vocab.intern(word), k, sum_log_c, eps, max_iter);
}

double BM25T::fit_k(TermId word, double k, double sum_log_c, double eps, std::uint32_t max_iter) {
    if (max_iter == 0) {
        return k;
    }
    double x = k;
    double step_bound = k;
    double damping = 1.0;
    // Every test below is an ordered comparison: a NaN operand makes it false,
    // so a NaN never ends the fit early.
    for (std::uint32_t iteration = 0; iteration < max_iter; ++iteration) {
        const Gain g = gain(x);
        if (eps > std::fabs(g.slope)) {
            return x;
        }
        // The lookup inserts: a word without a document frequency gets 0.0, and
        // the target becomes an infinity or NaN.
        const double target = (sum_log_c + 1.0) / df[word];
        const double diff = g.value - target;
        // (g − target) squared as one rounded product: the correctly rounded
        // square, which the C library's pow(x, 2.0) misses by an ulp now and then.
        const double f = diff * diff;
        // Signed on purpose: a negative slope of F (g below the target while g
        // rises) ends the fit at the current x.
        const double f_slope = (diff + diff) * g.slope;
        if (eps > f_slope) {
            return x;
        }
        const double step = f / f_slope;
        const double candidate = x - step;
        const double step_size = std::fabs(candidate - x);
        if (eps > step_size) {
            return candidate;
        }
        if (step_size < step_bound) {
            x = candidate;
            step_bound = step_size;
        } else {
            // The damping factor is never reset: refused steps shrink geometrically.
            damping *= 0.5;
            x = x - step * damping;
        }
    }
    return x;
}

void BM25T::set_tf(double k, double b, double eps, std::uint32_t max_iter) {
    const double avgdl = this->avgdl;
    // The fitted values go aside and replace optk_set's once every term is
    // weighted, as the pass does with tf.
    TermValues fitted = optk_set;
    weighting_pass(*this, [&, avgdl, k, b, eps, max_iter](TermId term, const Holders &holders) {
        // Only documents holding the term can have r > 0: for the others r is
        // 0 / norm, ±0.0 or NaN. The holders come in ascending order, the order
        // of the sum over all documents.
        double sum_log_c = 0.0;
        const DocId *docs = holders.docs();
        for (std::size_t h = 0; h < holders.size(); ++h) {
            const double norm = (static_cast<double>(dl[docs[h]]) / avgdl) * b + (1.0 - b);
            const double r = holders.c(h) / norm;
            if (r > 0.0) {
                sum_log_c += std::log(r);
            }
        }
        const double term_k = fit_k(term, k, sum_log_c, eps, max_iter);
        fitted[term] = term_k;
        return [=](double c, double d) { return bm25_weight(c, d, term_k, b, avgdl); };
    });
    optk_set = std::move(fitted);
}

void BM25T::set_model(const Corpus &corpus, double k, double b, double eps, std::uint32_t max_iter) {
    fit_aside(*this, [&](BM25T &fresh) {
        store_parameters(fresh, parameters(), k, b, eps, max_iter);
        fresh.fit_corpus(corpus);
        fresh.set_tf(k, b, eps, max_iter);
    });
}

KeyTable BM25T::key_table() {
    KeyTable rows = parameter_rows(*this, parameters());
    rows.push_back({"optk_set", &optk_set});
    return with_corpus_rows(std::move(rows), *this);
}


void BM25T::reweight(const CorpusStatistics &) {
    // The fit of a term's k sums ln(r) over the documents holding it, one by
    // one in collection order; shards fitted apart would round that sum
    // otherwise and answer differently from one model.
    throw std::invalid_argument(
        "BM25T fits each term's k over the whole collection, adding a sum document by document in collection "
        "order; shards fitted apart would round that sum differently and answer differently from one model, "
        "so BM25T is not sharded");
}

}  // namespace quorvex
