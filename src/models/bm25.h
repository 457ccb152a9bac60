// BM25: saturation k and length normalisation b.
//
//   w(c, d) = (k + 1)·c / (k·(1 − b + b·d/avgdl) + c)
//
// c is the term's frequency in the document (its presence, 0 or 1, by default;
// its count in count mode: models/weighting.h), d the document's length.
// Evaluated in this order, which the results depend on bit for bit:
//   x = d·b;  x = x / avgdl;  x = x + (1 − b);  x = x·k;  x = x + c;
//   w = ((k + 1)·c) / x
// No guards: a zero denominator gives the IEEE quotient (0/0 is NaN).
#pragma once

#include "models/model.h"

namespace quorvex {

inline double bm25_weight(double c, double d, double k, double b, double avgdl) {
    double x = d * b;
    x = x / avgdl;
    x = x + (1.0 - b);
    x = x * k;
    x = x + c;
    return ((k + 1.0) * c) / x;
}

class BM25 : public Base {
public:
    double k = 0.0;
    double b = 0.0;

    static auto parameters() { return std::make_tuple(parameter("k", &BM25::k, 1.5), parameter("b", &BM25::b, 0.75)); }

    void set_tf(double k, double b) override;
    void set_model(const Corpus &corpus, double k, double b) override;
    KeyTable key_table() override;
    const char *name() const override { return "BM25"; }
    void reweight(const CorpusStatistics &collection) override;
};

}  // namespace quorvex
