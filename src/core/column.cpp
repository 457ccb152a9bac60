/*
 * Builds weight columns in their three forms and expands them back to plain doubles. from_values
 * chooses between sparse and dense by looking for a common bit pattern. The forms that list only
 * some documents are read through for_each_listed, with fill() standing for every document it
 * skips.
 */
#include "core/column.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvex {

Column Column::sparse(std::uint64_t size, double fill, Array<DocId> positions, Array<double> values) {
    Column c;
    c.size_ = size;
    c.fill_ = fill;
    c.positions_ = std::move(positions);
    c.values_ = std::move(values);
    return c;
}

Column Column::dense(Array<double> values) {
    // size_ stays 0 here, because size() counts values_ for a dense column.
    Column c;
    c.kind_ = Kind::dense;
    c.values_ = std::move(values);
    return c;
}

Column Column::derived(std::shared_ptr<const DerivedWeights> weights, std::size_t place) {
    Column c;
    c.kind_ = Kind::derived;
    c.derived_ = std::move(weights);
    c.place_ = place;
    return c;
}

std::uint64_t Column::listed() const {
    switch (kind_) {
    case Kind::dense:
        return values_.size();
    case Kind::sparse:
        return positions_.size();
    case Kind::derived:
        break;
    }
    // A document can be both in the postings and in the background list and is visited once, so
    // adding the two lengths would overcount; the merge has to be walked.
    std::uint64_t n = 0;
    for_each_listed([&n](DocId, double) { ++n; });
    return n;
}

Column Column::explicit_form() const {
    if (kind_ != Kind::derived) {
        return *this;
    }
    std::vector<DocId> positions;
    std::vector<double> values;
    for_each_listed([&](DocId d, double v) {
        positions.push_back(d);
        values.push_back(v);
    });
    return sparse(size(), fill(), std::move(positions), std::move(values));
}

Column Column::from_values(std::vector<double> values) {
    if (values.empty()) {
        return sparse(0, 0.0, {}, {});
    }
    // Majority vote on the bit patterns (NaN payloads and the sign of zero are
    // kept apart), then a count to confirm.
    std::uint64_t candidate = 0;
    std::size_t votes = 0;
    for (double v : values) {
        const std::uint64_t b = bit_pattern(v);
        if (votes == 0) {
            candidate = b;
            votes = 1;
        } else {
            // Adding size_t(-1) wraps round to subtract one; votes is at least 1 in this branch,
            // so it never drops below zero.
            votes += (b == candidate) ? 1 : std::size_t(-1);
        }
    }
    std::size_t same = 0;
    for (double v : values) {
        same += bit_pattern(v) == candidate;
    }
    // The vote's winner may still be rare, hence the count. For {0, 5, 0, 0} the 5 cancels the
    // first 0, the later zeros win, and 2 * 3 is not below 4: sparse, with position 1 listed. The
    // size limit keeps each index within 32 bits and leaves UINT32_MAX free as the end marker in
    // combine.
    if (2 * same < values.size() || values.size() > UINT32_MAX) {
        return dense(std::move(values));
    }
    double fill;
    std::memcpy(&fill, &candidate, sizeof fill);
    std::vector<DocId> positions;
    std::vector<double> others;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (bit_pattern(values[i]) != candidate) {
            positions.push_back(static_cast<DocId>(i));
            others.push_back(values[i]);
        }
    }
    return sparse(values.size(), fill, std::move(positions), std::move(others));
}

void Column::materialize(double *out) const {
    if (kind_ == Kind::dense) {
        std::copy(values_.begin(), values_.end(), out);
        return;
    }
    const std::uint64_t n = size();
    const double common = fill();
    // The fill goes in first, since the listed values must overwrite it.
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = common;
    }
    for_each_listed([out](DocId d, double v) { out[d] = v; });
}

std::vector<double> Column::to_vector() const {
    std::vector<double> out(size());
    materialize(out.data());
    return out;
}

}  // namespace quorvex
