// The weighting pass that every model uses to build its weight vectors.
//
// For a term t, the pass reads one value c per document i < doc_n, the term's
// frequency there, and a model turns it into a weight w(c, dl[i]) with its own
// formula. In presence mode (the default) c is 1.0 when document i's count
// table holds t and 0.0 otherwise: only membership counts, never the number of
// occurrences. In count mode (`Base::counts`) c is the number of occurrences,
// and 0.0 for a document lacking t as before. The pass stores the result as
// tf[t] for every term of df, and leaves the other entries of tf alone.
//
// For the documents lacking the term, the weight depends on the document only
// through its length, and documents have few distinct lengths. So the pass
// evaluates the formula once per distinct length for them, and stores a
// column: the value most of them share, plus the documents that hold the term
// and any lacking document whose weight differs (such as NaN for an empty
// document). A holding document's weight comes from the same per-length table
// when its c is 1.0, and from the formula itself for any other count. Every
// stored value is the formula's own result for that document, bit for bit.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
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
LengthClasses length_classes(const DocLengths &dl, Count doc_n);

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

// The postings of `freq` below document n: the table itself when it holds no
// other, else a copy without the others.
FreqTable postings_before(const FreqTable &freq, Count n);

// The (class, count) pairs of the postings whose count is at least
// DerivedWeights::dense_counts, each once, ascending.
std::vector<std::pair<std::uint32_t, Count>> large_count_pairs(const FreqTable &postings,
                                                               const std::vector<std::uint32_t> &class_of_doc);
// The same, each posting's class given by class_of (UINT32_MAX: a posting
// left out).
std::vector<std::pair<std::uint32_t, Count>> large_count_pairs(const FreqTable &postings,
                                                               const std::function<std::uint32_t(DocId)> &class_of);

// The documents among the first doc_n that hold a term, ascending, and the
// frequency c that each gives the formula: 1.0 in presence mode, the term's
// count in the document in count mode. Decoded from the postings, into
// buffers that serve term after term.
class Holders {
public:
    explicit Holders(bool counts) : counts_(counts) {}
    Holders(const FreqTable &freq, TermId term, Count doc_n, bool counts) : counts_(counts) {
        load(freq, term, doc_n);
    }
    void load(const FreqTable &freq, TermId term, Count doc_n);

    std::size_t size() const { return docs_.size(); }
    // The holders' documents, docs()[0] to docs()[size() - 1].
    const DocId *docs() const { return docs_.data(); }
    DocId doc(std::size_t h) const { return docs_[h]; }
    Count count(std::size_t h) const { return count_of_[h]; }
    double c(std::size_t h) const { return counts_ ? static_cast<double>(count_of_[h]) : 1.0; }
    bool counts() const { return counts_; }

private:
    bool counts_;
    std::vector<DocId> docs_;
    std::vector<Count> count_of_;
};

// A column of doc_n values: `holding(h, i)` for the h-th holder, document i,
// the background for the documents lacking the term.
template <class Holding>
Column term_column(const Holders &holders, Count doc_n, const Background &lacking, Holding holding) {
    std::vector<DocId> positions;
    std::vector<double> values;
    positions.reserve(holders.size() + lacking.docs.size());
    values.reserve(positions.capacity());
    // A walk over the documents themselves, not reads through `holders` by
    // index: the stores into the two vectors could alias `holders`, and the
    // loop would load it again on every posting.
    const DocId *first = holders.docs();
    const DocId *last = first + holders.size();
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
        values.push_back(holding(static_cast<std::size_t>(p - first), *p));
    }
    for (; k < lacking.docs.size(); ++k) {
        positions.push_back(lacking.docs[k]);
        values.push_back(lacking.values[k]);
    }
    return Column::sparse(doc_n, lacking.fill, std::move(positions), std::move(values));
}

