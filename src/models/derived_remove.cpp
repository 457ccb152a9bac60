#include "models/derived_remove.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/position_index.h"
#include "core/query/tuning.h"
#include "models/weighting.h"

namespace quorvex {

namespace {

constexpr std::size_t dense_counts = DerivedWeights::dense_counts;
constexpr std::uint32_t no_class = UINT32_MAX;

double divided_up(double x, double s) {
    const double q = x / s;
    return std::fma(q, s, -x) < 0.0 ? std::nextafter(q, HUGE_VAL) : q;
}
double multiplied_up(double x, double s) {
    const double p = x * s;
    return std::fma(x, s, -p) > 0.0 ? std::nextafter(p, HUGE_VAL) : p;
}
bool boundable(double w) { return w >= 0.0 && w < HUGE_VAL; }

bool is_removed(const std::vector<DocId> &removed, DocId d) {
    return std::binary_search(removed.begin(), removed.end(), d);
}

// The bits of an index over the documents before, without the removed ones:
// every later bit moves down past them.
void squeeze(const std::uint64_t *bits, std::size_t words, const std::vector<DocId> &removed, std::uint64_t *out,
             std::size_t out_words) {
    std::uint64_t at = 0;  // bits written
    std::size_t r = 0;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t word = bits[w];
        const std::uint64_t base = std::uint64_t{w} * 64;
        std::size_t end = r;
        while (end < removed.size() && removed[end] < base + 64) {
            ++end;
        }
        // From the highest removed position down, so the lower ones stay put.
        for (std::size_t q = end; q-- > r;) {
            const unsigned pos = static_cast<unsigned>(removed[q] - base);
            const std::uint64_t low = pos == 0 ? 0 : word & ((std::uint64_t{1} << pos) - 1);
            const std::uint64_t high = pos == 63 ? 0 : word >> (pos + 1);
            word = low | (high << pos);
        }
        const unsigned count = static_cast<unsigned>(64 - (end - r));
        r = end;
        const std::size_t to = static_cast<std::size_t>(at >> 6);
        const unsigned shift = static_cast<unsigned>(at & 63);
        if (to < out_words) {
            out[to] |= word << shift;
        }
        if (shift != 0 && shift + count > 64 && to + 1 < out_words) {
            out[to + 1] |= word >> (64 - shift);
        }
        at += count;
    }
}

}  // namespace

DerivedRemove::DerivedRemove(const DerivedWeights &weights, const std::vector<Count> &lengths_before,
                             const PostingsRemove &plan, const std::vector<DocId> &removed)
    : before_(weights), plan_(plan), removed_(removed) {
    // Classes numbered by first occurrence among the documents that stay.
    new_class_.assign(lengths_before.size(), no_class);
    weights.class_of_doc.visit([&](const auto *of) {
        std::size_t r = 0;
        for (std::uint64_t d = 0; d < weights.documents; ++d) {
            if (r < removed.size() && removed[r] == d) {
                ++r;
                continue;
            }
            const std::uint32_t cls = of[d];
            if (new_class_[cls] == no_class) {
                new_class_[cls] = static_cast<std::uint32_t>(class_lengths.size());
                class_lengths.push_back(lengths_before[cls]);
                class_documents_.push_back(0);
            }
            ++class_documents_[new_class_[cls]];
        }
    });
}

