#include "models/bm25.h"

#include "models/weighting.h"
#include "persist/model_file.h"

namespace quorvex {

void BM25::set_tf(double k, double b) {
    const double avgdl = this->avgdl;
    weighting_pass(*this, uniform([=](double c, double d) { return bm25_weight(c, d, k, b, avgdl); }));
}

void BM25::set_model(const Corpus &corpus, double k, double b) {
    this->k = k;
    this->b = b;
    fit_corpus(corpus);
    set_tf(k, b);
}

static persist::KeyTable key_table(BM25 &m) { return persist::with_corpus_rows({{"k", &m.k}, {"b", &m.b}}, m); }

void BM25::save_model(const std::string &filepath) { persist::write_model_file(filepath, key_table(*this), vocab); }
void BM25::load_model(const std::string &filepath) { persist::read_model_file(filepath, key_table(*this), vocab); }

}  // namespace quorvex
