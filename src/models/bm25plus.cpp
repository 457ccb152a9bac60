#include "models/bm25plus.h"

#include "models/bm25.h"
#include "models/weighting.h"
#include "persist/model_file.h"

namespace quorvex {

void BM25Plus::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    weighting_pass(*this, uniform([=](double c, double d) { return bm25_weight(c, d, k, b, avgdl) + delta; }));
}

void BM25Plus::set_model(const Corpus &corpus, double k, double b, double delta) {
    this->k = k;
    this->b = b;
    this->delta = delta;
    fit_corpus(corpus);
    set_tf(k, b, delta);
}

// One file layout for BM25L and BM25Plus.
static persist::KeyTable key_table(BM25Plus &m) {
    return persist::with_corpus_rows({{"k", &m.k}, {"b", &m.b}, {"delta", &m.delta}}, m);
}

void BM25Plus::save_model(const std::string &filepath) { persist::write_model_file(filepath, key_table(*this), vocab); }
void BM25Plus::load_model(const std::string &filepath) { persist::read_model_file(filepath, key_table(*this), vocab); }

}  // namespace quorvex
