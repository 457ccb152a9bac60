#include "core/ranking.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>

namespace quorvex {

namespace {

// Sorts `candidates` best first and keeps at most `n` of them: a partial sort
// (a heap of n) for small n, a selection and a sort of the kept otherwise.
template <class Index>
void keep_best(std::vector<Index> &candidates, const double *scores, std::size_t n) {
    auto before = [scores](Index a, Index b) { return ranks_before(scores, a, b); };
    if (n >= candidates.size()) {
        std::sort(candidates.begin(), candidates.end(), before);
        return;
    }
    const auto kept = candidates.begin() + static_cast<std::ptrdiff_t>(n);
    if (n <= 64) {
        std::partial_sort(candidates.begin(), kept, candidates.end(), before);
    } else {
        std::nth_element(candidates.begin(), kept - 1, candidates.end(), before);
        std::sort(candidates.begin(), kept - 1, before);
    }
    candidates.resize(n);
}

// The n-th largest of `values` (at least n of them).
double nth_largest(std::vector<double> &values, std::size_t n) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n - 1), values.end(),
                     std::greater<double>());
    return values[n - 1];
}

// The best n documents when the candidates (`list[0..count)`, or every
// document when `list` is null) are the only ones that may score anything but
// +0.0.
std::vector<Count> rank_candidates(const double *scores, Count doc_n, Count n, const DocId *list, std::size_t count) {
    if (n == 0) {
        return {};
    }
    auto doc_at = [list](std::size_t i) { return list != nullptr ? list[i] : static_cast<DocId>(i); };
    // Positive scores rank first, and only candidates can have one. Of those,
    // only the ones reaching the n-th best need the full order (which breaks
    // ties by index): a cut from a sample of every k-th score keeps about 4n,
    // and the n-th best among them is found on the bare values.
    std::vector<double> values;
    double cut = 0.0;
    const std::size_t stride = count / (16 * n + 1);
    if (stride >= 4) {
        for (std::size_t i = 0; i < count; i += stride) {
            const double v = scores[doc_at(i)];
            if (v > 0.0) {
                values.push_back(v);
            }
        }
        const std::size_t rank = (4 * n + stride - 1) / stride;
        if (values.size() >= rank) {
            cut = nth_largest(values, rank);
        }
    }
    std::vector<DocId> positive;
    for (int attempt = 0; attempt < 2; ++attempt) {
        positive.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const DocId doc = doc_at(i);
            const double v = scores[doc];
            if (v > 0.0 && v >= cut) {
                positive.push_back(doc);
            }
        }
        if (positive.size() >= n || cut == 0.0) {
            break;
        }
        cut = 0.0;  // the sample misled: take every positive score
    }
    if (positive.size() > 4 * n) {
        values.clear();
        for (DocId doc : positive) {
            values.push_back(scores[doc]);
        }
        const double threshold = nth_largest(values, n);
        std::size_t kept = 0;
        for (DocId doc : positive) {
            positive[kept] = doc;
            kept += scores[doc] >= threshold;
        }
        positive.resize(kept);
    }
    keep_best(positive, scores, n);
    std::vector<Count> ranking(positive.begin(), positive.end());
    if (ranking.size() == n) {
        return ranking;
    }
    // Then every document scoring ±0.0, a candidate or not, by ascending index...
    for (Count doc = 0; doc < doc_n && ranking.size() < n; ++doc) {
        if (scores[doc] == 0.0) {
            ranking.push_back(doc);
        }
    }
    if (ranking.size() == n) {
        return ranking;
    }
    // ...then the negative scores, best first, and the NaN scores last.
    std::vector<DocId> rest;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(scores[doc_at(i)] >= 0.0)) {
            rest.push_back(doc_at(i));
        }
    }
    keep_best(rest, scores, n - ranking.size());
    ranking.insert(ranking.end(), rest.begin(), rest.end());
    return ranking;
}

}  // namespace

std::vector<Count> rank_all(const double *scores, Count doc_n, Count n) {
    return rank_candidates(scores, doc_n, n, nullptr, doc_n);
}

std::vector<Count> rank_touched(const Accumulator &acc, Count doc_n, Count n) {
    return rank_candidates(acc.scores.data(), doc_n, n, acc.begin(), acc.size());
}

void Accumulator::reset() {
    double *__restrict s = scores.data();
    std::uint8_t *__restrict r = reached.data();
    const DocId *__restrict t = touched_.data();
    for (std::size_t i = 0; i < count_; ++i) {
        s[t[i]] = 0.0;
        r[t[i]] = 0;
    }
    count_ = 0;
}

namespace {

// First position at or after `from` whose document is at least `doc`:
// galloping, then a binary search in the last stride, written with
// conditional moves (which half holds the answer is a coin toss for the branch
// predictor).
std::size_t seek(const PostingList &list, std::size_t from, DocId doc) {
    std::size_t step = 1;
    std::size_t hi = from;
    while (hi < list.size && list.docs[hi] < doc) {
        from = hi + 1;
        hi += step;
        step *= 2;
    }
    hi = std::min(hi, list.size);
    const DocId *base = list.docs + from;
    std::size_t len = hi - from;
    if (len == 0) {
        return from;
    }
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half - 1] < doc ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - list.docs) + (*base < doc);
}

