/*
 * Fits BM11 weights, gives their key table and reweights them for a collection, all through shared
 * helpers.
 */
#include "models/bm11.h"

#include "models/weighting.h"

namespace quorvex {

void BM11::set_tf(double k) {
    // A local copy lets the lambda capture the number itself, not `this`.
    const double avgdl = this->avgdl;
    weighting_pass(*this, uniform([=](double c, double d) {
                       double x = d / avgdl;
                       x = x * k;
                       x = x + c;
                       return ((k + 1.0) * c) / x;
                   }));
}

void BM11::set_model(const Corpus &corpus, double k) { fit_model(*this, corpus, k); }

KeyTable BM11::key_table() { return with_corpus_rows(parameter_rows(*this, parameters()), *this); }


void BM11::reweight(const CorpusStatistics &collection) { reweight_single(*this, collection, collection_idf); }

}  // namespace quorvex
