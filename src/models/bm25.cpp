/*
 * Supplies the BM25 formula and parameters to the shared helpers that weigh, fit and reweight the
 * model.
 */
#include "models/bm25.h"

#include "models/weighting.h"

namespace quorvex {

void BM25::set_tf(double k, double b) {
    // A local copy, so the lambda captures the value and not this.
    const double avgdl = this->avgdl;
    weighting_pass(*this, uniform([=](double c, double d) { return bm25_weight(c, d, k, b, avgdl); }));
}

void BM25::set_model(const Corpus &corpus, double k, double b) { fit_model(*this, corpus, k, b); }

KeyTable BM25::key_table() { return with_corpus_rows(parameter_rows(*this, parameters()), *this); }


void BM25::reweight(const CorpusStatistics &collection) { reweight_single(*this, collection, collection_idf); }

}  // namespace quorvex