// The exact score of document d, contributions added in query order; `at`
// holds a position per list, moved forward (documents must come ascending).
double exact_score(const std::vector<PostingList> &tokens, DocId d, std::vector<std::size_t> &at) {
    double score = 0.0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const PostingList &list = tokens[i];
        if (list.index != nullptr) {
            const std::ptrdiff_t p = list.index->find(d);
            if (p >= 0) {
                score = list.idf * list.weights[p] + score;
            }
            continue;
        }
        at[i] = seek(list, at[i], d);
        if (at[i] < list.size && list.docs[at[i]] == d) {
            score = list.idf * list.weights[at[i]] + score;
        }
    }
    return score;
}

// The k documents of a list with the highest weights, in no order.
void top_weighted(const PostingList &list, std::size_t k, std::vector<DocId> &best) {
    std::vector<std::size_t> heap;  // positions, the lowest weight on top
    heap.reserve(k);
    auto heavier = [&list](std::size_t a, std::size_t b) { return list.weights[a] > list.weights[b]; };
    for (std::size_t p = 0; p < list.size; ++p) {
        if (heap.size() < k) {
            heap.push_back(p);
            std::push_heap(heap.begin(), heap.end(), heavier);
        } else if (list.weights[p] > list.weights[heap.front()]) {
            std::pop_heap(heap.begin(), heap.end(), heavier);
            heap.back() = p;
            std::push_heap(heap.begin(), heap.end(), heavier);
        }
    }
    best.clear();
    for (std::size_t p : heap) {
        best.push_back(list.docs[p]);
    }
}

// The k documents of [first, last) with the highest scores, in no order.
void leading(const DocId *first, const DocId *last, const double *scores, std::size_t k, std::vector<DocId> &heap) {
    auto higher = [scores](DocId a, DocId b) { return scores[a] > scores[b]; };
    heap.clear();
    for (const DocId *p = first; p != last; ++p) {
        if (heap.size() < k) {
            heap.push_back(*p);
            std::push_heap(heap.begin(), heap.end(), higher);
        } else if (scores[*p] > scores[heap.front()]) {
            std::pop_heap(heap.begin(), heap.end(), higher);
            heap.back() = *p;
            std::push_heap(heap.begin(), heap.end(), higher);
        }
    }
}

// The n-th largest of f(scores[d]) over `docs` (at least n of them), by a
// heap of the n largest.
template <class F>
double nth_largest_of(const std::vector<DocId> &docs, const double *scores, std::size_t n, F f,
                      std::vector<double> &heap) {
    heap.clear();
    for (DocId d : docs) {
        const double v = f(scores[d]);
        if (heap.size() < n) {
            heap.push_back(v);
            std::push_heap(heap.begin(), heap.end(), std::greater<double>());
        } else if (v > heap.front()) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<double>());
            heap.back() = v;
            std::push_heap(heap.begin(), heap.end(), std::greater<double>());
        }
    }
    return heap.front();
}


}  // namespace

