/*
 * Weighs classes and counts anew under a changed formula, finds the one factor by which kept
 * bounds must grow, and fills a new table's weights of absence and position indexes. A caller
 * builds Tables first and passes it to scaled_bounds, which compares it with the table before.
 * install() has to come after that, because it moves out the arrays the comparison reads.
 * make_indexes depends on none of this: it needs only the places and a callback that sets their
 * bits.
 */
#include "models/derived_change.h"

#include <algorithm>
#include <cmath>

#include "core/position_index.h"
#include "models/weighting.h"

namespace quorvex::derived_change {

namespace {

constexpr std::size_t dense_counts = DerivedWeights::dense_counts;

// A NaN fails the first comparison, so it is refused along with negative weights and infinity.
bool boundable(double w) { return w >= 0.0 && w < HUGE_VAL; }

}  // namespace

// The sign test assumes s > 0. For 1 / 3 the nearest double lies just below a third, so q · 3 − 1
// is negative and the next double is returned; 1 / 2 is exact and stays.
double divided_up(double x, double s) {
    const double q = x / s;
    return std::fma(q, s, -x) < 0.0 ? std::nextafter(q, HUGE_VAL) : q;
}

double multiplied_up(double x, double s) {
    const double p = x * s;
    return std::fma(x, s, -p) > 0.0 ? std::nextafter(p, HUGE_VAL) : p;
}

Tables::Tables(const std::vector<Count> &class_lengths, bool presence_mode,
               const std::vector<std::pair<std::uint32_t, Count>> &pairs, const Weight &w)
    : presence(presence_mode) {
    const std::size_t classes = class_lengths.size();
    dense.resize(classes * dense_counts);
    lacking.resize(classes);
    for (std::size_t cls = 0; cls < classes; ++cls) {
        const double d = static_cast<double>(class_lengths[cls]);
        lacking[cls] = w(0.0, d);
        const double once = w(1.0, d);
        for (std::size_t c = 0; c < dense_counts; ++c) {
            // In presence mode each slot of a class, even slot 0, holds the weight of count 1.
            // Otherwise slot c holds w(c, d).
            dense[cls * dense_counts + c] = presence || c == 1 ? once : w(static_cast<double>(c), d);
        }
    }
    // Counts go one slot ahead and are then summed into ranges. Pairs of classes 0, 0, 2 among
    // three classes give 0, 2, 0, 1 and then 0, 2, 2, 3, so class 1 has the empty range 2 to 2.
    // The values are stored in the order of the pairs, which is why these must ascend by class.
    large_offsets.assign(classes + 1, 0);
    large_counts.reserve(pairs.size());
    large_values.reserve(pairs.size());
    for (const auto &[cls, c] : pairs) {
        ++large_offsets[cls + 1];
        large_counts.push_back(c);
        large_values.push_back(w(static_cast<double>(c), static_cast<double>(class_lengths[cls])));
    }
    for (std::size_t cls = 0; cls < classes; ++cls) {
        large_offsets[cls + 1] += large_offsets[cls];
    }
}

std::size_t Tables::large_at(std::uint32_t cls, Count c) const {
    const auto first = large_counts.begin() + static_cast<std::ptrdiff_t>(large_offsets[cls]);
    const auto last = large_counts.begin() + static_cast<std::ptrdiff_t>(large_offsets[std::size_t{cls} + 1]);
    // Searches only the slice of this class, but returns an index into the whole array, so it
    // serves large_values as well.
    const auto at = std::lower_bound(first, last, c);
    return at != last && *at == c ? static_cast<std::size_t>(at - large_counts.begin()) : SIZE_MAX;
}

double Tables::weight(std::uint32_t cls, Count c) const {
    if (presence || c < dense_counts) {
        return dense[std::size_t{cls} * dense_counts + (presence ? 1 : c)];
    }
    // Here c must be one of the class's listed pairs: there is no check for SIZE_MAX.
    return large_values[large_at(cls, c)];
}

void Tables::install(DerivedWeights &derived) {
    derived.dense = Array<double>(std::move(dense));
    derived.set_large_counts(Array<std::uint64_t>(std::move(large_offsets)),
                             Array<std::uint64_t>(std::move(large_counts)), Array<double>(std::move(large_values)));
}

bool scaled_bounds(const DerivedWeights &before, const Tables &after,
                   const std::function<std::uint32_t(std::uint32_t)> &now_class, double &scale) {
    // The most any weight that a kept posting can have grew: its class is one
    // of the fit's, its count one of the dense table's or a large one the fit
    // listed (and that a posting still holds).
    double factor = 0.0;
    auto ratio = [&](double was, double is) {
        // No factor turns a bound of 0 into one that covers a positive weight. A weight of 0 both
        // times passes without touching the factor.
        if (!boundable(was) || !boundable(is) || (was == 0.0 && is > 0.0)) {
            return false;
        }
        if (was > 0.0) {
            factor = std::max(factor, divided_up(is, was));
        }
        return true;
    };
    const bool presence = before.presence;
    for (std::size_t cls = 0; cls < before.classes(); ++cls) {
        const std::uint32_t now = now_class(static_cast<std::uint32_t>(cls));
        if (now == UINT32_MAX) {
            continue;
        }
        for (std::size_t c = 1; c < (presence ? 2 : dense_counts); ++c) {
            if (!ratio(before.dense[cls * dense_counts + c], after.dense[std::size_t{now} * dense_counts + c])) {
                return false;
            }
        }
        for (std::uint64_t i = before.large_offsets[cls]; i < before.large_offsets[cls + 1]; ++i) {
            const std::size_t at = after.large_at(now, before.large_counts[i]);
            if (at != SIZE_MAX && !ratio(before.large_values[i], after.large_values[at])) {
                return false;
            }
        }
    }
    // The stored bounds keep their old values, so factors compound over successive changes: a
    // scale of 1.25 and a factor of 1.5 give 1.875. When no weight was positive the factor is
    // still 0 and the scale stays as it was.
    scale = before.bound_scale;
    if (factor > 0.0) {
        scale = multiplied_up(scale, factor);
    }
    return scale > 0.0 && scale < HUGE_VAL;
}

void set_absence(DerivedWeights &derived, const Tables &tables, const std::vector<Count> &class_lengths,
                 const std::function<std::vector<std::uint32_t>()> &of_doc) {
    const std::vector<double> &lacking = tables.lacking;
    bool one_value = true;
    for (std::size_t cls = 1; cls < lacking.size() && one_value; ++cls) {
        // Comparing bits keeps +0.0 and −0.0 apart, which == would take for equal.
        one_value = bit_pattern(lacking[cls]) == bit_pattern(lacking[0]);
    }
    if (one_value) {
        derived.fill = lacking.empty() ? 0.0 : lacking[0];
        return;
    }
    LengthClasses all;
    all.lengths = class_lengths;
    all.of_doc = of_doc();
    all.documents.assign(class_lengths.size(), 0);
    for (std::uint32_t cls : all.of_doc) {
        ++all.documents[cls];
    }
    Background absent = background(all, lacking);
    derived.fill = absent.fill;
    derived.background_docs = Array<DocId>(std::move(absent.docs));
    derived.background_values = Array<double>(std::move(absent.values));
}

void make_indexes(DerivedWeights &derived, std::vector<std::uint32_t> places, std::uint64_t documents,
                  const std::function<void(std::size_t, std::uint64_t *)> &bits) {
    const std::size_t words = PositionIndex::words_for(documents);
    std::uint64_t *all_bits = nullptr;
    std::uint16_t *all_before = nullptr;
    Array<std::uint64_t> bits_array =
        Array<std::uint64_t>::made(places.size() * words, [&](std::uint64_t *b) { all_bits = b; });
    Array<std::uint16_t> before_array =
        Array<std::uint16_t>::made(places.size() * words, [&](std::uint16_t *b) { all_before = b; });
    std::vector<std::uint32_t> bases;
    bases.reserve(places.size() * PositionIndex::bases_for(documents));
    for (std::size_t k = 0; k < places.size(); ++k) {
        // Index k owns the words from k · words up to (k + 1) · words, in both arrays. Its bits
        // must be set before count_words reads them.
        std::uint64_t *own = all_bits + k * words;
        bits(k, own);
        PositionIndex::count_words(own, words, all_before + k * words, bases);
    }
    derived.index_places = std::move(places);
    derived.index_bits = std::move(bits_array);
    derived.index_before = std::move(before_array);
    derived.index_base = std::move(bases);
}

}  // namespace quorvex::derived_change
