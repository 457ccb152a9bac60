// A weight vector: one double per document.
//
// A term's weights in the documents that lack it are nearly all the same value
// (0.0 for most models, delta for BM25Plus), so a column is held as that `fill`
// value plus the documents, ascending, whose values may differ from it: storage
// grows with the documents that hold the term, not with the corpus. A column
// without such a common value is held dense. A column of a fit whose formula is
// the same for every term is derived: its term's postings weighed by a table
// the whole fit shares (core/derived_weights.h), with no value stored per
// document at all. Every form stands for exactly the same doubles, bit for bit,
// as the plain vector it replaces.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/array.h"
#include "core/derived_weights.h"
#include "core/freq_table.h"

namespace quorvex {

// The bits of a double: tells apart what == does not (the sign of zero, NaN
// payloads) and makes NaN equal to itself.
inline std::uint64_t bit_pattern(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

class Column {
public:
    enum class Kind : std::uint8_t { sparse, dense, derived };
    // The place of a derived column whose term has no postings: every
    // document gets the weight of absence.
    static constexpr std::size_t no_postings = SIZE_MAX;

    Column() = default;
    static Column sparse(std::uint64_t size, double fill, Array<DocId> positions, Array<double> values);
    static Column dense(Array<double> values);
    static Column derived(std::shared_ptr<const DerivedWeights> weights, std::size_t place);
    // Sparse around the most common value when at least half of the values
    // share its bits, dense otherwise.
    static Column from_values(std::vector<double> values);

    Kind kind() const { return kind_; }
    std::uint64_t size() const {
        return kind_ == Kind::dense ? values_.size() : kind_ == Kind::derived ? derived_->documents : size_;
    }
    bool is_dense() const { return kind_ == Kind::dense; }
    bool is_derived() const { return kind_ == Kind::derived; }
    double fill() const { return kind_ == Kind::derived ? derived_->fill : fill_; }
    // Sparse: the listed positions and their values. Dense: positions() is empty
    // and values() holds every value. Derived: neither (see listed()).
    const Array<DocId> &positions() const { return positions_; }
    const Array<double> &values() const { return values_; }
    // Derived: the shared table and the term's place in its postings.
    const DerivedWeights &weights() const { return *derived_; }
    const std::shared_ptr<const DerivedWeights> &shared_weights() const { return derived_; }
    std::size_t place() const { return place_; }
    bool has_postings() const { return place_ != no_postings; }

    // The number of documents listed apart from the fill (sparse, derived), or
    // of all values (dense).
    std::uint64_t listed() const;
    // f(document, value) for every listed document, ascending (every document
    // for a dense column).
    template <class F>
    void for_each_listed(F f) const;

    // Writes the size() values to out[0], out[1], ...
    void materialize(double *out) const;
    std::vector<double> to_vector() const;
    // The same values as a sparse or dense column of its own.
    Column explicit_form() const;

    // out[j] = op(a[j], b[j]) for j < n and a[j] for j >= n; a must hold at least
    // n values, b exactly n.
    template <class Op>
    static Column combine(const Column &a, const Column &b, std::uint64_t n, Op op);
    // v = f(v) for the first n values.
    template <class F>
    void transform(std::uint64_t n, F f);

private:
    Kind kind_ = Kind::sparse;
    std::uint64_t size_ = 0;
    double fill_ = 0.0;
    Array<DocId> positions_;
    Array<double> values_;
    std::shared_ptr<const DerivedWeights> derived_;
    std::size_t place_ = no_postings;
};

template <class F>
void Column::for_each_listed(F f) const {
    if (kind_ == Kind::dense) {
        for (std::size_t i = 0; i < values_.size(); ++i) {
            f(static_cast<DocId>(i), values_[i]);
        }
        return;
    }
    if (kind_ == Kind::sparse) {
        for (std::size_t k = 0; k < positions_.size(); ++k) {
            f(positions_[k], values_[k]);
        }
        return;
    }
    // The postings merged with the background documents that lack the term.
    const DerivedWeights &w = *derived_;
    const Array<DocId> &back = w.background_docs;
    std::size_t k = 0;
    if (place_ != no_postings) {
        const FreqTable &postings = w.postings;
        DocId docs[posting_block];
        Count counts[posting_block];
        double weights[posting_block];
        for (std::uint64_t b = postings.first_block(place_); b < postings.end_block(place_); ++b) {
            const std::size_t n = postings.decode(place_, b, docs, counts);
            w.weigh(docs, counts, n, weights);
            for (std::size_t j = 0; j < n; ++j) {
                for (; k < back.size() && back[k] < docs[j]; ++k) {
                    f(back[k], w.background_values[k]);
                }
                k += k < back.size() && back[k] == docs[j];
                f(docs[j], weights[j]);
            }
        }
    }
    for (; k < back.size(); ++k) {
        f(back[k], w.background_values[k]);
    }
}

template <class Op>
Column Column::combine(const Column &a_in, const Column &b_in, std::uint64_t n, Op op) {
    const Column a = a_in.is_derived() ? a_in.explicit_form() : a_in;
    const Column b = b_in.is_derived() ? b_in.explicit_form() : b_in;
    if (a.is_dense() || b.is_dense() || a.size_ != n || b.size_ != n) {
        std::vector<double> left = a.to_vector();
        const std::vector<double> right = b.to_vector();
        for (std::uint64_t j = 0; j < n; ++j) {
            left[j] = op(left[j], right[j]);
        }
        return from_values(std::move(left));
    }
    // Merge the two position lists; a position listed by one side only takes
    // the other side's fill.
    std::vector<DocId> positions;
    std::vector<double> values;
    positions.reserve(a.positions_.size() + b.positions_.size());
    values.reserve(a.positions_.size() + b.positions_.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.positions_.size() || j < b.positions_.size()) {
        const DocId pa = i < a.positions_.size() ? a.positions_[i] : UINT32_MAX;
        const DocId pb = j < b.positions_.size() ? b.positions_[j] : UINT32_MAX;
        if (pa < pb) {
            positions.push_back(pa);
            values.push_back(op(a.values_[i++], b.fill_));
        } else if (pb < pa) {
            positions.push_back(pb);
            values.push_back(op(a.fill_, b.values_[j++]));
        } else {
            positions.push_back(pa);
            values.push_back(op(a.values_[i++], b.values_[j++]));
        }
    }
    return sparse(n, op(a.fill_, b.fill_), std::move(positions), std::move(values));
}

template <class F>
void Column::transform(std::uint64_t n, F f) {
    if (is_derived()) {
        *this = explicit_form();
    }
    if (is_dense() || size_ != n) {
        std::vector<double> all = to_vector();
        for (std::uint64_t j = 0; j < n; ++j) {
            all[j] = f(all[j]);
        }
        *this = from_values(std::move(all));
        return;
    }
    fill_ = f(fill_);
    for (double &v : values_.edit()) {
        v = f(v);
    }
}

}  // namespace quorvex
