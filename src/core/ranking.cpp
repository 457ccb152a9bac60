#include "core/ranking.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>

namespace quorvex {

namespace {

// Sorts `candidates` best first and keeps at most `n` of them.
template <class Index>
void keep_best(std::vector<Index> &candidates, const double *scores, std::size_t n) {
    auto before = [scores](Index a, Index b) { return ranks_before(scores, a, b); };
    if (n < candidates.size()) {
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                          before);
        candidates.resize(n);
    } else {
        std::sort(candidates.begin(), candidates.end(), before);
    }
}

}  // namespace

std::vector<Count> rank_all(const double *scores, Count doc_n, Count n) {
    std::vector<Count> order(doc_n);
    std::iota(order.begin(), order.end(), Count{0});
    keep_best(order, scores, n);
    return order;
}

std::vector<Count> rank_touched(const double *scores, Count doc_n, const std::vector<DocId> &touched, Count n) {
    // Positive scores rank first and only touched documents can have one.
    std::vector<DocId> positive;
    for (DocId doc : touched) {
        if (scores[doc] > 0.0) {
            positive.push_back(doc);
        }
    }
    keep_best(positive, scores, n);
    std::vector<Count> ranking(positive.begin(), positive.end());
    if (ranking.size() == n) {
        return ranking;
    }
    // Then every document scoring ±0.0, touched or not, by ascending index...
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
    for (DocId doc : touched) {
        if (!(scores[doc] >= 0.0)) {
            rest.push_back(doc);
        }
    }
    keep_best(rest, scores, n - ranking.size());
    ranking.insert(ranking.end(), rest.begin(), rest.end());
    return ranking;
}

}  // namespace quorvex

namespace quorvex {

namespace {

struct Entry {
    double score;
    DocId doc;
};

// Heap order: the entry that ranks last is on top. Scores here are never NaN.
bool ranks_earlier(const Entry &a, const Entry &b) { return a.score > b.score || (a.score == b.score && a.doc < b.doc); }

// First position at or after `from` whose document is at least `doc`.
std::size_t seek(const PostingList &list, std::size_t from, DocId doc) {
    std::size_t step = 1;
    std::size_t hi = from;
    while (hi < list.size && list.docs[hi] < doc) {
        from = hi + 1;
        hi += step;
        step *= 2;
    }
    hi = std::min(hi, list.size);
    return static_cast<std::size_t>(std::lower_bound(list.docs + from, list.docs + hi, doc) - list.docs);
}

}  // namespace

bool rank_pruned(const std::vector<PostingList> &tokens, Count n, std::vector<Count> &ranking,
                 std::vector<double> &scores) {
    const std::size_t m = tokens.size();
    if (n == 0 || m == 0) {
        return false;
    }
    // A float sum of m non-negative terms can exceed the float sum of their
    // bounds by a relative (m + 2)·2^-52 at most; every bound is widened by that.
    const double widen = static_cast<double>(m + 2) * std::numeric_limits<double>::epsilon();
    const double tiny = static_cast<double>(m + 2) * std::numeric_limits<double>::denorm_min();
    auto widened = [&](double x) { return x + x * widen + tiny; };

    std::vector<std::size_t> by_bound(m);
    std::iota(by_bound.begin(), by_bound.end(), std::size_t{0});
    std::sort(by_bound.begin(), by_bound.end(),
              [&](std::size_t a, std::size_t b) { return tokens[a].bound < tokens[b].bound; });
    // prefix[j]: the bound of a document listed only by the j lowest-bound tokens.
    std::vector<double> prefix(m + 1, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        prefix[j + 1] = prefix[j] + tokens[by_bound[j]].bound;
    }
    std::vector<std::uint8_t> essential(m, 1);
    std::size_t non_essential = 0;  // the lowest-bound tokens no document can rank on alone

    std::vector<std::size_t> cursor(m, 0);
    // The exact score of `doc`, probing every list from the given positions.
    auto exact_score = [&](DocId doc, std::vector<std::size_t> &at) {
        double score = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            at[i] = seek(tokens[i], at[i], doc);
            if (at[i] < tokens[i].size && tokens[i].docs[at[i]] == doc) {
                score = tokens[i].idf * tokens[i].weights[at[i]] + score;
            }
        }
        return score;
    };

