// What a change of a fit's collection (documents added or removed:
// models/derived_append.h, models/derived_remove.h) makes anew of its derived
// weights, the same way whichever the change: the tables by class and count
// that a fit makes from the same classes, the factor by which the bounds
// kept are scaled, the weights of absence, and the counts of position
// indexes made in memory of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/derived_weights.h"

namespace quorvex::derived_change {

using Weight = std::function<double(double, double)>;

// x / s and x · s rounded up: the rounded result, or the next double when
// rounding went down (the exact residual, by a fused multiply-add, tells).
double divided_up(double x, double s);
double multiplied_up(double x, double s);

// The weights by class and count of `class_lengths` under w, as the fit makes
// them (models/weighting.h, derive_weights): w(c, d) for the counts below
// DerivedWeights::dense_counts, the large counts `pairs` (class, count;
// ascending, each once), and w(0, d) for the documents lacking a term.
struct Tables {
    bool presence = true;
    std::vector<double> dense;
    std::vector<double> lacking;
    std::vector<std::uint64_t> large_offsets;
    std::vector<std::uint64_t> large_counts;
    std::vector<double> large_values;

    Tables(const std::vector<Count> &class_lengths, bool presence,
           const std::vector<std::pair<std::uint32_t, Count>> &pairs, const Weight &w);
    // The weight of count c in class cls; the place of a large count, or
    // none when the class lacks it.
    double weight(std::uint32_t cls, Count c) const;
    std::size_t large_at(std::uint32_t cls, Count c) const;
    // Moves them into the table.
    void install(DerivedWeights &derived);
};

// The scale of the bounds after the change: the scale before times the most
// any weight that a posting kept can have grew (over every class before
// whose number after now_class gives, UINT32_MAX for one gone, and its
// counts); false when no factor serves (a weight grown from 0, or one that
// is not a finite number at least 0).
bool scaled_bounds(const DerivedWeights &before, const Tables &after,
                   const std::function<std::uint32_t(std::uint32_t)> &now_class, double &scale);

// The weights of absence: `fill` alone when every class's is the same (no
// walk over the documents), else the fit's own choice (models/weighting.h,
// background) over the documents' classes, which of_doc gives.
void set_absence(DerivedWeights &derived, const Tables &tables, const std::vector<Count> &class_lengths,
                 const std::function<std::vector<std::uint32_t>()> &of_doc);

// Position indexes of `places` over `documents`: bits(k, words) sets the
// bits of index k; made in memory of their own at once (an index is as
// large as the collection, and a copy of them all would cost as much again).
void make_indexes(DerivedWeights &derived, std::vector<std::uint32_t> places, std::uint64_t documents,
                  const std::function<void(std::size_t, std::uint64_t *)> &bits);

}  // namespace quorvex::derived_change
