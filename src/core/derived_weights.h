// The weight columns of a fit whose formula is the same for every term
// (BM25, BM11, BM15, BM25L, BM25Plus, TF-IDF), held as the postings
// themselves plus a small table, not as one weight per posting.
//
// Such a formula gives a document holding the term w(c, d), c its count (or 1
// in presence mode) and d its length, and a document lacking the term w(0, d).
// Documents have few distinct lengths, so each document gets a length class,
// and the weights are tabled by (class, count): a column is its term's
// postings, each weighed by the table, and the weight of absence, which is
// `fill` for most documents and the listed background documents' own value
// for the others (NaN for empty documents under some parameters). Every
// weight is the formula's own result, bit for bit, evaluated once per entry
// of the table instead of once per posting.
//
// Beside the weights, what ranking needs to prune, computed with them: each
// term's largest weight and each block's (core/freq_table.h), or NaN where a
// weight is negative, infinite or NaN, which no bound covers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include <vector>

#include "core/array.h"
#include "core/check_marks.h"
#include "core/doc_classes.h"
#include "core/freq_table.h"
#include "core/position_index.h"

namespace quorvex {

// The float nearest x from above (x itself when a float holds it).
float bound_up(double x);

// A bound in 16 bits: the upper half of the bits of the float bound_up gives
// (a bfloat16), rounded up, so that it still bounds the value; NaN as
// 0x7FC0.
std::uint16_t bound16_up(double x);
inline float bound16_value(std::uint16_t b) {
    const std::uint32_t bits = std::uint32_t{b} << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

class DerivedWeights {
public:
    // Counts below this are tabled densely per class; larger ones, rare, are
    // listed per class.
    static constexpr std::size_t dense_counts = 16;

    // The columns' length: the document count of the fit.
    std::uint64_t documents = 0;
    // The postings the columns list: every posting is below `documents`.
    FreqTable postings;
    // Whether every holder weighs w(1, d) whatever its count.
    bool presence = true;
    // The class of each document (documents entries).
    DocClasses class_of_doc;
    // classes × dense_counts weights: entry cls·dense_counts + c is w(c, d) of
    // the class (in presence mode, every entry of a class is w(1, d)).
    Array<double> dense;
    // Per class, its counts from dense_counts on that postings hold, ascending,
    // and their weights: class cls's are [large_offsets[cls], large_offsets[cls + 1]).
    Array<std::uint64_t> large_offsets;
    Array<std::uint64_t> large_counts;
    Array<double> large_values;
    // The weight of absence: `fill`, except for the background documents.
    double fill = 0.0;
    Array<DocId> background_docs;
    Array<double> background_values;
    // Ranking's bounds: per place of `postings`, the largest weight of the
    // term's postings, rounded up to a float (bound_up: half the bytes, and a
    // bound is all ranking needs), and per block the largest of the block's,
    // rounded up to 16 bits (bound16_up: a block's bound only decides whether
    // the block is worth decoding, and blocks outnumber terms); NaN where a
    // weight is not finite or is negative. Empty until computed.
    Array<float> term_max;
    Array<std::uint16_t> block_max;
    // Position indexes of the long lists (core/position_index.h): the places
    // that have one, ascending, and their words and counts,
    // PositionIndex::words_for(documents) per index, and superblock bases,
    // PositionIndex::bases_for(documents) per index.
    // What every stored bound is multiplied by (rounded up) to bound the
    // weights: 1.0 after a fit. Documents added to a fit change every weight
    // a little (the mean length moves); rather than weigh every posting
    // again, the change scales the bounds by the most any weight grew
    // (models/derived_append.h), and they stay bounds.
    double bound_scale = 1.0;
    // Whether the bounds are exactly the weights' (a fit's): false once they
    // were scaled, or kept for weights that shrank. Files hold exact bounds,
    // computed again where these are not (exact_bounds()).
    bool bounds_exact = true;
    Array<std::uint32_t> index_places;
    Array<std::uint64_t> index_bits;
    Array<std::uint16_t> index_before;
    Array<std::uint32_t> index_base;

    std::size_t classes() const { return dense.size() / dense_counts; }

    // Every count below indexed_counts of every class, tabled densely in
    // count mode when postings count dense_counts or more: `dense`'s counts
    // first, then the large ones below indexed_counts (most large counts lie
    // a little above dense_counts), a row of indexed_counts weights per
    // class. A look-up there is one load whatever the count, without the
    // branch between the two tables (in a collection of long documents a
    // frequent term's counts cross dense_counts at every few postings),
    // where the lists take three and at times a search. A large count the
    // class's list lacks is `absent` there (a NaN no weight is computed as;
    // a weight that happened to be it is looked up where it lies all the
    // same). Made by index_large_counts(), whenever the large counts are
    // set; empty (the lists read alone) where no index was made or classes
    // are too many.
    static constexpr std::size_t indexed_counts = 64;
    static constexpr std::uint64_t absent = 0x7FF4D15EA5ED0001ULL;
    Array<double> count_index;
    void index_large_counts();
    // Sets the lists of large counts (built, not read from a file: those are
    // indexed once checked), and the index of counts, from them and from
    // `dense`, which is set first.
    void set_large_counts(Array<std::uint64_t> offsets, Array<std::uint64_t> counts, Array<double> values);

    // The weight of count c (from dense_counts on) in class cls (< classes()).
    double large(std::uint32_t cls, Count c) const { return large_weights().of(cls, c); }
    // The lists of large counts read through plain pointers, taken once for
    // a loop over many postings (each data() checks a view of a file whole
    // before it is first read, and costs a call every time).
    struct LargeWeights {
        const std::uint64_t *offsets = nullptr;
        const std::uint64_t *counts = nullptr;
        const double *values = nullptr;
        const double *indexed = nullptr;  // count_index, or null
        // As large(cls, c).
        double of(std::uint32_t cls, Count c) const {
            if (c < indexed_counts && indexed != nullptr) {
                const double v = indexed[std::size_t{cls} * indexed_counts + c];
                if (!is_absent(v)) {
                    return v;
                }
            }
            const std::uint64_t first = offsets[cls];
            const std::uint64_t last = offsets[std::size_t{cls} + 1];
            // A class's counts rise by one at least from dense_counts on, so
            // count c lies at first + (c - dense_counts) or before: there when
            // the class holds every count up to c, as it mostly does. `end`
            // is one past it.
            const std::uint64_t end = c < dense_counts                  ? first
                                      : c - dense_counts < last - first ? first + (c - dense_counts) + 1
                                                                        : last;
            if (end > first && counts[end - 1] == c) {
                return values[end - 1];
            }
            return search(first, end, cls, c);
        }
        // Count c among [first, end) by binary search; refuses it when absent.
        double search(std::uint64_t first, std::uint64_t end, std::uint32_t cls, Count c) const;
    };
    LargeWeights large_weights() const {
        return {large_offsets.data(), large_counts.data(), large_values.data(),
                count_index.empty() ? nullptr : count_index.data()};
    }
    // Whether a weight of count_index is the mark of an absent count.
    static bool is_absent(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits == absent;
    }

    // The weight of a posting of document d with count c; `large`, when
    // given, the lists of large counts as large_weights() took them.
    double weight(DocId d, Count c, const LargeWeights *large = nullptr) const {
        // d is a decoded posting, below documents; its class comes from an
        // array that may view a file.
        const std::uint32_t cls = class_of_doc[d];
        if (cls >= classes()) {
            no_class();
        }
        if (presence || c < dense_counts) {
            return dense[std::size_t{cls} * dense_counts + (presence ? 1 : c)];
        }
        return large != nullptr ? large->of(cls, c) : this->large(cls, c);
    }
    // Weights of a decoded block.
    void weigh(const DocId *docs, const Count *counts, std::size_t n, double *out) const;

    // Throws std::invalid_argument unless the tables fit together and every
    // posting's (class, count) has a weight: for tables read from a file.
    void check() const;
    // Computes what ranking reads beside the weights: term_max, block_max and
    // the position indexes.
    void compute_ranking_data();
    // The position index of place t, empty when it has none.
    PositionIndex index_of(std::size_t t) const;
    // The bound of place t, term_max[t]. Bounds and position indexes read
    // from a mapped file are used as their checksums vouch for them, not
    // checked against the postings where a query first reads them: a query
    // reads a term's bound without decoding its list. A bound that does not
    // cover its weights (a file written to disagree with itself) can only
    // change which documents a query ranks, never what it reads; a position
    // index is only read within its list. Loads that read the whole file,
    // verify=True, saves and pickles check them against the postings all the
    // same (check_whole()).
    double term_bound(std::size_t t) const { return scaled_bound(term_max[t]); }
    // A stored bound (a term's, or a block's widened to a float) as a bound
    // of the weights: times bound_scale, rounded up.
    double scaled_bound(double stored) const {
        if (bound_scale == 1.0) {
            return stored;
        }
        const double x = stored * bound_scale;
        return x > 0.0 && x < HUGE_VAL ? std::nextafter(x, HUGE_VAL) : x;
    }
    // The bounds as a fit computes them, exact for the weights as they are
    // (term_max and block_max when bounds_exact).
    void exact_bounds(std::vector<float> &terms, std::vector<std::uint16_t> &blocks) const;
    // Tells that the position indexes and the bounds come from a file: the
    // checks of check_whole() are still owed.
    void ranking_data_unchecked() {
        index_checks_ = std::make_shared<CheckMarks>(index_places.size());
        bound_checks_ = std::make_shared<CheckMarks>(postings.terms());
    }
    // Checks every position index now.
    void check_indexes() const;
    // Checks every document's length class now (look-ups clamp them and
    // refuse a damaged one where they meet it).
    void check_classes() const;
    // Weighs every posting now: refuses one without a weight (in count mode,
    // a count from dense_counts on that its class lacks) and bounds other
    // than the weights give. After check_classes().
    void check_weights() const;
    // For tables read from a file: everything check_classes(), check_weights()
    // and check_indexes() check, but what earlier reads have checked already.
    // Tables built here are sound and are not walked.
    void check_whole() const;

private:
    // Weighs the postings of place t block by block: f(b, the largest weight
    // of block b, or NaN) for each block, and returns the term's largest (NaN
    // once a block's is), as the bounds are computed and checked alike.
    double block_bounds_of(std::size_t t, const std::function<void(std::uint64_t, double)> &f) const;
    void check_index(std::size_t i) const;
    void check_term_weights(std::size_t t) const;
    std::shared_ptr<CheckMarks> index_checks_;
    std::shared_ptr<CheckMarks> bound_checks_;
    [[noreturn]] static void no_class();
};

}  // namespace quorvex
