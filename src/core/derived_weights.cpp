#include "core/derived_weights.h"

#include "core/parallel.h"
#include "core/query/tuning.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorvex {

namespace {

[[noreturn]] void damaged(const std::string &what) {
    throw std::invalid_argument("Damaged weight table: " + what);
}

// The largest of the weights, or NaN when one of them is not a finite number
// at least 0.0 (a bound must cover every contribution, and idf × weight is
// monotone in the weight only there).
inline double fold_max(double max, double w) {
    // Written as a negated >= so that a NaN weight fails it along with the negative ones. Once
    // NaN, the maximum stays NaN: folding 0.5, -0.1, 2.0 gives 0.5, NaN, NaN.
    if (!(w >= 0.0) || w == HUGE_VAL || std::isnan(max)) {
        return NAN;
    }
    return w > max ? w : max;
}

}  // namespace

float bound_up(double x) {
    // Tested before the cast, because converting a double beyond the range of float is undefined
    // in C++. NaN fails this comparison and the next one.
    if (x > std::numeric_limits<float>::max()) {
        return std::numeric_limits<float>::infinity();  // a float cannot hold it
    }
    // The cast rounds to the nearest float, which may lie below x: 0.7 becomes 0.69999999 and is
    // moved up one step to 0.70000005, while 0.1 becomes 0.10000000149 and is kept.
    auto f = static_cast<float>(x);
    if (static_cast<double>(f) < x) {
        f = std::nextafter(f, std::numeric_limits<float>::infinity());
    }
    return f;  // NaN stays NaN
}

std::uint16_t bound16_up(double x) {
    const float f = bound_up(x);
    // One fixed pattern for every NaN lets check_term_weights() compare block bounds as plain
    // integers.
    if (std::isnan(f)) {
        return 0x7FC0;
    }
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    auto high = static_cast<std::uint16_t>(bits >> 16);
    // Bounds are at least +0.0: rounding the magnitude up rounds up (to
    // infinity past the largest finite value).
    if ((bits & 0xFFFF) != 0 && !std::signbit(f)) {
        // A carry out of the mantissa runs into the exponent and still gives the next larger
        // value: 0x3F800001 becomes 0x3F81 (1.0078125), and 0x3FFFFFFF becomes 0x4000 (2.0).
        // Infinity has a zero lower half and is left as it is.
        ++high;
    }
    return high;
}

void DerivedWeights::no_class() { damaged("a document of no length class"); }

double DerivedWeights::LargeWeights::search(std::uint64_t first, std::uint64_t end, std::uint32_t cls,
                                            Count c) const {
    // Needs the counts of the class in ascending order, which check() enforces for tables read
    // from a file. An empty range gives the end at once, and the test below refuses it without
    // reading an entry.
    const std::uint64_t *it = std::lower_bound(counts + first, counts + end, c);
    if (it == counts + end || *it != c) {
        damaged("no weight for count " + std::to_string(c) + " of length class " + std::to_string(cls));
    }
    return values[static_cast<std::size_t>(it - counts)];
}

void DerivedWeights::index_large_counts() {
    count_index = Array<double>();
    const std::size_t classes = this->classes();
    // A class's row costs indexed_counts weights: beyond some thousands of
    // classes, rows of mostly absent counts would cost more memory than the
    // look-ups they save.
    constexpr std::size_t most_classes = 4096;
    if (presence || large_counts.empty() || classes > most_classes || large_offsets.size() != classes + 1 ||
        large_values.size() != large_counts.size() || dense.size() != classes * dense_counts) {
        return;
    }
    static_assert(indexed_counts >= dense_counts, "the index holds the dense counts");
    double none;
    std::memcpy(&none, &absent, sizeof none);
    std::vector<double> index(classes * indexed_counts, none);
    const double *small = dense.data();
    const std::uint64_t *offsets = large_offsets.data();
    const std::uint64_t *counts = large_counts.data();
    const double *values = large_values.data();
    const std::uint64_t listed = large_counts.size();
    for (std::size_t cls = 0; cls < classes; ++cls) {
        double *row = index.data() + cls * indexed_counts;
        std::copy(small + cls * dense_counts, small + (cls + 1) * dense_counts, row);
        const std::uint64_t last = std::min(offsets[cls + 1], listed);
        for (std::uint64_t i = offsets[cls]; i < last; ++i) {
            if (counts[i] >= dense_counts && counts[i] < indexed_counts) {
                row[counts[i]] = values[i];
            }
        }
    }
    count_index = Array<double>(std::move(index));
}

