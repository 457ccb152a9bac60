// BM11: BM25 with full length normalisation (b fixed at 1).
//
//   w(c, d) = (k + 1)·c / (k·d/avgdl + c)
//
// Evaluated in this order:  x = d / avgdl;  x = x·k;  x = x + c;  w = ((k + 1)·c) / x
// A document of length 0 gets 0/0, NaN, for every term.
#pragma once

#include "models/model.h"

namespace quorvex {

class BM11 : public Base {
public:
    double k = 0.0;

    static auto parameters() { return std::make_tuple(parameter("k", &BM11::k, 1.5)); }

    // One parameter: these hide the two-parameter virtual set_tf and set_model of
    // Base, which stay empty for this class.
    void set_tf(double k);
    void set_model(const Corpus &corpus, double k);
    KeyTable key_table() override;
    const char *name() const override { return "BM11"; }
    void reweight(const CorpusStatistics &collection) override;
};

}  // namespace quorvex
