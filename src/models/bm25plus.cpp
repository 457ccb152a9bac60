/*
 * Runs BM25 plus a constant through the shared weighting, fitting and reweighting helpers.
 */
#include "models/bm25plus.h"

#include "models/bm25.h"
#include "models/weighting.h"

namespace quorvex {

void BM25Plus::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    // Delta escapes saturation: k = 1.5, c = 1, d = avgdl and delta = 1 give 1 + 1 = 2.
    weighting_pass(*this, uniform([=](double c, double d) { return bm25_weight(c, d, k, b, avgdl) + delta; }));
}

void BM25Plus::set_model(const Corpus &corpus, double k, double b, double delta) {
    fit_model(*this, corpus, k, b, delta);
}

KeyTable BM25Plus::key_table() { return with_corpus_rows(parameter_rows(*this, parameters()), *this); }


void BM25Plus::reweight(const CorpusStatistics &collection) { reweight_single(*this, collection, collection_idf); }

}  // namespace quorvex
