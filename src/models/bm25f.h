// BM25F: documents made of several fields, each with its own length
// normalisation b[f] and weight w[f].
//
// The frequencies c_f of a term in the fields of a document (presences by
// default, counts in count mode) are weighted and length-normalised, summed
// into one combined frequency, and saturated once:
//   x = Σ_f (w[f]·c_f) / ((d_f·b[f]) / field_avgdl[f] + (1 − b[f]))
//   w(x) = ((k + 1)·x) / (k + x)
// Each field's share is evaluated in the order written (d_f·b[f], divided by
// field_avgdl[f], plus (1 − b[f]); the numerator divided by that) and added to
// the term's vector in field order. The idf counts fields, not documents:
//   idf[t] = ln(doc_n + 1) − ln(total_df[t] + 0.5)
//
// The corpus is field-major: corpus[f][j] is document j's field f.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "models/model.h"

namespace quorvex {

using FieldDocument = std::unordered_map<std::string, std::string>;

class BM25F : public Base {
public:
    double k = 0.0;
    std::vector<double> b;
    std::vector<double> w;
    std::vector<std::vector<Count>> field_dl;
    std::vector<double> field_avgdl;
    TermValues total_df;
    std::vector<TermValues> field_df;
    std::vector<FreqTable> field_freq;

    static auto parameters() {
        return std::make_tuple(parameter("k", &BM25F::k, 1.5),
                               parameter("b", &BM25F::b, std::vector<double>{0.75, 0.75}),
                               parameter("w", &BM25F::w, std::vector<double>{3.0, 1.0}));
    }

    // Other parameters than Base's: these hide set_tf, set_idf, set_model and
    // get_topk_docs of Base.
    void set_tf(Count field_n, double k, std::vector<double> b, std::vector<double> w);
    void set_idf();
    void set_model(const std::vector<Corpus> &corpus, double k, std::vector<double> b,
                   std::vector<double> w);
    // Takes the counts of one field from Base's tables, where init (or an
    // update's install_field_counts) left them, into the field tables, and
    // empties Base's again: one step of set_model per field.
    void take_field();
    // Written in one order, read in another.
    KeyTable key_table() override;
    const char *name() const override { return "BM25F"; }
    CorpusStatistics corpus_statistics() const override;
    void reweight(const CorpusStatistics &collection) override;
    std::vector<std::vector<FieldDocument>> get_topk_docs(const Corpus &queries,
                                                          const std::vector<FieldDocument> &docs,
                                                          Count n);
};

}  // namespace quorvex
