#include "models/tfidf.h"

#include <cmath>

#include "models/weighting.h"

namespace quorvex {

void TFIDF::set_tf() {
    weighting_pass(*this, uniform([](double c, double d) { return c / d; }));
}

void TFIDF::set_idf() {
    const double log_doc_n = std::log(static_cast<double>(doc_n));
    df.for_each([&](TermId id, double f) { idf[id] = log_doc_n - std::log(f + 1.0); });
}

void TFIDF::set_model(const Corpus &corpus) {
    clear_fit();
    init(corpus);
    set_idf();
    set_tf();
}

KeyTable TFIDF::key_table() {
    return {{"dl", &dl}, {"doc_n", &doc_n}, {"freq", &freq}, {"df", &df}, {"tf", &tf}, {"idf", &idf}};
}

}  // namespace quorvex
