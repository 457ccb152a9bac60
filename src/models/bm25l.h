// BM25L: BM25 with the length-normalised frequency shifted by delta before
// saturation.
//
//   L = 1 − b + b·d/avgdl;  c' = c / L + delta;  w = (k + 1)·c' / (c' + k)
//
// Evaluated in this order:  x = d·b;  x = x / avgdl;  x = x + (1 − b);
//   c' = c / x;  c' = c' + delta;  w = ((k + 1)·c') / (c' + k)
// A document lacking the term gets (k + 1)·delta / (delta + k), not 0.
#pragma once

#include "models/model.h"

namespace quorvex {

class BM25L : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    static auto parameters() {
        return std::make_tuple(parameter("k", &BM25L::k, 1.5), parameter("b", &BM25L::b, 0.75),
                               parameter("delta", &BM25L::delta, 1.0));
    }

    // Three parameters: these hide the virtual set_tf and set_model of Base.
    void set_tf(double k, double b, double delta);
    void set_model(const Corpus &corpus, double k, double b, double delta);
    // One file layout for BM25L and BM25Plus.
    KeyTable key_table() override;
    const char *name() const override { return "BM25L"; }
    void reweight(const CorpusStatistics &collection) override;
};

}  // namespace quorvex
