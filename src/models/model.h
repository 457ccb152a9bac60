// What every model needs from the core: Base, the parameter and key-table
// declarations, and the fit that most models share.
#pragma once

#include <type_traits>

#include "core/base.h"
#include "core/key_table.h"
#include "core/memory.h"

namespace quorvex {

// Runs a fit on a fresh object of the model's class and then moves its state
// into the model: a fit that fails part way (memory, or a corpus changed while
// it is read) leaves the model exactly as it was. A fit replaces every table
// anyway, so fitting a fresh object gives the same tables.
template <class Model, class Fit>
void fit_aside(Model &model, Fit fit) {
    static_assert(std::is_nothrow_move_assignable_v<Model>);
    {
        Model fresh;
        fresh.counts = model.counts;  // a setting, not fitted state
        fit(fresh);
        model = std::move(fresh);
    }
    release_freed_memory();
}

// The fit of a model whose set_tf takes exactly its parameters: store them,
// count the corpus, compute Base's idf, then weight.
template <class Model, class... Args>
void fit_model(Model &model, const Corpus &corpus, Args... args) {
    fit_aside(model, [&](Model &fresh) {
        store_parameters(fresh, Model::parameters(), args...);
        fresh.fit_corpus(corpus);
        fresh.set_tf(args...);
    });
}

// The collection's document frequencies of one field, their terms interned
// into the model's vocabulary; with `own_terms_only`, only the terms the
// model already knows.
TermValues collection_df(Vocabulary &vocab, const FieldStatistics &field, bool own_terms_only = false);

// Whether every column of the table gives +0.0 or -0.0 to the documents its
// term is absent from (those the postings do not list): then a term missing
// from a shard adds nothing to any of its scores, and needs no column there.
bool zero_for_absent_terms(const WeightTable &tf, const FreqTable &postings, Count doc_n);

// Throws std::invalid_argument unless the statistics hold `fields` fields.
void check_statistics(const CorpusStatistics &collection, std::size_t fields);

// Weights a single-field model again with the collection's statistics: df and
// idf (`idf_of(df, documents)`) of the collection, its mean length, then the
// model's set_tf with its stored parameters. Built aside and swapped in: a
// failure leaves the model as it was.
//
// The shard's own terms are weighted first. When the model gives documents
// lacking a term exactly ±0.0 (BM25 and most models with ordinary
// parameters), the collection's other terms add nothing to this shard's
// scores and get no column: a shard holds its own terms only. Otherwise
// (BM25L, BM25Plus, degenerate parameters) every term of the collection gets
// its column of the weight of absence.
template <class Model, class Idf>
void reweight_single(Model &model, const CorpusStatistics &collection, Idf idf_of) {
    check_statistics(collection, 1);
    const std::size_t known = model.vocab.size();
    // The expression init uses: the mean of the collection's lengths.
    const double collection_avgdl =
        static_cast<double>(collection.fields[0].length) / static_cast<double>(collection.documents);
    const double old_avgdl = model.avgdl;
    TermValues old_df = model.df;
    TermValues old_idf = model.idf;
    WeightTable old_tf = model.tf;
    auto weigh = [&](bool own_terms_only) {
        TermValues df = collection_df(model.vocab, collection.fields[0], own_terms_only);
        TermValues idf = idf_of(df, collection.documents);
        model.df = std::move(df);
        model.idf = std::move(idf);
        model.avgdl = collection_avgdl;
        std::apply([&](const auto &...p) { model.set_tf((model.*p.member)...); }, Model::parameters());
    };
    try {
        weigh(true);
        if (!zero_for_absent_terms(model.tf, model.freq, model.doc_n)) {
            weigh(false);
        }
    } catch (...) {
        model.df = std::move(old_df);
        model.idf = std::move(old_idf);
        model.tf = std::move(old_tf);
        model.avgdl = old_avgdl;
        model.vocab.truncate(known);
        throw;
    }
}

// The idf of the BM25 family over the collection: ln(N + 1) − ln(df + 0.5).
inline TermValues collection_idf(const TermValues &df, Count documents) {
    TermValues idf;
    fill_idf(idf, df, documents);
    return idf;
}

}  // namespace quorvex
