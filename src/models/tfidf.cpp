#include "models/tfidf.h"

#include <cmath>

#include "models/weighting.h"
#include "persist/model_file.h"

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

// The file has no avgdl: this model never reads it.
static persist::KeyTable key_table(TFIDF &m) {
    return {{"dl", &m.dl}, {"doc_n", &m.doc_n}, {"freq", &m.freq}, {"df", &m.df}, {"tf", &m.tf}, {"idf", &m.idf}};
}

void TFIDF::save_model(const std::string &filepath) { persist::write_model_file(filepath, key_table(*this), vocab); }
void TFIDF::load_model(const std::string &filepath) { persist::read_model_file(filepath, key_table(*this), vocab); }

}  // namespace quorvex
