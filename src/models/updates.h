// Adding documents to a fitted model and removing them, with the result of
// a fit of the resulting corpus under the model's parameters, bit for bit.
//
// core/corpus_update.h brings the counts (vocabulary, postings, lengths) to
// what counting the resulting corpus gives, at the cost of the change. The
// model then weighs them exactly as its set_model weighs a counted corpus:
// the same code from the counts on, on a fresh object that moves in at the
// end, so a failure leaves the model as it was. That weighting is per
// length class and per term, not per token: the statistics that every
// weight depends on (doc_n, avgdl) change with every document. BM25T fits
// each term's k over all of the term's documents, so its k values are
// fitted again.
//
// What is refitted is the collection the counts (freq and dl, BM25F's
// field_freq and field_dl) describe, with the parameters the object holds
// (k, b, ...: those of the last set_model, or as written since). Tables
// written by hand beside those counts (tf, idf, df...) are replaced, as a
// refit replaces them; counts that do not describe doc_n documents are
// refused.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/corpus_update.h"
#include "models/bm25f.h"
#include "models/model.h"
#include "models/tfidf.h"

namespace quorvex {

CurrentCounts current_counts(const Base &model);
CurrentCounts current_counts(const BM25F &model);

// Moves in a fit of `counts` under the model's parameters and count mode.
template <class Model>
void refit_counts(Model &model, UpdatedCounts counts) {
    fit_aside(model, [&](Model &fresh) {
        std::apply([&](const auto &...p) { ((fresh.*p.member = model.*p.member), ...); }, Model::parameters());
        fresh.vocab = std::move(counts.vocab);
        if constexpr (std::is_same_v<Model, BM25F>) {
            // As set_model: b and w cut to the fields, each field counted,
            // then the weights, then idf.
            fresh.b.resize(counts.fields.size());
            fresh.w.resize(counts.fields.size());
            for (FieldCounts &field : counts.fields) {
                fresh.install_field_counts(std::move(field.table), std::move(field.lengths), field.total);
                fresh.take_field();
            }
            fresh.set_tf(counts.fields.size(), fresh.k, fresh.b, fresh.w);
            fresh.set_idf();
        } else {
            FieldCounts &field = counts.fields.at(0);
            fresh.install_field_counts(std::move(field.table), std::move(field.lengths), field.total);
            if constexpr (std::is_same_v<Model, TFIDF>) {
                fresh.set_idf();
                fresh.set_tf();
            } else {
                fresh.Base::set_idf();
                std::apply([&](const auto &...p) { fresh.set_tf((fresh.*p.member)...); }, Model::parameters());
            }
        }
        fresh.analyzer = model.analyzer;
    });
}

// Appends documents: `fields[f]` holds field f of each (one field for every
// model but BM25F). Returns whether the term order is certainly a refit's
// (always, for an addition to a model whose order was).
template <class Model>
bool add_documents(Model &model, const std::vector<Corpus> &fields) {
    UpdatedCounts counts = add_counts(current_counts(model), fields);
    const bool known = counts.order_known;
    refit_counts(model, std::move(counts));
    return known;
}

// Removes the documents `removed` (ascending, distinct, below doc_n).
template <class Model>
bool remove_documents(Model &model, const std::vector<DocId> &removed) {
    UpdatedCounts counts = remove_counts(current_counts(model), removed);
    const bool known = counts.order_known;
    refit_counts(model, std::move(counts));
    return known;
}

}  // namespace quorvex
