// TF-IDF: a length-normalised frequency weight and its own idf.
//
//   idf[t] = ln(doc_n) − ln(df[t] + 1)     (two logarithms, one subtraction)
//   w(c, d) = c / d
//
// Compared with the BM25 idf, doc_n gets no + 1 and df gets + 1 instead of
// + 0.5: a term in every document has a negative idf, one in all but one 0.
// A document of length 0 gets 0/0, NaN, for every term.
#pragma once

#include <cmath>

#include "models/model.h"

namespace quorvex {

// idf of a term of frequency f, log_doc_n being ln(doc_n).
inline double tfidf_idf(double log_doc_n, double f) { return log_doc_n - std::log(f + 1.0); }

class TFIDF : public Base {
public:
    // No parameters: these hide set_tf, set_idf and set_model of Base.
    void set_tf();
    void set_idf();
    void set_model(const Corpus &corpus);
    static auto parameters() { return std::make_tuple(); }
    // The file has no avgdl: this model never reads it.
    KeyTable key_table() override;
    const char *name() const override { return "TFIDF"; }
    void reweight(const CorpusStatistics &collection) override;
};

}  // namespace quorvex
