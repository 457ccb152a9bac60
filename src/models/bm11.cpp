#include "models/bm11.h"

#include "models/weighting.h"
#include "persist/model_file.h"

namespace quorvex {

void BM11::set_tf(double k) {
    const double avgdl = this->avgdl;
    weighting_pass(*this, uniform([=](double c, double d) {
                       double x = d / avgdl;
                       x = x * k;
                       x = x + c;
                       return ((k + 1.0) * c) / x;
                   }));
}

void BM11::set_model(const Corpus &corpus, double k) {
    this->k = k;
    fit_corpus(corpus);
    set_tf(k);
}

static persist::KeyTable key_table(BM11 &m) { return persist::with_corpus_rows({{"k", &m.k}}, m); }

void BM11::save_model(const std::string &filepath) { persist::write_model_file(filepath, key_table(*this), vocab); }
void BM11::load_model(const std::string &filepath) { persist::read_model_file(filepath, key_table(*this), vocab); }

}  // namespace quorvex