    // A first floor before any document is kept: the n-th best exact score
    // among some documents of the highest-bound list. n documents reach it, so
    // a document scoring below it cannot be among the best n.
    double floor = -1.0;
    const PostingList &highest = tokens[by_bound[m - 1]];
    if (highest.size >= n) {
        const std::size_t sample = std::min<std::size_t>(highest.size, 4 * static_cast<std::size_t>(n));
        std::vector<double> sampled;
        sampled.reserve(sample);
        std::vector<std::size_t> at(m, 0);
        for (std::size_t k = 0; k < sample; ++k) {
            sampled.push_back(exact_score(highest.docs[k], at));
        }
        std::nth_element(sampled.begin(), sampled.begin() + static_cast<std::ptrdiff_t>(n - 1), sampled.end(),
                         std::greater<double>());
        floor = sampled[n - 1];
    }

    std::vector<Entry> heap;
    heap.reserve(static_cast<std::size_t>(n));
    double threshold = -1.0;  // the n-th best score once n documents are kept
    // Demotes the lowest-bound lists that cannot lift a document into the answer.
    auto demote = [&] {
        while (non_essential < m) {
            const double rest = widened(prefix[non_essential + 1]);
            if (!(rest < floor || (heap.size() == n && rest <= threshold))) {
                break;
            }
            essential[by_bound[non_essential]] = 0;
            ++non_essential;
        }
    };
    demote();

    while (true) {
        DocId doc = UINT32_MAX;
        bool any = false;
        for (std::size_t i = 0; i < m; ++i) {
            if (essential[i] && cursor[i] < tokens[i].size) {
                doc = std::min(doc, tokens[i].docs[cursor[i]]);
                any = true;
            }
        }
        if (!any) {
            break;
        }
        const bool full = heap.size() == n;
        double bound = prefix[non_essential];
        for (std::size_t i = 0; i < m; ++i) {
            if (essential[i] && cursor[i] < tokens[i].size && tokens[i].docs[cursor[i]] == doc) {
                bound += tokens[i].idf * tokens[i].weights[cursor[i]];
            }
        }
        // A document scoring exactly the threshold ranks after every kept one:
        // they all have smaller indices. Below the floor it ranks after the n
        // documents that reach the floor.
        bound = widened(bound);
        const bool candidate = !(bound < floor) && (!full || bound > threshold);
        double score = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const PostingList &list = tokens[i];
            if (!essential[i]) {
                if (!candidate) {
                    continue;
                }
                cursor[i] = seek(list, cursor[i], doc);
            }
            if (cursor[i] < list.size && list.docs[cursor[i]] == doc) {
                if (candidate) {
                    score = list.idf * list.weights[cursor[i]] + score;
                }
                if (essential[i]) {
                    ++cursor[i];
                }
            }
        }
        if (!candidate) {
            continue;
        }
        const Entry entry{score, doc};
        if (!full) {
            heap.push_back(entry);
            std::push_heap(heap.begin(), heap.end(), ranks_earlier);
        } else if (ranks_earlier(entry, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), ranks_earlier);
            heap.back() = entry;
            std::push_heap(heap.begin(), heap.end(), ranks_earlier);
        } else {
            continue;
        }
        if (heap.size() == n && heap.front().score > threshold) {
            threshold = heap.front().score;
            demote();
        }
    }
    // Too few listed documents, or kept documents scoring 0.0 that unlisted
    // documents (also 0.0, with smaller indices) may precede: rank without pruning.
    if (heap.size() < n || !(heap.front().score > 0.0)) {
        return false;
    }
    std::sort_heap(heap.begin(), heap.end(), ranks_earlier);
    ranking.clear();
    scores.clear();
    for (const Entry &entry : heap) {
        ranking.push_back(entry.doc);
        scores.push_back(entry.score);
    }
    return true;
}

}  // namespace quorvex