// `dense` and `presence` must be set before this call, since the index takes the number of classes
// from the first and is not made under the second.
void DerivedWeights::set_large_counts(Array<std::uint64_t> offsets, Array<std::uint64_t> counts,
                                      Array<double> values) {
    large_offsets = std::move(offsets);
    large_counts = std::move(counts);
    large_values = std::move(values);
    index_large_counts();
}

void DerivedWeights::weigh(const DocId *docs, const Count *counts, std::size_t n, double *out) const {
    if (n == 0) {
        return;
    }
    // Documents come ascending from a checked block: the last is the largest.
    if (docs[n - 1] >= class_of_doc.size()) {
        damaged("a posting past the documents of the length classes");
    }
    const std::uint32_t classes = static_cast<std::uint32_t>(this->classes());
    // Must come before `top` is computed: 0 - 1 would wrap to the largest 32-bit value and the
    // clamp would hold nothing back.
    if (classes == 0) {
        no_class();
    }
    // Classes come from an array that may view a file: each is clamped into
    // the table before it is read, and the block refused afterwards when one
    // had to be.
    const std::uint32_t top = classes - 1;
    const double *table = dense.data();
    // In presence mode the pointers stay null and the lists are never read; the loop for that mode
    // ignores the counts too.
    const LargeWeights large = presence ? LargeWeights() : large_weights();
    const std::uint32_t widest = class_of_doc.visit([&](const auto *classes_of) {
        std::uint32_t widest = 0;
        if (presence) {
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint32_t cls = classes_of[docs[j]];
                widest = std::max(widest, cls);
                out[j] = table[std::size_t{std::min(cls, top)} * dense_counts + 1];
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint32_t cls = classes_of[docs[j]];
                widest = std::max(widest, cls);
                const std::uint32_t safe = std::min(cls, top);
                const Count c = counts[j];
                // Class 3 with count 5 reads entry 3 * 16 + 5 = 53, while count 20 goes to the
                // large counts.
                out[j] = c < dense_counts ? table[std::size_t{safe} * dense_counts + c] : large.of(safe, c);
            }
        }
        return widest;
    });
    // `out` is already filled when this throws, partly with weights of the clamped class, so a
    // caller must not use it after the exception.
    if (widest > top) {
        no_class();
    }
}

void DerivedWeights::check() const {
    const std::size_t classes = this->classes();
    // The order of these tests matters: the size of large_offsets is settled before its first and
    // last entries are read.
    if (dense.size() != classes * dense_counts || large_offsets.size() != classes + 1 ||
        large_counts.size() != large_values.size() || large_offsets[0] != 0 ||
        large_offsets[classes] != large_counts.size()) {
        damaged("the tables of the length classes do not fit together");
    }
    for (std::size_t cls = 0; cls < classes; ++cls) {
        const std::uint64_t first = large_offsets[cls];
        const std::uint64_t last = large_offsets[cls + 1];
        // With the first offset 0 and the last the length of the lists, offsets that never fall
        // divide the lists among the classes without gap or overlap. Offsets 0, 2, 2, 5 give class
        // 1 no large counts.
        if (last < first || last > large_counts.size()) {
            damaged("a length class outside its table");
        }
        for (std::uint64_t i = first; i < last; ++i) {
            // Strictly ascending, so duplicates are refused too. LargeWeights::of() relies on it
            // to look for count c no further than c - dense_counts places in: among 16, 17, 20,
            // count 17 is at place 1 and count 20 at place 2, before its limit of 4.
            if (large_counts[i] < dense_counts || (i > first && large_counts[i] <= large_counts[i - 1])) {
                damaged("the counts of a length class are out of order");
            }
        }
    }
    if (class_of_doc.size() != documents || postings.documents() > documents) {
        damaged("the length classes do not cover the documents");
    }
    if (background_docs.size() != background_values.size()) {
        damaged("background documents and values differ in number");
    }
    for (std::size_t i = 0; i < background_docs.size(); ++i) {
        if (background_docs[i] >= documents || (i > 0 && background_docs[i] <= background_docs[i - 1])) {
            damaged("background documents out of order or past the documents");
        }
    }
    // Both empty is accepted, as the bounds may not have been computed yet; one without the other
    // is not, unless the postings have none of that kind.
    if (!term_max.empty() || !block_max.empty()) {
        if (term_max.size() != postings.terms() || block_max.size() != postings.blocks()) {
            damaged("the bounds do not fit the postings");
        }
    }
    const std::size_t words = PositionIndex::words_for(documents);
    if (index_bits.size() != index_places.size() * words || index_before.size() != index_bits.size() ||
        index_base.size() != index_places.size() * PositionIndex::bases_for(documents)) {
        damaged("the position indexes do not fit the documents");
    }
    for (std::size_t i = 0; i < index_places.size(); ++i) {
        // index_of() finds a place by binary search, hence the strict order, and check_index()
        // decodes the list of each place, hence the limit.
        if (index_places[i] >= postings.terms() || (i > 0 && index_places[i] <= index_places[i - 1])) {
            damaged("position indexes of places out of order or past the postings");
        }
    }
}

