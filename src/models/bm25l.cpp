/*
 * Runs the shifted BM25 formula through the shared weighting, fitting and reweighting helpers.
 */
#include "models/bm25l.h"

#include "models/weighting.h"

namespace quorvex {

void BM25L::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    weighting_pass(*this, uniform([=](double c, double d) {
                       double x = d * b;
                       x = x / avgdl;
                       x = x + (1.0 - b);
                       double shifted = c / x;
                       // The shift precedes saturation, so a count of zero still weighs something:
                       // k = 1.5 and delta = 1 give 2.5·1 / 2.5 = 1.
                       shifted = shifted + delta;
                       return ((k + 1.0) * shifted) / (shifted + k);
                   }));
}

void BM25L::set_model(const Corpus &corpus, double k, double b, double delta) {
    fit_model(*this, corpus, k, b, delta);
}

KeyTable BM25L::key_table() { return with_corpus_rows(parameter_rows(*this, parameters()), *this); }


void BM25L::reweight(const CorpusStatistics &collection) { reweight_single(*this, collection, collection_idf); }

}  // namespace quorvex
