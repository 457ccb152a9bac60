/*
 * Fits BM15 weights, gives their key table and reweights them through shared helpers.
 */
#include "models/bm15.h"

#include "models/weighting.h"

namespace quorvex {

void BM15::set_tf(double k) {
    // Document length is ignored: k = 1.5 and count 3 give 7.5 / 4.5, about 1.67.
    weighting_pass(*this, uniform([=](double c, double) {
                       const double x = c + k;
                       return ((k + 1.0) * c) / x;
                   }));
}

void BM15::set_model(const Corpus &corpus, double k) { fit_model(*this, corpus, k); }

KeyTable BM15::key_table() { return with_corpus_rows(parameter_rows(*this, parameters()), *this); }


void BM15::reweight(const CorpusStatistics &collection) { reweight_single(*this, collection, collection_idf); }

}  // namespace quorvex
