// The weighting pass that every model uses to build its weight vectors.
//
// For a term t, the presence vector holds, for every document i < doc_n, 1.0
// when document i's count table holds t and 0.0 otherwise: only membership
// counts, never the number of occurrences. A model turns each element into a
// weight w(c, dl[i]) with its own formula; the pass stores the result as tf[t]
// for every term of df, and leaves the other entries of tf alone.
//
// The weight depends on the document only through its length, and documents
// have few distinct lengths. So the pass evaluates the formula once per
// distinct length for the documents that lack the term, and stores a column:
// the value most of them share, plus the documents that hold the term and any
// lacking document whose weight differs (such as NaN for an empty document).
// Every stored value is the formula's own result for that document, bit for bit.
#pragma once

#include <cstring>
#include <type_traits>
#include <vector>

#include "core/base.h"

namespace quorvex {

// The distinct lengths among the first doc_n documents.
struct LengthClasses {
    std::vector<Count> lengths;            // the length of each class
    std::vector<std::uint32_t> of_doc;     // the class of each document
    std::vector<std::uint64_t> documents;  // the number of documents of each class
};
LengthClasses length_classes(const Count *dl, Count doc_n);

// What the documents lacking a term get: `fill` for most, and the listed ones
// (ascending) their own value.
struct Background {
    double fill = 0.0;
    std::vector<DocId> docs;
    std::vector<double> values;
};
// From one value per length class: the fill is the value of the most
// documents; documents of classes whose value has other bits are listed.
Background background(const LengthClasses &classes, const std::vector<double> &class_values);

// A column of doc_n values: `holding(i)` for the documents [first, last) of the
// postings, the background for the others.
template <class Holding>
Column term_column(const DocId *first, const DocId *last, Count doc_n, const Background &lacking, Holding holding) {
    std::vector<DocId> positions;
    std::vector<double> values;
    positions.reserve(static_cast<std::size_t>(last - first) + lacking.docs.size());
    values.reserve(positions.capacity());
    std::size_t k = 0;
    for (const DocId *p = first; p != last; ++p) {
        for (; k < lacking.docs.size() && lacking.docs[k] < *p; ++k) {
            positions.push_back(lacking.docs[k]);
            values.push_back(lacking.values[k]);
        }
        if (k < lacking.docs.size() && lacking.docs[k] == *p) {
            ++k;
        }
        positions.push_back(*p);
        values.push_back(holding(*p));
    }
    for (; k < lacking.docs.size(); ++k) {
        positions.push_back(lacking.docs[k]);
        values.push_back(lacking.values[k]);
    }
    return Column::sparse(doc_n, lacking.fill, std::move(positions), std::move(values));
}

// A formula w(c, d) that is the same for every term.
template <class Weight>
struct Uniform {
    Weight weight;
};
template <class Weight>
Uniform<Weight> uniform(Weight weight) {
    return {weight};
}
template <class T>
struct is_uniform : std::false_type {};
template <class Weight>
struct is_uniform<Uniform<Weight>> : std::true_type {};

// Runs the pass over the terms of df. `weights` is either uniform(w) or a
// factory `(term, holders, count) -> w` called once per term, before its
// column is built, with the ascending documents that hold the term.
template <class Weights>
void weighting_pass(Base &model, Weights weights) {
    check_covers("dl", model.dl.size(), model.doc_n);
    check_covers("freq", model.freq.documents(), model.doc_n);
    model.freq.check();
    const Count doc_n = model.doc_n;
    const LengthClasses classes = length_classes(model.dl.data(), doc_n);
    auto class_values = [&](auto w, double c) {
        std::vector<double> values;
        values.reserve(classes.lengths.size());
        for (Count length : classes.lengths) {
            values.push_back(w(c, static_cast<double>(length)));
        }
        return values;
    };
    // The vocabulary is taken first: a model's per-term step may add to df.
    const std::vector<TermId> vocabulary = model.df.keys();
    const FreqTable &freq = model.freq;
    // The new columns are built aside, in a copy of tf (which shares the
    // columns it keeps), and moved in at the end: a pass that fails part way
    // leaves tf as it was.
    WeightTable next = model.tf;
    if constexpr (is_uniform<Weights>::value) {
        const Background lacking = background(classes, class_values(weights.weight, 0.0));
        const std::vector<double> holding = class_values(weights.weight, 1.0);
        for (TermId term : vocabulary) {
            const DocId *docs = freq.docs();
            next[term] = term_column(docs + freq.begin(term), docs + freq.end_before(term, doc_n), doc_n, lacking,
                                         [&](DocId i) { return holding[classes.of_doc[i]]; });
        }
    } else {
        for (TermId term : vocabulary) {
            const DocId *first = freq.docs() + freq.begin(term);
            const DocId *last = freq.docs() + freq.end_before(term, doc_n);
            auto w = weights(term, first, static_cast<std::size_t>(last - first));
            const Background lacking = background(classes, class_values(w, 0.0));
            next[term] = term_column(first, last, doc_n, lacking,
                                         [&](DocId i) { return w(1.0, static_cast<double>(model.dl[i])); });
        }
    }
    model.tf = std::move(next);
}

}  // namespace quorvex
