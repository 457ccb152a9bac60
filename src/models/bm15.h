// BM15: BM25 without length normalisation (b fixed at 0).
//
//   w(c) = (k + 1)·c / (c + k)
//
// Evaluated in this order:  x = c + k;  w = ((k + 1)·c) / x
// Neither dl nor avgdl is read. In presence mode a document holding the term
// gets exactly 1.0 and one lacking it 0.0, whenever k is neither 0 nor -1.
#pragma once

#include "models/model.h"

namespace quorvex {

class BM15 : public Base {
public:
    double k = 0.0;

    static auto parameters() { return std::make_tuple(parameter("k", &BM15::k, 1.5)); }

    // One parameter: these hide the two-parameter virtual set_tf and set_model of
    // Base, which stay empty for this class.
    void set_tf(double k);
    void set_model(const Corpus &corpus, double k);
    KeyTable key_table() override;
    const char *name() const override { return "BM15"; }
    void reweight(const CorpusStatistics &collection) override;
};

}  // namespace quorvex