double DerivedWeights::block_bounds_of(std::size_t t, const std::function<void(std::uint64_t, double)> &f) const {
    DocId docs[posting_block];
    Count counts[posting_block];
    double weights[posting_block];
    double term_bound = 0.0;
    // A term without blocks makes no call of f and gets the bound 0.0.
    for (std::uint64_t b = postings.first_block(t); b < postings.end_block(t); ++b) {
        const std::size_t n = postings.decode(t, b, docs, counts);
        weigh(docs, counts, n, weights);
        double bound = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            bound = fold_max(bound, weights[j]);
        }
        f(b, bound);
        // A NaN block makes the term's bound NaN for good, yet the later blocks are still weighed
        // and reported: bounds 1.5, NaN, 2.0 all reach f, and NaN is returned.
        term_bound = std::isnan(bound) ? bound : fold_max(term_bound, bound);
    }
    return term_bound;
}

void DerivedWeights::exact_bounds(std::vector<float> &term_bounds, std::vector<std::uint16_t> &block_bounds) const {
    const std::size_t terms = postings.terms();
    term_bounds.assign(terms, 0.0f);
    block_bounds.assign(postings.blocks(), 0);
    // The terms in ranges of about equal work (a block, or a term), one per
    // worker of the fit: each writes only its own terms' and blocks' bounds.
    const unsigned ranges = workers_for(FitWorkers::current(), postings.blocks() / tuning::blocks_per_worker);
    // Adding t counts every term as one unit of work beside its blocks, so long runs of short
    // terms weigh in the cuts as well.
    const std::vector<std::size_t> cuts =
        even_cuts(terms, ranges, [&](std::size_t t) { return postings.term_blocks()[t] + t; });
    run_parallel(
        ranges, ranges, [](unsigned) {},
        [&](unsigned, std::size_t r) {
            for (std::size_t t = cuts[r]; t < cuts[r + 1]; ++t) {
                // No lock is needed: a block belongs to one term, a term to one range, and
                // elements of these vectors are separate memory locations.
                const double term_bound = block_bounds_of(
                    t, [&block_bounds](std::uint64_t b, double bound) { block_bounds[b] = bound16_up(bound); });
                // Rounded once from the largest double, not from the coarser 16-bit block bounds,
                // which keeps the term's bound tighter.
                term_bounds[t] = bound_up(term_bound);
            }
        },
        [](unsigned, bool) {});
}

// Needs the postings, classes and weight tables in place. Results gather in local vectors and move
// into the members at the end, so an exception during the computation leaves the earlier ranking
// data untouched.
void DerivedWeights::compute_ranking_data() {
    const std::size_t terms = postings.terms();
    std::vector<float> term_bounds;
    std::vector<std::uint16_t> block_bounds;
    exact_bounds(term_bounds, block_bounds);
    // Position indexes for the lists that hold a good part of the documents.
    std::vector<std::uint32_t> places;
    std::vector<std::uint64_t> bits;
    std::vector<std::uint16_t> before;
    std::vector<std::uint32_t> base;
    std::vector<DocId> all;
    for (std::size_t t = 0; t < terms; ++t) {
        const std::uint64_t n = postings.size(t);
        // The share is tested by multiplying, which avoids the rounding of an integer division:
        // with a share of 8 and 1000 documents, a list would need 125 postings.
        if (n >= tuning::index_min_postings && n * tuning::index_min_share >= documents) {
            all.clear();
            postings.for_each_posting(t, [&all](DocId d, Count) { all.push_back(d); });
            // Terms are visited in rising order, which leaves the places sorted as the binary
            // search in index_of() requires.
            places.push_back(static_cast<std::uint32_t>(t));
            PositionIndex::build(all.data(), all.size(), documents, bits, before, base);
        }
    }
    term_max = std::move(term_bounds);
    block_max = std::move(block_bounds);
    index_places = std::move(places);
    index_bits = std::move(bits);
    index_before = std::move(before);
    index_base = std::move(base);
    // Fresh bounds come from the present weights, so a scale left from earlier changes would only
    // loosen them.
    bound_scale = 1.0;
    bounds_exact = true;
}

