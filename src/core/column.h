// A weight vector: one double per document.
//
// A term's weights in the documents that lack it are nearly all the same value
// (0.0 for most models, delta for BM25Plus), so a column is held as that `fill`
// value plus the positions, ascending, whose values may differ from it: storage
// grows with the documents that hold the term, not with the corpus. A column
// without such a common value is held dense. Either way it stands for exactly
// the same doubles, bit for bit, as the plain vector it replaces.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/array.h"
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
    Column() = default;
    static Column sparse(std::uint64_t size, double fill, Array<DocId> positions, Array<double> values);
    static Column dense(Array<double> values);
    // Sparse around the most common value when at least half of the values
    // share its bits, dense otherwise.
    static Column from_values(std::vector<double> values);

    std::uint64_t size() const { return dense_ ? values_.size() : size_; }
    bool is_dense() const { return dense_; }
    double fill() const { return fill_; }
    // Sparse: the listed positions and their values. Dense: positions() is empty
    // and values() holds every value.
    const Array<DocId> &positions() const { return positions_; }
    const Array<double> &values() const { return values_; }

    // Writes the size() values to out[0], out[1], ...
    void materialize(double *out) const;
    std::vector<double> to_vector() const;

    // out[j] = op(a[j], b[j]) for j < n and a[j] for j >= n; a must hold at least
    // n values, b exactly n.
    template <class Op>
    static Column combine(const Column &a, const Column &b, std::uint64_t n, Op op);
    // v = f(v) for the first n values.
    template <class F>
    void transform(std::uint64_t n, F f);

private:
    bool dense_ = false;
    std::uint64_t size_ = 0;
    double fill_ = 0.0;
    Array<DocId> positions_;
    Array<double> values_;
};

template <class Op>
Column Column::combine(const Column &a, const Column &b, std::uint64_t n, Op op) {
    if (a.dense_ || b.dense_ || a.size_ != n || b.size_ != n) {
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
    if (dense_ || size_ != n) {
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
