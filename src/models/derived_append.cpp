/*
 * Extends derived weight tables and score bounds to appended documents, reusing the bounds of
 * unchanged blocks instead of weighing all postings again. The constructor assigns length classes
 * to the new documents; weigh then builds the new tables in result and holds the new bounds back.
 * reserve makes room in the existing arrays, and commit and apply_classes write into that room.
 * commit relies on weigh and reserve having both returned true, and it moves the bound arrays out
 * of the old weights.
 */
#include "models/derived_append.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/position_index.h"
#include "core/query/tuning.h"
#include "models/derived_change.h"

namespace quorvex {

namespace {

constexpr std::size_t dense_counts = DerivedWeights::dense_counts;

// The largest of the weights, NaN once one is not a finite number at least
// 0.0 (as the fit's bounds fold them).
double fold(double max, double w) {
    // The negated test also catches a NaN weight, for which both comparisons are false. A NaN
    // maximum stays NaN: fold(2, 3) is 3, but fold(3, −1) is NaN and so is every fold after it.
    if (!(w >= 0.0 && w < HUGE_VAL) || std::isnan(max)) {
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
        // The number offered is the index the length will get if pushed. With lengths {5, 9}
        // before and 9, 7, 7 appended, the new documents get classes 1, 2, 2 and class_lengths
        // becomes {5, 9, 7}.
        auto [it, added] = class_of_length.emplace(length, static_cast<std::uint32_t>(class_lengths.size()));
        if (added) {
            class_lengths.push_back(length);
        }
        added_classes.push_back(it->second);
    }
}

// Returns false when the old bounds cannot be carried over by a scale; result and the pending
// bounds are then unchanged.
bool DerivedAppend::weigh(const Weight &w) {
    const bool presence = before_.presence;
    auto derived = std::make_shared<DerivedWeights>();
    derived->documents = append_.documents();
    derived->presence = presence;

    // Counts beyond the dense table: the fit's, and those of the appended
    // documents.
    std::vector<std::pair<std::uint32_t, Count>> pairs;
    if (!presence) {
        for (std::size_t cls = 0; cls < before_.classes(); ++cls) {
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
                    // A tail block can also hold postings of earlier documents, whose large counts
                    // were already gathered from large_counts above.
                    if (docs[k] >= documents_before_ && counts[k] >= dense_counts) {
                        pairs.emplace_back(class_of(docs[k]), counts[k]);
                    }
                }
            }
        }
        // A class and count that recur in many documents need one table entry.
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    }
    derived_change::Tables tables(class_lengths, presence, pairs, w);
    // The classes before keep their numbers.
    double scale = 1.0;
    if (!derived_change::scaled_bounds(before_, tables, [](std::uint32_t cls) { return cls; }, scale)) {
        return false;
    }
    derived->bound_scale = scale;
    // The kept bounds are scaled limits, not maxima measured under the new weights.
    derived->bounds_exact = false;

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
                    max = fold(max, tables.weight(class_of(docs[i]), counts[i]));
                }
                // New bounds are stored in the same units as the kept ones: with a scale of 1.25,
                // a maximum of 2.0 is stored as about 1.6, rounded up so it still covers the
                // weight. They are pushed tail by tail, block by block, the numbering commit uses.
                new_bounds.push_back(bound16_up(std::isnan(max) ? max : derived_change::divided_up(max, scale)));
                // One NaN block makes the whole term's bound NaN, and later blocks cannot undo it.
                tail_max[k] = std::isnan(max) ? max : fold(tail_max[k], max);
            }
        }
    }
    // Kept for commit(), which changes the bounds in place.
    block_bounds_ = std::move(new_bounds);
    term_bounds_.clear();
    term_bounds_.reserve(append_.tails().size());
    for (std::size_t k = 0; k < append_.tails().size(); ++k) {
        term_bounds_.push_back(
            bound_up(std::isnan(tail_max[k]) ? tail_max[k] : derived_change::divided_up(tail_max[k], scale)));
    }

    // Position indexes of the lists that hold a good part of the longer
    // collection: those that had one grow by the appended documents, the
    // others (lists that came to hold that part) are made from their
    // postings.
    const std::uint64_t documents = append_.documents();
    const std::size_t words_before = PositionIndex::words_for(documents_before_);
    const FreqTable &postings = before_.postings;
    const std::vector<PostingsAppend::Tail> &tails = append_.tails();
    auto tail_of = [&](std::size_t place) -> const PostingsAppend::Tail * {
        const auto it = std::lower_bound(tails.begin(), tails.end(), place,
                                         [](const PostingsAppend::Tail &t, std::size_t p) { return t.place < p; });
        return it != tails.end() && it->place == place ? &*it : nullptr;
    };
    // A place at or past postings.terms() belongs to a new term, which has only its tail.
    auto size_after = [&](std::size_t place, const PostingsAppend::Tail *tail) {
        return (place < postings.terms() ? postings.size(place) : 0) + (tail != nullptr ? tail->postings : 0);
    };
    // Multiplying avoids a rounded division: were the share 4, a collection of 1000 documents
    // would need 250 postings. An indexed list that does not grow can drop below this as documents
    // are added, and then loses its index.
    auto indexed = [&](std::uint64_t n) {
        return n >= tuning::index_min_postings && n * tuning::index_min_share >= documents;
    };
    // Only lists with an index or a tail are tried: any other list kept its size while the
    // collection grew, so it cannot newly reach the share.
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
    // A list may come from both loops. The order matters as well, since the callback below finds
    // earlier indexes by binary search.
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    // A copy, because places is moved away while the callback still looks up its entries.
    const std::vector<std::uint32_t> indexed_places = places;
    derived_change::make_indexes(*derived, std::move(places), documents, [&](std::size_t k, std::uint64_t *own) {
        const std::size_t place = indexed_places[k];
        // One bit per document, 64 to a word: document 70 is bit 6 of word 1.
        auto set = [own](DocId d) { own[d >> 6] |= std::uint64_t{1} << (d & 63); };
        const std::uint32_t *old_places = before_.index_places.begin();
        const std::uint32_t *had = std::lower_bound(old_places, before_.index_places.end(), place);
        if (had != before_.index_places.end() && *had == place) {
            const std::size_t j = static_cast<std::size_t>(had - old_places);
            // Document numbers do not change, so the old words serve as the start of the longer
            // index.
            std::copy_n(before_.index_bits.part(j * words_before, words_before), words_before, own);
        } else if (place < postings.terms()) {
            postings.for_each_posting(place, [&](DocId d, Count) { set(d); });
        }
        // Earlier documents repeated in a tail block do no harm, as setting a bit twice changes
        // nothing.
        if (const PostingsAppend::Tail *tail = tail_of(place)) {
            DocId docs[posting_block];
            Count counts[posting_block];
            for (std::size_t j = 0; j < tail->count; ++j) {
                const std::size_t n = append_.decode(*tail, j, docs, counts);
                for (std::size_t i = 0; i < n; ++i) {
                    set(docs[i]);
                }
            }
        }
    });

    derived_change::set_absence(*derived, tables, class_lengths, [&]() {
        std::vector<std::uint32_t> of_doc(documents);
        before_.class_of_doc.visit([&](const auto *of) { std::copy(of, of + documents_before_, of_doc.begin()); });
        std::copy(added_classes.begin(), added_classes.end(),
                  of_doc.begin() + static_cast<std::ptrdiff_t>(documents_before_));
        return of_doc;
    });
    tables.install(*derived);
    result = std::move(derived);
    return true;
}

