/*
 * Drops the removed documents from a fit's derived weights by renumbering the classes that
 * survive, weighing them again and compacting the old arrays. The constructor settles the new
 * class numbers, on which the later steps rely. weigh() builds the result while only reading the
 * table before; apply_classes() and commit() then overwrite old memory in place, so they must
 * follow a weigh() that returned true. The removed documents must ascend without repeats, because
 * a cursor walks them in step with the documents and would stick at a duplicate.
 */
#include "models/derived_remove.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/position_index.h"
#include "core/query/tuning.h"
#include "models/derived_change.h"
#include "models/weighting.h"

namespace quorvex {

namespace {

constexpr std::size_t dense_counts = DerivedWeights::dense_counts;
constexpr std::uint32_t no_class = UINT32_MAX;  // a class no document keeps

bool is_removed(const std::vector<DocId> &removed, DocId d) {
    return std::binary_search(removed.begin(), removed.end(), d);
}

// The bits of an index over the documents before, without the removed ones:
// every later bit moves down past them.
void squeeze(const std::uint64_t *bits, std::size_t words, const std::vector<DocId> &removed, std::uint64_t *out,
             std::size_t out_words) {
    // Words are only ORed into `out`, so it must be zero on entry.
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
            // Cuts out one bit and closes the gap: removing position 2 from 10110 leaves low = 10
            // and high = 10, joined as 1010. Position 63 has nothing above it, and a shift by 64
            // would be undefined.
            const unsigned pos = static_cast<unsigned>(removed[q] - base);
            const std::uint64_t low = pos == 0 ? 0 : word & ((std::uint64_t{1} << pos) - 1);
            const std::uint64_t high = pos == 63 ? 0 : word >> (pos + 1);
            word = low | (high << pos);
        }
        const unsigned count = static_cast<unsigned>(64 - (end - r));
        r = end;
        const std::size_t to = static_cast<std::size_t>(at >> 6);
        // A squeezed word may straddle two output words. If the first word lost 3 bits, `at` is
        // 61: the next word puts its low 3 bits into out[0] and the rest, shifted right by 3, into
        // out[1]. The bounds checks are needed because `at` also counts the unused bits at the end
        // of the last word.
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
    // With classes 0, 1, 0, 2 by document and document 0 removed, the walk meets 1, 0, 2, so
    // new_class_ becomes 1, 0, 2. A class that loses all its documents keeps no_class.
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
            }
        }
    });
}

bool DerivedRemove::weigh(const Weight &w) {
    const bool presence = before_.presence;
    const std::uint64_t documents = plan_.documents();
    auto derived = std::make_shared<DerivedWeights>();
    derived->documents = documents;
    derived->presence = presence;

    // Counts beyond the dense table that the remaining postings hold.
    std::vector<std::pair<std::uint32_t, Count>> pairs;
    // Pairs carry the new class numbers, since Tables looks them up in the new class_lengths.
    // Presence mode needs none, as every count there weighs the same.
    if (!presence) {
        pairs = large_count_pairs(before_.postings, [&](DocId d) {
            return is_removed(removed_, d) ? UINT32_MAX : new_class_[before_.class_of_doc[d]];
        });
    }
    derived_change::Tables tables(class_lengths, presence, pairs, w);
    double scale = 1.0;
    // Leaves before `result` is set, so a refusal hands out no half-made table.
    if (!derived_change::scaled_bounds(before_, tables, [&](std::uint32_t cls) { return new_class_[cls]; }, scale)) {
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
    // The call below moves `places` away while its callback still needs them, hence the copy.
    const std::vector<std::uint32_t> indexed_places = places;
    derived_change::make_indexes(*derived, std::move(places), documents, [&](std::size_t k, std::uint64_t *own) {
        // `i` is a term's place after the change and order[i] its place before; the old indexes
        // and postings are looked up by the latter.
        const std::uint32_t old_place = order[indexed_places[k]];
        const std::uint32_t *old_places = before_.index_places.begin();
        const std::uint32_t *had = std::lower_bound(old_places, before_.index_places.end(), old_place);
        if (had != before_.index_places.end() && *had == old_place) {
            const std::size_t j = static_cast<std::size_t>(had - old_places);
            squeeze(before_.index_bits.part(j * words_before, words_before), words_before, removed_, own, words);
            return;
        }
        std::size_t r = 0;
        before_.postings.for_each_posting(old_place, [&](DocId d, Count) {
            while (r < removed_.size() && removed_[r] < d) {
                ++r;
            }
            if (r < removed_.size() && removed_[r] == d) {
                return;
            }
            // r is the number of removed documents below d, so with 2 and 5 removed, document 7
            // becomes 5. The cursor never goes back, which relies on postings ascending by
            // document.
            const std::uint64_t to = d - r;
            own[to >> 6] |= std::uint64_t{1} << (to & 63);
        });
    });

    derived_change::set_absence(*derived, tables, class_lengths, [&]() {
        std::vector<std::uint32_t> of_doc;
        of_doc.reserve(documents);
        before_.class_of_doc.visit([&](const auto *of) {
            std::size_t r = 0;
            for (std::uint64_t d = 0; d < before_.documents; ++d) {
                if (r < removed_.size() && removed_[r] == d) {
                    ++r;
                    continue;
                }
                of_doc.push_back(new_class_[of[d]]);
            }
        });
        return of_doc;
    });
    tables.install(*derived);
    // Sized here, where an allocation may still throw, so that commit() needs none.
    moved_bounds_.resize(plan_.moved().size());
    result = std::move(derived);
    return true;
}

bool DerivedRemove::classes_keep_width() const {
    // The largest number decides, not how many classes there are: 256 classes end at 255 and fit
    // one byte. Going from 300 classes to 200 would narrow two bytes to one, and the answer is
    // false.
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
            // `kept` never passes d, so a write cannot reach an entry still to be read. Classes
            // only disappear, so the new numbers fit the same element type.
            of[kept++] = static_cast<Class>(new_class_[of[d]]);
        }
    });
    // The shorter size is given only now, because the pass above reads the entries up to the old
    // end.
    classes.edit_in_place(before - removed_.size(), [](auto *) {});
}

void DerivedRemove::commit(DerivedWeights &before) noexcept {
    const std::vector<std::uint32_t> &order = plan_.order();
    const std::vector<std::uint32_t> &moved = plan_.moved();
    float *bounds = before.term_max.data_in_place();
    for (std::size_t k = 0; k < moved.size(); ++k) {
        // Set aside first, as the loop below may overwrite a moved term's slot before reaching its
        // new place.
        moved_bounds_[k] = bounds[moved[k]];
    }
    // Ascending: a term that stays comes no later than before.
    for (std::size_t i = 0; i < order.size(); ++i) {
        // For a term that stays, order[i] >= i, so its bound has not been overwritten yet. With
        // order 0, 2, 3, 1 and term 1 moved, slots 1 and 2 read from 2 and 3, and slot 3 takes the
        // bound set aside. The search needs `moved` ascending.
        if (plan_.is_moved(order[i])) {
            const auto it = std::lower_bound(moved.begin(), moved.end(), order[i]);
            bounds[i] = moved_bounds_[static_cast<std::size_t>(it - moved.begin())];
        } else {
            bounds[i] = bounds[order[i]];
        }
    }
    // Cut only after the loop, which may read beyond the new size. The values move over unscaled,
    // since bound_scale in the result carries the growth.
    before.term_max.resize_in_place(order.size());
    result->term_max = std::move(before.term_max);
    result->block_max = std::move(before.block_max);
}

}  // namespace quorvex
