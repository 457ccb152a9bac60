// BM11: BM25 with full length normalisation (b fixed at 1).
//
//   w(c, d) = (k + 1)·c / (k·d/avgdl + c)
//
// Evaluated in this order:  x = d / avgdl;  x = x·k;  x = x + c;  w = ((k + 1)·c) / x
// A document of length 0 gets 0/0, NaN, for every term.
#pragma once

#include "core/base.h"

namespace quorvex {

class BM11 : public Base {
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