// The weights of a term's holders under a formula that is the same for every
// term: `once[class]` is w(1.0, d) for each length class, and serves every
// holder of c = 1.0, which in count mode are most of them; any other count is
// evaluated. `lengths` are the documents' lengths, `of_doc` their classes.
template <class Weight>
Column uniform_column(const Holders &holders, Count doc_n, const Background &lacking, const Weight &w,
                      const std::vector<double> &once, const Count *lengths,
                      const std::vector<std::uint32_t> &of_doc) {
    if (!holders.counts()) {
        return term_column(holders, doc_n, lacking, [&](std::size_t, DocId i) { return once[of_doc[i]]; });
    }
    return term_column(holders, doc_n, lacking, [&](std::size_t h, DocId i) {
        const Count c = holders.count(h);
        return c == 1 ? once[of_doc[i]] : w(static_cast<double>(c), static_cast<double>(lengths[i]));
    });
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

// The weights of a fit under a formula w(c, d) that is the same for every
// term, as a table shared by every column (core/derived_weights.h): w(c, d)
// once per length class and count that the postings hold, w(0, d) once per
// class for the documents lacking a term. `postings` hold every posting below
// doc_n and no other.
template <class Weight>
std::shared_ptr<DerivedWeights> derive_weights(FreqTable postings, const LengthClasses &classes, Count doc_n,
                                               bool counts, const Weight &w) {
    auto derived = std::make_shared<DerivedWeights>();
    derived->documents = doc_n;
    derived->presence = !counts;
    const std::size_t n_classes = classes.lengths.size();
    derived->class_of_doc = DocClasses(classes.of_doc, n_classes);
    std::vector<double> dense(n_classes * DerivedWeights::dense_counts);
    std::vector<double> lacking(n_classes);
    for (std::size_t cls = 0; cls < n_classes; ++cls) {
        const double d = static_cast<double>(classes.lengths[cls]);
        lacking[cls] = w(0.0, d);
        const double once = w(1.0, d);
        for (std::size_t c = 0; c < DerivedWeights::dense_counts; ++c) {
            dense[cls * DerivedWeights::dense_counts + c] = !counts || c == 1 ? once : w(static_cast<double>(c), d);
        }
    }
    derived->dense = Array<double>(std::move(dense));
    // Counts beyond the dense table, per class: found in the postings.
    std::vector<std::uint64_t> large_offsets(n_classes + 1, 0);
    std::vector<std::uint64_t> large_counts;
    std::vector<double> large_values;
    if (counts) {
        std::vector<std::pair<std::uint32_t, Count>> pairs = large_count_pairs(postings, classes.of_doc);
        for (const auto &[cls, c] : pairs) {
            ++large_offsets[cls + 1];
            large_counts.push_back(c);
            large_values.push_back(w(static_cast<double>(c), static_cast<double>(classes.lengths[cls])));
        }
        for (std::size_t cls = 0; cls < n_classes; ++cls) {
            large_offsets[cls + 1] += large_offsets[cls];
        }
    }
    derived->set_large_counts(Array<std::uint64_t>(std::move(large_offsets)),
                              Array<std::uint64_t>(std::move(large_counts)), Array<double>(std::move(large_values)));
    Background absent = background(classes, lacking);
    derived->fill = absent.fill;
    derived->background_docs = Array<DocId>(std::move(absent.docs));
    derived->background_values = Array<double>(std::move(absent.values));
    derived->postings = std::move(postings);
    derived->compute_ranking_data();
    return derived;
}

// Runs the pass over the terms of df. `weights` is either uniform(w) or a
// factory `(term, holders) -> w` called once per term, before its column is
// built, with the documents that hold the term and their c.
template <class Weights>
void weighting_pass(Base &model, Weights weights) {
    if constexpr (is_uniform<Weights>::value) {
        if (model.uniform_sink != nullptr) {
            model.uniform_sink->take(weights.weight);
            return;
        }
    }
    check_covers("dl", model.dl.size(), model.doc_n);
    check_covers("freq", model.freq.documents(), model.doc_n);
    model.freq.check();
    const Count doc_n = model.doc_n;
    const bool counts = model.counts;
    const LengthClasses classes = length_classes(model.dl, doc_n);
    auto class_values = [&](auto w, double c) {
        std::vector<double> values;
        values.reserve(classes.lengths.size());
        for (Count length : classes.lengths) {
            values.push_back(w(c, static_cast<double>(length)));
        }
        return values;
    };
    // The vocabulary is taken first: a model's per-term step may add to df.
    std::vector<TermId> vocabulary = model.df.keys();
    const FreqTable &freq = model.freq;
    // The new columns are built aside, in a copy of tf (which shares the
    // columns it keeps), and moved in at the end: a pass that fails part way
    // leaves tf as it was.
    WeightTable next = model.tf;
    if constexpr (is_uniform<Weights>::value) {
        FreqTable postings = postings_before(freq, doc_n);
        const bool all = postings.term_ids().size() == vocabulary.size() &&
                         std::equal(vocabulary.begin(), vocabulary.end(), postings.term_ids().begin());
        auto derived = derive_weights(std::move(postings), classes, doc_n, counts, weights.weight);
        // The lengths, the same values, held by the classes the weights
        // keep anyway.
        DocLengths lengths =
            model.dl.size() == doc_n ? DocLengths(derived->class_of_doc, classes.lengths) : model.dl;
        next.install_derived(std::move(derived), all, all ? std::vector<TermId>{} : std::move(vocabulary));
        model.tf = std::move(next);
        model.dl = std::move(lengths);
        return;
    } else {
        Holders holders(counts);
        for (TermId term : vocabulary) {
            holders.load(freq, term, doc_n);
            auto w = weights(term, holders);
            const Background lacking = background(classes, class_values(w, 0.0));
            const DocLengths &lengths = model.dl;
            next[term] =
                counts ? term_column(holders, doc_n, lacking,
                                     [&](std::size_t h, DocId i) {
                                         return w(static_cast<double>(holders.count(h)),
                                                  static_cast<double>(lengths[i]));
                                     })
                       : term_column(holders, doc_n, lacking,
                                     [&](std::size_t, DocId i) { return w(1.0, static_cast<double>(lengths[i])); });
        }
    }
    model.tf = std::move(next);
}

}  // namespace quorvex