bool rank_bounded(const std::vector<PostingList> &tokens, Count n, Accumulator &acc, std::vector<Count> &ranking,
                  std::vector<double> &kept) {
    const std::size_t m = tokens.size();
    if (n == 0 || m == 0) {
        return false;
    }
    // Two float sums of the same m non-negative terms, in any two orders, differ
    // by a relative (m − 1)·2^-52 at most: every comparison of an approximate sum
    // with a score widens it by (m + 2)·2^-52, and by more than the absolute
    // error of sums among subnormals, where relative bounds stop holding. (The
    // margin is a normal number: arithmetic on subnormal operands is slow.)
    const double widen = static_cast<double>(m + 2) * std::numeric_limits<double>::epsilon();
    const double tiny = static_cast<double>(m + 2) * std::numeric_limits<double>::min();
    auto up = [=](double x) { return x + x * widen + tiny; };
    auto down = [=](double x) { return x - x * widen - tiny; };

    Accumulator::Lists &work = acc.lists;
    std::vector<std::size_t> &order = work.order;
    order.resize(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tokens[a].bound > tokens[b].bound; });
    // rest[j]: the most that the lists from order[j] on can add to a document.
    std::vector<double> &rest = work.rest;
    rest.assign(m + 1, 0.0);
    for (std::size_t j = m; j-- > 0;) {
        rest[j] = up(rest[j + 1] + tokens[order[j]].bound);
    }

    double *__restrict scores = acc.scores.data();
    std::uint8_t *__restrict reached = acc.reached.data();  // 2: still in the running
    const std::size_t lead = std::min<std::size_t>(2 * static_cast<std::size_t>(n), 4096);
    std::vector<std::size_t> &at = work.at;
    at.resize(m);
    std::vector<double> &values = work.values;
    std::vector<DocId> &running = work.running;  // documents still in the running, ascending
    running.clear();
    bool probing = false;
    bool sorted = false;  // whether `running` is in ascending order
    double floor = -1.0;  // a score that n documents reach, once known
    for (std::size_t j = 0; j < m; ++j) {
        const PostingList &list = tokens[order[j]];
        // Once n documents are reached, and when the next list is long beside
        // them, find a floor: the documents with the highest partial sums,
        // scored exactly; n documents reach the n-th best of those scores, so a
        // document whose best possible score stays below it cannot be among
        // the best n.
        if (!probing && floor < 0.0 && acc.size() >= n && 2 * list.size >= acc.size()) {
            // Candidates: the documents that weigh most in the highest-bound
            // list, found on its weights in order (no scattered reads), or those
            // with the highest partial sums when that list is short.
            std::vector<DocId> &best = work.best;
            const PostingList &first = tokens[order[0]];
            if (first.size >= lead) {
                top_weighted(first, lead, best);
            } else {
                leading(acc.begin(), acc.end(), scores, std::min(lead, acc.size()), best);
            }
            std::sort(best.begin(), best.end());
            std::fill(at.begin(), at.end(), 0);
            values.clear();
            for (DocId d : best) {
                values.push_back(exact_score(tokens, d, at));
            }
            floor = nth_largest(values, n);
        }
        // Can a document not reached yet still make the best n?
        if (!probing && rest[j] < floor) {
            probing = true;
            running.resize(acc.size());
            std::size_t kept_running = 0;
            for (DocId d : acc) {
                running[kept_running] = d;
                kept_running += up(scores[d] + rest[j]) >= floor;
            }
            running.resize(kept_running);
            for (DocId d : running) {
                reached[d] = 2;
            }
        }
        if (!probing) {
            acc.add(list.docs, list.weights, list.size, list.idf);
            continue;
        }
        // Only the documents in the running take this list's contributions:
        // read the whole list when it is not much longer than the running,
        // look each of them up otherwise. (The sums here need not be exact:
        // adding 0.0 to the others changes nothing that matters.)
        const DocId *docs = list.docs;
        const double *weights = list.weights;
        const double idf = list.idf;
        if (list.index != nullptr && 2 * running.size() < list.size) {
            const PositionIndex &index = *list.index;
            for (DocId d : running) {
                const std::ptrdiff_t p = index.find(d);
                if (p >= 0) {
                    scores[d] += idf * weights[p];
                }
            }
        } else if (list.size <= 8 * running.size()) {
            for (std::size_t p = 0, size = list.size; p < size; ++p) {
                const DocId d = docs[p];
                scores[d] += reached[d] == 2 ? idf * weights[p] : 0.0;
            }
        } else {
            if (!sorted) {
                std::sort(running.begin(), running.end());
                sorted = true;
            }
            std::size_t pos = 0;
            for (DocId d : running) {
                pos = seek(list, pos, d);
                if (pos < list.size && docs[pos] == d) {
                    scores[d] += idf * weights[pos];
                }
            }
        }
        // As the sums grow and the lists left shrink, documents drop out; the
        // floor rises to the n-th best of the partial sums (rounded down, each
        // below its document's exact score) when that is higher.
        if (n <= 64 && running.size() > 4 * n) {
            floor = std::max(floor, nth_largest_of(running, scores, n, down, values));
        }
        std::size_t kept_running = 0;
        for (DocId d : running) {
            const bool in = up(scores[d] + rest[j + 1]) >= floor;
            running[kept_running] = d;
            kept_running += in;
            reached[d] = in ? 2 : 1;
        }
        running.resize(kept_running);
    }
    // The finalists: every document whose best possible score reaches the n-th
    // best lower bound, scored exactly (every contribution added in query
    // order, as a pass over all documents adds it).
    const DocId *pool = probing ? running.data() : acc.begin();
    const DocId *pool_end = probing ? running.data() + running.size() : acc.end();
    bool decided = false;
    if (static_cast<std::size_t>(pool_end - pool) >= n) {
        values.clear();
        for (const DocId *p = pool; p != pool_end; ++p) {
            values.push_back(down(scores[*p]));
        }
        const double cut = nth_largest(values, n);
        std::vector<DocId> &finalists = work.finalists;
        finalists.clear();
        for (const DocId *p = pool; p != pool_end; ++p) {
            const DocId d = *p;
            if (up(scores[d]) >= cut) {
                finalists.push_back(d);
            }
        }
        std::sort(finalists.begin(), finalists.end());
        std::fill(at.begin(), at.end(), 0);
        for (DocId d : finalists) {
            scores[d] = exact_score(tokens, d, at);
        }
        keep_best(finalists, scores, static_cast<std::size_t>(n));
        // Kept documents scoring 0.0 tie with every unlisted document, which may
        // have smaller indices: rank without pruning.
        decided = finalists.size() == n && scores[finalists.back()] > 0.0;
        if (decided) {
            ranking.assign(finalists.begin(), finalists.end());
            kept.clear();
            for (DocId d : finalists) {
                kept.push_back(scores[d]);
            }
        }
    }
    acc.reset();
    return decided;
}

}  // namespace quorvex
