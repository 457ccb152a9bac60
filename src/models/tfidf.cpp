/*
 * Fitting counts the corpus first, then derives idf from df and doc_n, and tf from each count
 * divided by its document's length. Reweighting applies the same idf formula to a collection's
 * frequencies and document count instead of the model's own.
 */
#include "models/tfidf.h"

#include <cmath>

#include "models/weighting.h"

namespace quorvex {

void TFIDF::set_tf() {
    weighting_pass(*this, uniform([](double c, double d) { return c / d; }));
}

// With doc_n = 8, a df of 3 gives ln 8 − ln 4, about 0.693, and a df of 7 gives 0.
void TFIDF::set_idf() {
    const double log_doc_n = std::log(static_cast<double>(doc_n));
    TermValues next = idf;  // aside, so that a failure leaves idf as it was
    df.for_each([&](TermId id, double f) { next[id] = tfidf_idf(log_doc_n, f); });
    idf = std::move(next);
}

void TFIDF::set_model(const Corpus &corpus) {
    fit_aside(*this, [&](TFIDF &fresh) {
        // init comes first because set_idf reads the doc_n and df it leaves.
        fresh.init(corpus);
        fresh.set_idf();
        fresh.set_tf();
    });
}

KeyTable TFIDF::key_table() {
    return {{"dl", &dl}, {"doc_n", &doc_n}, {"freq", &freq}, {"df", &df}, {"tf", &tf}, {"idf", &idf}};
}


void TFIDF::reweight(const CorpusStatistics &collection) {
    reweight_single(*this, collection, [](const TermValues &df, Count documents) {
        // set_idf's formula, over the collection.
        const double log_doc_n = std::log(static_cast<double>(documents));
        TermValues idf;
        df.for_each([&](TermId id, double f) { idf[id] = tfidf_idf(log_doc_n, f); });
        return idf;
    });
}

}  // namespace quorvex
