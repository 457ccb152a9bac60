#include "models/bm15.h"

#include "models/weighting.h"
#include "persist/model_file.h"

namespace quorvex {

void BM15::set_tf(double k) {
    weighting_pass(*this, uniform([=](double c, double) {
                       const double x = c + k;
                       return ((k + 1.0) * c) / x;
                   }));
}

void BM15::set_model(const Corpus &corpus, double k) {
    this->k = k;
    fit_corpus(corpus);
    set_tf(k);
}

static persist::KeyTable key_table(BM15 &m) { return persist::with_corpus_rows({{"k", &m.k}}, m); }

void BM15::save_model(const std::string &filepath) { persist::write_model_file(filepath, key_table(*this), vocab); }
void BM15::load_model(const std::string &filepath) { persist::read_model_file(filepath, key_table(*this), vocab); }

}  // namespace quorvex
