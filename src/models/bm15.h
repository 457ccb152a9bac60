// BM15: BM25 without length normalisation (b fixed at 0).
//
//   w(c) = (k + 1)·c / (c + k)
//
// Evaluated in this order:  x = c + k;  w = ((k + 1)·c) / x
// Neither dl nor avgdl is read: a document holding the term gets exactly 1.0 and
// one lacking it 0.0, whenever k is neither 0 nor -1.
#pragma once

#include "core/base.h"

namespace quorvex {

class BM15 : public Base {
public:
    double k = 0.0;

    // One parameter: these hide the two-parameter virtual set_tf and set_model of
    // Base, which stay empty for this class.
    void set_tf(double k);
    void set_model(const Corpus &corpus, double k);
    void save_model(const std::string &filepath) override;
    void load_model(const std::string &filepath) override;
};

}  // namespace quorvex