PositionIndex DerivedWeights::index_of(std::size_t t) const {
    const std::uint32_t *first = index_places.begin();
    const std::uint32_t *it = std::lower_bound(first, index_places.end(), t);
    if (it == index_places.end() || *it != t) {
        return {};
    }
    const auto i = static_cast<std::size_t>(it - first);
    const std::size_t words = PositionIndex::words_for(documents);
    // All indexes lie end to end in shared arrays: with 10 words per index, index 2 takes words 20
    // to 29. Each part's guard travels with its pointer into the result.
    const auto [bits, bits_guard] = index_bits.unchecked_part(i * words, words);
    const auto [before, before_guard] = index_before.unchecked_part(i * words, words);
    const std::size_t bases = PositionIndex::bases_for(documents);
    const auto [base, base_guard] = index_base.unchecked_part(i * bases, bases);
    return {bits, bits_guard, before, before_guard, base, base_guard, words};
}

void DerivedWeights::check_index(std::size_t i) const {
    const std::size_t words = PositionIndex::words_for(documents);
    std::vector<DocId> docs;
    postings.for_each_posting(index_places[i], [&docs](DocId d, Count) { docs.push_back(d); });
    const std::size_t bases = PositionIndex::bases_for(documents);
    if (!PositionIndex::matches(index_bits.part(i * words, words), index_before.part(i * words, words),
                                index_base.part(i * bases, bases), words, docs.data(),
                                docs.size())) {
        damaged("a position index disagrees with its postings");
    }
    // Marked only after the comparison has passed, so an index that failed is checked again next
    // time. Callers must have made sure that the marks exist.
    index_checks_->set(i);
}

void DerivedWeights::check_classes() const {
    const std::size_t n = classes();
    class_of_doc.visit([&](const auto *classes_of) {
        // Walks every document, even one without postings, and names the first bad one, where
        // weigh() refuses a block without telling which document.
        for (std::size_t d = 0; d < class_of_doc.size(); ++d) {
            if (classes_of[d] >= n) {
                damaged("document " + std::to_string(d) + " has no length class");
            }
        }
    });
}

void DerivedWeights::check_weights() const {
    for (std::size_t t = 0; t < postings.terms(); ++t) {
        check_term_weights(t);
    }
}

void DerivedWeights::check_term_weights(std::size_t t) const {
    // The bounds as compute_ranking_data() gives them, bit for bit (NaN
    // included).
    const bool bounded = !term_max.empty();
    // Bits are compared because == would refuse a term whose bound is rightly NaN.
    auto same = [](double a, float b) {
        const float up = bound_up(a);
        return std::memcmp(&up, &b, sizeof b) == 0;
    };
    // The walk is worth its cost even without stored bounds, since weigh() throws on a posting
    // whose count has no weight.
    const double term_bound = block_bounds_of(t, [&](std::uint64_t b, double bound) {
        if (bounded && bound16_up(bound) != block_max[b]) {
            damaged("the bound of a block of term " + std::to_string(postings.term(t)) + " does not match its weights");
        }
    });
    if (bounded && !same(term_bound, term_max[t])) {
        damaged("the bound of term " + std::to_string(postings.term(t)) + " does not match its weights");
    }
    // Marks exist only after ranking_data_unchecked(); the term is marked once its blocks and its
    // own bound have all agreed.
    if (bound_checks_) {
        bound_checks_->set(t);
    }
}

void DerivedWeights::check_whole() const {
    if (!bound_checks_) {
        return;
    }
    // Comes first so that a bad class is reported by its document. It keeps no marks, so each call
    // repeats it in full, while terms and indexes already marked are passed over.
    check_classes();
    for (std::size_t t = 0; t < postings.terms(); ++t) {
        if (!bound_checks_->has(t)) {
            check_term_weights(t);
        }
    }
    check_indexes();
}

void DerivedWeights::check_indexes() const {
    if (!index_checks_) {
        return;
    }
    for (std::size_t i = 0; i < index_places.size(); ++i) {
        if (!index_checks_->has(i)) {
            check_index(i);
        }
    }
}

}  // namespace quorvex
