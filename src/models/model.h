// What every model needs from the core: Base, the parameter and key-table
// declarations, and the fit that most models share.
#pragma once

#include <type_traits>

#include "core/base.h"
#include "core/key_table.h"

namespace quorvex {

// Runs a fit on a fresh object of the model's class and then moves its state
// into the model: a fit that fails part way (memory, or a corpus changed while
// it is read) leaves the model exactly as it was. A fit replaces every table
// anyway, so fitting a fresh object gives the same tables.
template <class Model, class Fit>
void fit_aside(Model &model, Fit fit) {
    static_assert(std::is_nothrow_move_assignable_v<Model>);
    Model fresh;
    fresh.counts = model.counts;  // a setting, not fitted state
    fit(fresh);
    model = std::move(fresh);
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
// into the model's vocabulary.
TermValues collection_df(Vocabulary &vocab, const FieldStatistics &field);

// Throws std::invalid_argument unless the statistics hold `fields` fields.
void check_statistics(const CorpusStatistics &collection, std::size_t fields);

// Weights a single-field model again with the collection's statistics: df and
// idf (`idf_of(df, documents)`) of the collection, its mean length, then the
// model's set_tf with its stored parameters. Built aside and swapped in: a
// failure leaves the model as it was.
template <class Model, class Idf>
void reweight_single(Model &model, const CorpusStatistics &collection, Idf idf_of) {
    check_statistics(collection, 1);
    const std::size_t known = model.vocab.size();
    try {
        TermValues df = collection_df(model.vocab, collection.fields[0]);
        TermValues idf = idf_of(df, collection.documents);
        // The expression init uses: the mean of the collection's lengths.
        double avgdl = static_cast<double>(collection.fields[0].length) / static_cast<double>(collection.documents);
        auto swap_in = [&] {
            std::swap(model.df, df);
            std::swap(model.idf, idf);
            std::swap(model.avgdl, avgdl);
        };
        swap_in();
        try {
            std::apply([&](const auto &...p) { model.set_tf((model.*p.member)...); }, Model::parameters());
        } catch (...) {
            swap_in();  // back
            throw;
        }
    } catch (...) {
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