bool DerivedRemove::weigh(const Weight &w) {
    const bool presence = before_.presence;
    const std::size_t classes_before = before_.classes();
    const std::size_t n_classes = class_lengths.size();
    const std::uint64_t documents = plan_.documents();
    auto derived = std::make_shared<DerivedWeights>();
    derived->documents = documents;
    derived->presence = presence;

    std::vector<double> dense(n_classes * dense_counts);
    std::vector<double> lacking(n_classes);
    for (std::size_t cls = 0; cls < n_classes; ++cls) {
        const double d = static_cast<double>(class_lengths[cls]);
        lacking[cls] = w(0.0, d);
        const double once = w(1.0, d);
        for (std::size_t c = 0; c < dense_counts; ++c) {
            dense[cls * dense_counts + c] = presence || c == 1 ? once : w(static_cast<double>(c), d);
        }
    }
    // Counts beyond the dense table that the remaining postings hold: only
    // blocks whose counts are 4 bits wide or more can hold one.
    std::vector<std::pair<std::uint32_t, Count>> pairs;
    if (!presence) {
        const FreqTable &postings = before_.postings;
        DocId docs[posting_block];
        Count counts[posting_block];
        static_assert(DerivedWeights::dense_counts == 16);
        for (std::size_t t = 0; t < postings.terms(); ++t) {
            for (std::uint64_t b = postings.first_block(t); b < postings.end_block(t); ++b) {
                std::size_t n = 0;
                unsigned count_width = 0;
                postings.block_counts(t, b, n, count_width);
                if (count_width < 4) {
                    continue;
                }
                n = postings.decode(t, b, docs, counts);
                for (std::size_t j = 0; j < n; ++j) {
                    if (counts[j] >= dense_counts && !is_removed(removed_, docs[j])) {
                        pairs.emplace_back(new_class_[before_.class_of_doc[docs[j]]], counts[j]);
                    }
                }
            }
        }
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    }
    std::vector<std::uint64_t> large_offsets(n_classes + 1, 0);
    std::vector<std::uint64_t> large_counts;
    std::vector<double> large_values;
    large_counts.reserve(pairs.size());
    large_values.reserve(pairs.size());
    for (const auto &[cls, c] : pairs) {
        ++large_offsets[cls + 1];
        large_counts.push_back(c);
        large_values.push_back(w(static_cast<double>(c), static_cast<double>(class_lengths[cls])));
    }
    for (std::size_t cls = 0; cls < n_classes; ++cls) {
        large_offsets[cls + 1] += large_offsets[cls];
    }

    // The most a weight that a kept posting can have grew (models/derived_append.cpp).
    double factor = 0.0;
    auto ratio = [&](double was, double is) {
        if (!boundable(was) || !boundable(is) || (was == 0.0 && is > 0.0)) {
            return false;
        }
        if (was > 0.0) {
            factor = std::max(factor, divided_up(is, was));
        }
        return true;
    };
    for (std::size_t cls = 0; cls < classes_before; ++cls) {
        const std::uint32_t now = new_class_[cls];
        if (now == no_class) {
            continue;
        }
        for (std::size_t c = 1; c < (presence ? 2 : dense_counts); ++c) {
            if (!ratio(before_.dense[cls * dense_counts + c], dense[std::size_t{now} * dense_counts + c])) {
                return false;
            }
        }
        const auto first = large_counts.begin() + static_cast<std::ptrdiff_t>(large_offsets[now]);
        const auto last = large_counts.begin() + static_cast<std::ptrdiff_t>(large_offsets[now + 1]);
        for (std::uint64_t i = before_.large_offsets[cls]; i < before_.large_offsets[cls + 1]; ++i) {
            const auto at = std::lower_bound(first, last, before_.large_counts[i]);
            if (at != last && *at == before_.large_counts[i] &&
                !ratio(before_.large_values[i], large_values[static_cast<std::size_t>(at - large_counts.begin())])) {
                return false;
            }
        }
    }
    double scale = before_.bound_scale;
    if (factor > 0.0) {
        scale = multiplied_up(scale, factor);
    }
    if (!(scale > 0.0 && scale < HUGE_VAL)) {
        return false;
    }
    derived->bound_scale = scale;
    derived->bounds_exact = false;

    // Position indexes of the lists that hold a good part of the remaining
    // documents: one that had an index loses the removed documents' bits,
    // the others (lists that came to hold that part) are made from their
    // postings.
    const std::size_t words = PositionIndex::words_for(documents);
    const std::size_t words_before = PositionIndex::words_for(before_.documents);
    const std::vector<std::uint32_t> &order = plan_.order();
    const std::vector<std::uint32_t> &kept = plan_.kept();
    std::vector<std::uint32_t> places;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint64_t n = kept[order[i]];
        if (n >= tuning::index_min_postings && n * tuning::index_min_share >= documents) {
            places.push_back(static_cast<std::uint32_t>(i));
        }
    }
    // Made in memory of their own at once: an index is as large as the
    // collection, and a copy of them all would cost as much again.
    std::uint64_t *bits = nullptr;
    std::uint16_t *counts_before = nullptr;
    Array<std::uint64_t> bits_array =
        Array<std::uint64_t>::made(places.size() * words, [&](std::uint64_t *b) { bits = b; });
    Array<std::uint16_t> before_array =
        Array<std::uint16_t>::made(places.size() * words, [&](std::uint16_t *b) { counts_before = b; });
    std::vector<std::uint32_t> bases;
    bases.reserve(places.size() * PositionIndex::bases_for(documents));
    for (std::size_t k = 0; k < places.size(); ++k) {
        const std::uint32_t old_place = order[places[k]];
        std::uint64_t *own = bits + k * words;
        const std::uint32_t *old_places = before_.index_places.begin();
        const std::uint32_t *had = std::lower_bound(old_places, before_.index_places.end(), old_place);
        if (had != before_.index_places.end() && *had == old_place) {
            const std::size_t j = static_cast<std::size_t>(had - old_places);
            squeeze(before_.index_bits.part(j * words_before, words_before), words_before, removed_, own, words);
        } else {
            std::size_t r = 0;
            before_.postings.for_each_posting(old_place, [&](DocId d, Count) {
                while (r < removed_.size() && removed_[r] < d) {
                    ++r;
                }
                if (r < removed_.size() && removed_[r] == d) {
                    return;
                }
                const std::uint64_t to = d - r;
                own[to >> 6] |= std::uint64_t{1} << (to & 63);
            });
        }
        PositionIndex::count_words(own, words, counts_before + k * words, bases);
    }
    derived->index_places = std::move(places);
    derived->index_bits = std::move(bits_array);
    derived->index_before = std::move(before_array);
    derived->index_base = std::move(bases);

    // The weights of absence, as the fit chooses them.
    bool one_value = true;
    for (std::size_t cls = 1; cls < n_classes && one_value; ++cls) {
        one_value = bit_pattern(lacking[cls]) == bit_pattern(lacking[0]);
    }
    if (one_value) {
        derived->fill = n_classes > 0 ? lacking[0] : 0.0;
    } else {
        LengthClasses all;
        all.lengths = class_lengths;
        all.documents = class_documents_;
        all.of_doc.reserve(documents);
        before_.class_of_doc.visit([&](const auto *of) {
            std::size_t r = 0;
            for (std::uint64_t d = 0; d < before_.documents; ++d) {
                if (r < removed_.size() && removed_[r] == d) {
                    ++r;
                    continue;
                }
                all.of_doc.push_back(new_class_[of[d]]);
            }
        });
        Background absent = background(all, lacking);
        derived->fill = absent.fill;
        derived->background_docs = Array<DocId>(std::move(absent.docs));
        derived->background_values = Array<double>(std::move(absent.values));
    }
    derived->dense = Array<double>(std::move(dense));
    derived->large_offsets = Array<std::uint64_t>(std::move(large_offsets));
    derived->large_counts = Array<std::uint64_t>(std::move(large_counts));
    derived->large_values = Array<double>(std::move(large_values));
    moved_bounds_.resize(plan_.moved().size());
    result = std::move(derived);
    return true;
}

