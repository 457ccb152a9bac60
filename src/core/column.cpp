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
    Column c;
    c.dense_ = true;
    c.values_ = std::move(values);
    return c;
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
            votes += (b == candidate) ? 1 : std::size_t(-1);
        }
    }
    std::size_t same = 0;
    for (double v : values) {
        same += bit_pattern(v) == candidate;
    }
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
    if (dense_) {
        std::copy(values_.begin(), values_.end(), out);
        return;
    }
    for (std::uint64_t i = 0; i < size_; ++i) {
        out[i] = fill_;
    }
    for (std::size_t k = 0; k < positions_.size(); ++k) {
        out[positions_[k]] = values_[k];
    }
}

std::vector<double> Column::to_vector() const {
    std::vector<double> out(size());
    materialize(out.data());
    return out;
}

}  // namespace quorvex