bool DerivedAppend::reserve(DocClasses &classes, DerivedWeights &before) const {
    // The largest class number is the size less one: with a width_max of 255, 256 classes fit and
    // 257 do not. The test for empty keeps the subtraction from wrapping.
    if (!class_lengths.empty() && class_lengths.size() - 1 > classes.width_max()) {
        return false;
    }
    // commit overwrites the bound arrays in place, so each must have no other holder.
    return classes.reserve_in_place(documents_before_ + added_classes.size()) &&
           before.term_max.holders() == 1 && before.block_max.holders() == 1 &&
           before.term_max.reserve_in_place(append_.terms()) && before.block_max.reserve_in_place(append_.blocks());
}

// Being noexcept, this depends on the room that reserve obtained. The old weights are left without
// their bound arrays.
void DerivedAppend::commit(DerivedWeights &before) noexcept {
    // Term bounds: a term's new blocks raise its bound; a new term's are its
    // own.
    float *terms = before.term_max.resize_in_place(append_.terms());
    for (std::size_t k = 0; k < append_.tails().size(); ++k) {
        const PostingsAppend::Tail &tail = append_.tails()[k];
        const float stored = term_bounds_[k];
        const float kept = tail.new_term ? 0.0f : terms[tail.place];
        // NaN is tested explicitly because std::max with a NaN depends on argument order.
        // Otherwise the larger bound wins: 1.2 stored and 1.6 kept give 1.6.
        terms[tail.place] = std::isnan(stored) || std::isnan(kept) ? NAN : std::max(stored, kept);
    }
    // Block bounds: the kept blocks' move up past the new ones, as the
    // postings' blocks do.
    std::uint16_t *blocks = before.block_max.resize_in_place(std::max(append_.blocks(), before.block_max.size()));
    append_.move_blocks(blocks, [&](std::size_t b) { return block_bounds_[b]; });
    // Trimmed only after the move, since the old block count may be the larger and its last bounds
    // are needed until then.
    before.block_max.resize_in_place(append_.blocks());
    result->term_max = std::move(before.term_max);
    result->block_max = std::move(before.block_max);
}

// Earlier documents keep their class numbers. The narrowing cast loses nothing once reserve has
// accepted the number of classes.
void DerivedAppend::apply_classes(DocClasses &classes) const noexcept {
    classes.edit_in_place(documents_before_ + added_classes.size(), [&](auto *of) {
        using Class = std::remove_pointer_t<decltype(of)>;
        for (std::size_t i = 0; i < added_classes.size(); ++i) {
            of[documents_before_ + i] = static_cast<Class>(added_classes[i]);
        }
    });
}

}  // namespace quorvex
