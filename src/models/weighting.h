// The weighting pass that every model uses to build its weight vectors.
//
// For a term t, the presence vector holds, for every document i < doc_n, 1.0
// when document i's count table holds t and 0.0 otherwise: only membership
// counts, never the number of occurrences. A model turns each element into a
// weight w(c, dl[i]) with its own formula; the pass stores the result as tf[t]
// for every term of df, and leaves the other entries of tf alone.
#pragma once

#include <unordered_map>
#include <vector>

#include "core/base.h"

namespace quorvex {

// Ascending indices of the documents, among the first doc_n, whose count table
// holds each term.
using Postings = std::unordered_map<Term, std::vector<Count>>;
Postings build_postings(const std::vector<TermCounts> &freq, Count doc_n);

// 1.0 at the listed documents, 0.0 at every other of the doc_n documents.
WeightVector presence_vector(const std::vector<Count> *documents, Count doc_n);

// Throws when a table that the pass reads by document index holds fewer than
// doc_n entries (possible only for tables written by hand).
void check_covers(const char *table, std::size_t size, Count doc_n);

// Runs the pass over the terms of df. `term_weight(term, presence)` is called
// once per term, before its vector is weighted, and returns the weight formula
// w(c, d) for that term; models with one formula for all terms use `uniform`.
template <class TermWeight>
void weighting_pass(Base &model, TermWeight term_weight) {
    check_covers("dl", model.dl.size(), model.doc_n);
    check_covers("freq", model.freq.size(), model.doc_n);
    const Postings postings = build_postings(model.freq, model.doc_n);
    // The vocabulary is taken first: a model's per-term step may add to df.
    std::vector<Term> vocabulary;
    vocabulary.reserve(model.df.size());
    for (const auto &entry : model.df) {
        vocabulary.push_back(entry.first);
    }
    for (const Term &term : vocabulary) {
        auto found = postings.find(term);
        WeightVector weights =
            presence_vector(found == postings.end() ? nullptr : &found->second, model.doc_n);
        auto weight = term_weight(term, static_cast<const WeightVector &>(weights));
        for (Count i = 0; i < model.doc_n; ++i) {
            weights[i] = weight(weights[i], static_cast<double>(model.dl[i]));
        }
        model.tf[term] = std::move(weights);
    }
}

// Adapts a formula w(c, d) that is the same for every term.
template <class Weight>
auto uniform(Weight weight) {
    return [weight](const Term &, const WeightVector &) { return weight; };
}

}  // namespace quorvex
