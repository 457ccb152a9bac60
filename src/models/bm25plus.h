// BM25Plus: the BM25 weight with delta added after saturation.
//
//   w(c, d) = (k + 1)·c / (k·(1 − b + b·d/avgdl) + c) + delta
//
// Evaluated as BM25 (x = d·b; x = x / avgdl; x = x + (1 − b); x = x·k; x = x + c;
// ((k + 1)·c) / x), then + delta. A document lacking the term gets delta, not 0.
#pragma once

#include "models/model.h"

namespace quorvex {

class BM25Plus : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    static auto parameters() {
        return std::make_tuple(parameter("k", &BM25Plus::k, 1.5), parameter("b", &BM25Plus::b, 0.75),
                               parameter("delta", &BM25Plus::delta, 1.0));
    }

    // Three parameters: these hide the virtual set_tf and set_model of Base.
    void set_tf(double k, double b, double delta);
    void set_model(const Corpus &corpus, double k, double b, double delta);
    // One file layout for BM25L and BM25Plus.
    KeyTable key_table() override;
    const char *name() const override { return "BM25Plus"; }
    void reweight(const CorpusStatistics &collection) override;
};

}  // namespace quorvex