bool DerivedRemove::classes_keep_width() const {
    const std::uint64_t largest = class_lengths.empty() ? 0 : class_lengths.size() - 1;
    const unsigned width = largest <= UINT8_MAX ? 1 : largest <= UINT16_MAX ? 2 : 4;
    return width == before_.class_of_doc.width();
}

void DerivedRemove::apply_classes(DocClasses &classes) const noexcept {
    const std::size_t before = classes.size();
    classes.edit_in_place(before, [&](auto *of) {
        using Class = std::remove_pointer_t<decltype(of)>;
        std::size_t kept = 0;
        std::size_t r = 0;
        for (std::size_t d = 0; d < before; ++d) {
            if (r < removed_.size() && removed_[r] == d) {
                ++r;
                continue;
            }
            of[kept++] = static_cast<Class>(new_class_[of[d]]);
        }
    });
    classes.edit_in_place(before - removed_.size(), [](auto *) {});
}

void DerivedRemove::commit(DerivedWeights &before) noexcept {
    const std::vector<std::uint32_t> &order = plan_.order();
    const std::vector<std::uint32_t> &moved = plan_.moved();
    float *bounds = before.term_max.data_in_place();
    for (std::size_t k = 0; k < moved.size(); ++k) {
        moved_bounds_[k] = bounds[moved[k]];
    }
    // Ascending: a term that stays comes no later than before.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (plan_.is_moved(order[i])) {
            const auto it = std::lower_bound(moved.begin(), moved.end(), order[i]);
            bounds[i] = moved_bounds_[static_cast<std::size_t>(it - moved.begin())];
        } else {
            bounds[i] = bounds[order[i]];
        }
    }
    before.term_max.resize_in_place(order.size());
    result->term_max = std::move(before.term_max);
    result->block_max = std::move(before.block_max);
}

}  // namespace quorvex
