#include "models/bm25l.h"

#include "models/weighting.h"
#include "persist/model_file.h"

namespace quorvex {

void BM25L::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    weighting_pass(*this, uniform([=](double c, double d) {
                       double x = d * b;
                       x = x / avgdl;
                       x = x + (1.0 - b);
                       double shifted = c / x;
                       shifted = shifted + delta;
                       return ((k + 1.0) * shifted) / (shifted + k);
                   }));
}

void BM25L::set_model(const Corpus &corpus, double k, double b, double delta) {
    this->k = k;
    this->b = b;
    this->delta = delta;
    fit_corpus(corpus);
    set_tf(k, b, delta);
}

// One file layout for BM25L and BM25Plus.
static persist::KeyTable key_table(BM25L &m) {
    return persist::with_corpus_rows({{"k", &m.k}, {"b", &m.b}, {"delta", &m.delta}}, m);
}

void BM25L::save_model(const std::string &filepath) { persist::write_model_file(filepath, key_table(*this), vocab); }
void BM25L::load_model(const std::string &filepath) { persist::read_model_file(filepath, key_table(*this), vocab); }

}  // namespace quorvex
