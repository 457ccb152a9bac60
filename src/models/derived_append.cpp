#include "models/derived_append.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/position_index.h"
#include "core/query/tuning.h"
#include "models/weighting.h"

namespace quorvex {

namespace {

constexpr std::size_t dense_counts = DerivedWeights::dense_counts;

// x / s and x · s rounded up: the rounded result, or the next double when
// rounding went down (the exact residual, by a fused multiply-add, tells).
double divided_up(double x, double s) {
    const double q = x / s;
    return std::fma(q, s, -x) < 0.0 ? std::nextafter(q, HUGE_VAL) : q;
}
double multiplied_up(double x, double s) {
    const double p = x * s;
    return std::fma(x, s, -p) > 0.0 ? std::nextafter(p, HUGE_VAL) : p;
}

// Whether a weight can be bounded: a finite number at least 0.
bool boundable(double w) { return w >= 0.0 && w < HUGE_VAL; }

// The largest of the weights, NaN once one is not boundable (as the fit's
// bounds fold them).
double fold(double max, double w) {
    if (!boundable(w) || std::isnan(max)) {
        return NAN;
    }
    return w > max ? w : max;
}

}  // namespace

DerivedAppend::DerivedAppend(const DerivedWeights &weights, const std::vector<Count> &lengths_before,
                             const PostingsAppend &append, const std::vector<Count> &lengths)
    : class_lengths(lengths_before), before_(weights), append_(append), documents_before_(weights.documents) {
    // New lengths get new classes, in order of first occurrence, as a fit
    // numbers them.
    std::unordered_map<Count, std::uint32_t> class_of_length;
    class_of_length.reserve(class_lengths.size() * 2);
    for (std::size_t cls = 0; cls < class_lengths.size(); ++cls) {
        class_of_length.emplace(class_lengths[cls], static_cast<std::uint32_t>(cls));
    }
    added_classes.reserve(lengths.size());
    for (Count length : lengths) {
        auto [it, added] = class_of_length.emplace(length, static_cast<std::uint32_t>(class_lengths.size()));
        if (added) {
            class_lengths.push_back(length);
        }
        added_classes.push_back(it->second);
    }
}

bool DerivedAppend::weigh(const Weight &w) {
    const bool presence = before_.presence;
    const std::size_t classes_before = before_.classes();
    const std::size_t n_classes = class_lengths.size();
    auto derived = std::make_shared<DerivedWeights>();
    derived->documents = append_.documents();
    derived->presence = presence;

    // The tables, as the fit makes them (models/weighting.h, derive_weights).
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
    // Counts beyond the dense table: the fit's, and those of the appended
    // documents.
    std::vector<std::pair<std::uint32_t, Count>> pairs;
    if (!presence) {
        for (std::size_t cls = 0; cls < classes_before; ++cls) {
            for (std::uint64_t i = before_.large_offsets[cls]; i < before_.large_offsets[cls + 1]; ++i) {
                pairs.emplace_back(static_cast<std::uint32_t>(cls), before_.large_counts[i]);
            }
        }
        DocId docs[posting_block];
        Count counts[posting_block];
        for (const PostingsAppend::Tail &tail : append_.tails()) {
            for (std::size_t j = 0; j < tail.count; ++j) {
                const std::size_t n = append_.decode(tail, j, docs, counts);
                for (std::size_t k = 0; k < n; ++k) {
                    if (docs[k] >= documents_before_ && counts[k] >= dense_counts) {
                        pairs.emplace_back(class_of(docs[k]), counts[k]);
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

    // The factor the bounds kept are scaled by: the most any weight that a
    // kept posting can have grew (its class is one of the fit's, its count
    // one of the dense table's or a large one the fit listed).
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
        for (std::size_t c = 1; c < (presence ? 2 : dense_counts); ++c) {
            if (!ratio(before_.dense[cls * dense_counts + c], dense[cls * dense_counts + c])) {
                return false;
            }
        }
        for (std::uint64_t i = before_.large_offsets[cls]; i < before_.large_offsets[cls + 1]; ++i) {
            const Count c = before_.large_counts[i];
            const auto at = std::lower_bound(large_counts.begin() + static_cast<std::ptrdiff_t>(large_offsets[cls]),
                                             large_counts.begin() + static_cast<std::ptrdiff_t>(large_offsets[cls + 1]), c);
            if (!ratio(before_.large_values[i], large_values[static_cast<std::size_t>(at - large_counts.begin())])) {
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

    // The weight of a posting of the longer collection.
    auto weight = [&](DocId d, Count c) {
        const std::uint32_t cls = class_of(d);
        if (presence || c < dense_counts) {
            return dense[std::size_t{cls} * dense_counts + (presence ? 1 : c)];
        }
        const auto first = large_counts.begin() + static_cast<std::ptrdiff_t>(large_offsets[cls]);
        const auto last = large_counts.begin() + static_cast<std::ptrdiff_t>(large_offsets[cls + 1]);
        return large_values[static_cast<std::size_t>(std::lower_bound(first, last, c) - large_counts.begin())];
    };

    // Bounds: the kept blocks keep theirs (scaled); the new blocks are
    // weighed, and their terms' bounds take them in.
    std::vector<std::uint16_t> new_bounds;
    std::vector<double> tail_max(append_.tails().size(), 0.0);
    {
        DocId docs[posting_block];
        Count counts[posting_block];
        for (std::size_t k = 0; k < append_.tails().size(); ++k) {
            const PostingsAppend::Tail &tail = append_.tails()[k];
            for (std::size_t j = 0; j < tail.count; ++j) {
                const std::size_t n = append_.decode(tail, j, docs, counts);
                double max = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    max = fold(max, weight(docs[i], counts[i]));
                }
                new_bounds.push_back(bound16_up(std::isnan(max) ? max : divided_up(max, scale)));
                tail_max[k] = std::isnan(max) ? max : fold(tail_max[k], max);
            }
        }
    }
    // Kept for commit(), which changes the bounds in place.
    block_bounds_ = std::move(new_bounds);
    term_bounds_.clear();
    term_bounds_.reserve(append_.tails().size());
    for (std::size_t k = 0; k < append_.tails().size(); ++k) {
        term_bounds_.push_back(bound_up(std::isnan(tail_max[k]) ? tail_max[k] : divided_up(tail_max[k], scale)));
    }

    // Position indexes of the lists that hold a good part of the longer
    // collection: those that had one grow by the appended documents, the
    // others (lists that came to hold that part) are made from their
    // postings.
    const std::uint64_t documents = append_.documents();
    const std::size_t words = PositionIndex::words_for(documents);
    const std::size_t words_before = PositionIndex::words_for(documents_before_);
    const FreqTable &postings = before_.postings;
    auto size_after = [&](std::size_t place, const PostingsAppend::Tail *tail) {
        return (place < postings.terms() ? postings.size(place) : 0) + (tail != nullptr ? tail->postings : 0);
    };
    auto indexed = [&](std::uint64_t n) {
        return n >= tuning::index_min_postings && n * tuning::index_min_share >= documents;
    };
    const std::vector<PostingsAppend::Tail> &tails = append_.tails();
    auto tail_of = [&](std::size_t place) -> const PostingsAppend::Tail * {
        const auto it = std::lower_bound(tails.begin(), tails.end(), place,
                                         [](const PostingsAppend::Tail &t, std::size_t p) { return t.place < p; });
        return it != tails.end() && it->place == place ? &*it : nullptr;
    };
    std::vector<std::uint32_t> places;
    for (std::size_t i = 0; i < before_.index_places.size(); ++i) {
        const std::size_t place = before_.index_places[i];
        if (indexed(size_after(place, tail_of(place)))) {
            places.push_back(static_cast<std::uint32_t>(place));
        }
    }
    for (const PostingsAppend::Tail &tail : tails) {
        if (indexed(size_after(tail.place, &tail))) {
            places.push_back(static_cast<std::uint32_t>(tail.place));
        }
    }
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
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
    {
        DocId docs[posting_block];
        Count counts[posting_block];
        for (std::size_t i = 0; i < places.size(); ++i) {
            const std::size_t place = places[i];
            std::uint64_t *own = bits + i * words;
            auto set = [own](DocId d) { own[d >> 6] |= std::uint64_t{1} << (d & 63); };
            const std::uint32_t *old_places = before_.index_places.begin();
            const std::uint32_t *had = std::lower_bound(old_places, before_.index_places.end(), place);
            if (had != before_.index_places.end() && *had == place) {
                const std::size_t j = static_cast<std::size_t>(had - old_places);
                std::copy_n(before_.index_bits.part(j * words_before, words_before), words_before, own);
            } else if (place < postings.terms()) {
                postings.for_each_posting(place, [&](DocId d, Count) { set(d); });
            }
            if (const PostingsAppend::Tail *tail = tail_of(place)) {
                for (std::size_t j = 0; j < tail->count; ++j) {
                    const std::size_t n = append_.decode(*tail, j, docs, counts);
                    for (std::size_t k = 0; k < n; ++k) {
                        set(docs[k]);
                    }
                }
            }
            PositionIndex::count_words(own, words, counts_before + i * words, bases);
        }
    }
    derived->index_places = std::move(places);
    derived->index_bits = std::move(bits_array);
    derived->index_before = std::move(before_array);
    derived->index_base = std::move(bases);

    // The weights of absence: one value for every document (the usual case)
    // needs no walk over the documents; otherwise the fit's own choice.
    bool one_value = true;
    for (std::size_t cls = 1; cls < n_classes && one_value; ++cls) {
        one_value = bit_pattern(lacking[cls]) == bit_pattern(lacking[0]);
    }
    if (one_value) {
        derived->fill = n_classes > 0 ? lacking[0] : 0.0;
    } else {
        LengthClasses all;
        all.lengths = class_lengths;
        all.of_doc.resize(documents);
        all.documents.assign(n_classes, 0);
        before_.class_of_doc.visit([&](const auto *of) {
            for (std::uint64_t d = 0; d < documents_before_; ++d) {
                all.of_doc[d] = of[d];
            }
        });
        std::copy(added_classes.begin(), added_classes.end(), all.of_doc.begin() + static_cast<std::ptrdiff_t>(documents_before_));
        for (std::uint32_t cls : all.of_doc) {
            ++all.documents[cls];
        }
        Background absent = background(all, lacking);
        derived->fill = absent.fill;
        derived->background_docs = Array<DocId>(std::move(absent.docs));
        derived->background_values = Array<double>(std::move(absent.values));
    }
    derived->dense = Array<double>(std::move(dense));
    derived->large_offsets = Array<std::uint64_t>(std::move(large_offsets));
    derived->large_counts = Array<std::uint64_t>(std::move(large_counts));
    derived->large_values = Array<double>(std::move(large_values));
    result = std::move(derived);
    return true;
}

bool DerivedAppend::reserve(DocClasses &classes, DerivedWeights &before) const {
    if (!class_lengths.empty() && class_lengths.size() - 1 > classes.width_max()) {
        return false;
    }
    return classes.reserve_in_place(documents_before_ + added_classes.size()) &&
           before.term_max.holders() == 1 && before.block_max.holders() == 1 &&
           before.term_max.reserve_in_place(append_.terms()) && before.block_max.reserve_in_place(append_.blocks());
}

void DerivedAppend::commit(DerivedWeights &before) noexcept {
    // Term bounds: a term's new blocks raise its bound; a new term's are its
    // own.
    float *terms = before.term_max.resize_in_place(append_.terms());
    for (std::size_t k = 0; k < append_.tails().size(); ++k) {
        const PostingsAppend::Tail &tail = append_.tails()[k];
        const float stored = term_bounds_[k];
        const float kept = tail.new_term ? 0.0f : terms[tail.place];
        terms[tail.place] = std::isnan(stored) || std::isnan(kept) ? NAN : std::max(stored, kept);
    }
    // Block bounds: the kept blocks' move up past the new ones, as the
    // postings' blocks do.
    std::uint16_t *blocks = before.block_max.resize_in_place(std::max(append_.blocks(), before.block_max.size()));
    append_.move_blocks(blocks, [&](std::size_t b) { return block_bounds_[b]; });
    before.block_max.resize_in_place(append_.blocks());
    result->term_max = std::move(before.term_max);
    result->block_max = std::move(before.block_max);
}

void DerivedAppend::apply_classes(DocClasses &classes) const noexcept {
    classes.edit_in_place(documents_before_ + added_classes.size(), [&](auto *of) {
        using Class = std::remove_pointer_t<decltype(of)>;
        for (std::size_t i = 0; i < added_classes.size(); ++i) {
            of[documents_before_ + i] = static_cast<Class>(added_classes[i]);
        }
    });
}

}  // namespace quorvex
