// BM25T: BM25 with a saturation parameter fitted for every term.
//
// For term t the fit starts from k and runs a damped Newton iteration on
//   F(x) = (g(x) − target)²,  target = (sum_log_c + 1) / df[t],
// with the gain g(x) = ln(x)·x/(x − 1) for x > 1 (g(x) = x, g′(x) = 0 otherwise)
// and sum_log_c = Σ ln(c_j / ((d_j / avgdl)·b + (1 − b))) over the documents j
// holding t, where c_j is 1 in presence mode and t's count in document j in
// count mode (a term of c_j = 0 in a hand-written table adds nothing: only
// ratios above 0 are summed). The fitted k_t is kept in optk_set, and the
// term's weights are the BM25 weights under k_t:
//   w(c, d) = ((k_t + 1)·c) / (((d·b) / avgdl + (1 − b))·k_t + c)
// The two normalisations keep their own evaluation orders, (d / avgdl)·b in the
// fit and (d·b) / avgdl in the weight; they may differ in the last bit.
#pragma once

#include <cstdint>
#include <string_view>

#include "models/model.h"

namespace quorvex {

class BM25T : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    std::uint32_t max_iter = 0;
    TermValues optk_set;

    static auto parameters() {
        return std::make_tuple(parameter("k", &BM25T::k, 1.5), parameter("b", &BM25T::b, 0.75),
                               parameter("eps", &BM25T::eps, 0.05),
                               parameter("max_iter", &BM25T::max_iter, std::uint32_t{100}));
    }

    // Four parameters: these hide the virtual set_tf and set_model of Base.
    void set_tf(double k, double b, double eps, std::uint32_t max_iter);
    double compute_optimal_k(std::string_view word, double k, double sum_log_c, double eps,
                             std::uint32_t max_iter);
    void set_model(const Corpus &corpus, double k, double b, double eps, std::uint32_t max_iter);
    KeyTable key_table() override;
    const char *name() const override { return "BM25T"; }
    void reweight(const CorpusStatistics &collection) override;

private:
    double fit_k(TermId word, double k, double sum_log_c, double eps, std::uint32_t max_iter);
};

}  // namespace quorvex
