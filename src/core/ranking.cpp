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

// Asks for the index entries that exact_score reads for these documents: the
// look-ups of a document then wait on memory together, not one after another.
void prefetch_scores(const std::vector<PostingList> &tokens, const std::vector<DocId> &documents) {
    for (const PostingList &list : tokens) {
        if (list.index != nullptr) {
            for (DocId d : documents) {
                list.index->prefetch(d);
            }
        }
    }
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

// The k largest of value(0), ..., value(count − 1) with their indices, in no
// order (all of them when count <= k; ties broken arbitrarily). A pass with a
// rising threshold: a value below the k-th best seen so far costs one
// comparison, and the others are gathered and cut back to k now and then.
template <class Value>
void select_top(std::size_t count, std::size_t k, Value value, std::vector<Ranked> &top) {
    top.clear();
    if (k == 0) {
        return;
    }
    auto higher = [](const Ranked &a, const Ranked &b) { return a.value > b.value; };
    const std::size_t cap = std::max<std::size_t>(4 * k, 32);
    double threshold = -HUGE_VAL;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = value(i);
        if (v > threshold) {
            top.push_back({v, static_cast<DocId>(i)});
            if (top.size() == cap) {
                std::nth_element(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(k - 1), top.end(), higher);
                top.resize(k);
                threshold = top[k - 1].value;
            }
        }
    }
    if (top.size() > k) {
        std::nth_element(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(k - 1), top.end(), higher);
        top.resize(k);
    }
}

// The smallest value of a non-empty selection.
double lowest(const std::vector<Ranked> &top) {
    double v = top.front().value;
    for (const Ranked &r : top) {
        v = std::min(v, r.value);
    }
    return v;
}

// Appends the documents of the list with the k highest weights (all of its
// documents when it holds k or fewer), from the places the fit kept when they
// are enough.
void add_heaviest(const PostingList &list, std::size_t k, std::vector<DocId> &best, std::vector<Ranked> &top) {
    if (list.size <= k) {
        best.insert(best.end(), list.docs, list.docs + list.size);
        return;
    }
    const std::size_t start = best.size();
    for (std::size_t h = 0; h < list.heaviest_size && best.size() - start < k; ++h) {
        if (list.heaviest[h] < list.size) {
            best.push_back(list.docs[list.heaviest[h]]);
        }
    }
    if (best.size() - start == k) {
        return;
    }
    best.resize(start);
    select_top(list.size, k, [&list](std::size_t p) { return list.weights[p]; }, top);
    for (const Ranked &r : top) {
        best.push_back(list.docs[r.index]);
    }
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

    const std::size_t lead = std::min<std::size_t>(2 * static_cast<std::size_t>(n), 4096);
    std::vector<std::size_t> &at = work.at;
    at.resize(m);
    std::vector<double> &values = work.values;
    std::vector<DocId> &docs = work.docs;
    std::vector<double> &sums = work.sums;
    docs.clear();
    sums.clear();
    bool probing = false;
    double floor = -1.0;  // a score that n documents reach, once known

    // Keeps the candidates whose sum so far plus `left` (what the lists left can
    // add) reaches the floor. Then the floor rises to the n-th best of the sums
    // kept (rounded down, each below its document's exact score) when that is
    // higher, and the candidates are sifted again.
    auto sift = [&](double left) {
        std::size_t kept_docs = 0;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            docs[kept_docs] = docs[i];
            sums[kept_docs] = sums[i];
            kept_docs += up(sums[i] + left) >= floor;
        }
        docs.resize(kept_docs);
        sums.resize(kept_docs);
    };
    // Raises the floor to the n-th best sum kept (rounded down: n documents
    // score at least that) when that is higher, and sifts the candidates again.
    auto raise = [&](double left) {
        if (docs.size() <= 4 * n) {
            return;
        }
        select_top(docs.size(), n, [&](std::size_t i) { return sums[i]; }, work.top);
        const double best = down(lowest(work.top));
        if (best > floor) {
            floor = best;
            sift(left);
        }
    };

    for (std::size_t j = 0; j < m; ++j) {
        const PostingList &list = tokens[order[j]];
        const double idf = list.idf;
        // Once n documents can be named, and when this list is long beside the
        // candidates, find a floor: a few promising documents scored exactly;
        // n documents reach the n-th best of those scores, so a document whose
        // best possible score stays below it cannot be among the best n.
        if (!probing && floor < 0.0 && docs.size() + list.size >= n && 2 * list.size >= docs.size()) {
            // The documents that weigh most in the highest-bound list; when that
            // list is short, the candidates with the highest partial sums and
            // the documents that weigh most in this list.
            std::vector<DocId> &best = work.best;
            best.clear();
            const PostingList &first = tokens[order[0]];
            if (first.size >= lead) {
                add_heaviest(first, lead, best, work.top);
            } else {
                if (docs.size() <= lead) {
                    best.assign(docs.begin(), docs.end());
                } else {
                    select_top(docs.size(), lead, [&](std::size_t i) { return sums[i]; }, work.top);
                    for (const Ranked &r : work.top) {
                        best.push_back(docs[r.index]);
                    }
                }
                add_heaviest(list, lead, best, work.top);
            }
            std::sort(best.begin(), best.end());
            best.erase(std::unique(best.begin(), best.end()), best.end());
            if (best.size() >= n) {
                std::fill(at.begin(), at.end(), 0);
                values.clear();
                prefetch_scores(tokens, best);
                for (DocId d : best) {
                    values.push_back(exact_score(tokens, d, at));
                }
                floor = nth_largest(values, n);
            }
        }
        // Can a document that is no candidate yet still make the best n?
        if (!probing && rest[j] < floor) {
            probing = true;
        }
        if (!probing) {
            // Merge the list into the candidates: every document of either, in
            // document order, its partial sum taking the list's contribution,
            // kept when it can still reach the floor with what the lists after
            // this one add.
            std::vector<DocId> &next_docs = work.next_docs;
            std::vector<double> &next_sums = work.next_sums;
            next_docs.resize(docs.size() + list.size);
            next_sums.resize(docs.size() + list.size);
            const double after = rest[j + 1];
            std::size_t i = 0, p = 0, k = 0;
            auto emit = [&](DocId d, double sum) {
                next_docs[k] = d;
                next_sums[k] = sum;
                k += up(sum + after) >= floor;
            };
            // Without branches: which side comes next is a coin toss. A side
            // that does not take part adds +0.0, which leaves the other exact.
            while (i < docs.size() && p < list.size) {
                const DocId a = docs[i];
                const DocId b = list.docs[p];
                const bool from_docs = a <= b;
                const bool from_list = b <= a;
                const double candidate = from_docs ? sums[i] : 0.0;
                const double added = from_list ? idf * list.weights[p] : 0.0;
                emit(from_docs ? a : b, candidate + added);
                i += from_docs;
                p += from_list;
            }
            for (; i < docs.size(); ++i) {
                emit(docs[i], sums[i]);
            }
            for (; p < list.size; ++p) {
                emit(list.docs[p], idf * list.weights[p]);
            }
            next_docs.resize(k);
            next_sums.resize(k);
            docs.swap(next_docs);
            sums.swap(next_sums);
            continue;
        }
        // Only the candidates that can still reach the floor take this list's
        // contributions, and only those that still can with what the lists
        // after it add stay candidates. A contribution is looked up in the
        // list's index, found by walking the list beside the candidates when it
        // is not much longer, or by galloping through it otherwise.
        auto probe = [&](auto find) {
            const double before = rest[j];
            const double after = rest[j + 1];
            std::size_t kept_docs = 0;
            for (std::size_t i = 0; i < docs.size(); ++i) {
                double sum = sums[i];
                if (!(up(sum + before) >= floor)) {
                    continue;
                }
                const std::ptrdiff_t p = find(docs[i]);
                if (p >= 0) {
                    sum += idf * list.weights[p];
                }
                docs[kept_docs] = docs[i];
                sums[kept_docs] = sum;
                kept_docs += up(sum + after) >= floor;
            }
            docs.resize(kept_docs);
            sums.resize(kept_docs);
        };
        if (list.index != nullptr && 2 * docs.size() < list.size) {
            probe([&list](DocId d) { return list.index->find(d); });
        } else if (list.size <= 8 * docs.size()) {
            std::size_t p = 0;
            probe([&list, &p](DocId d) -> std::ptrdiff_t {
                while (p < list.size && list.docs[p] < d) {
                    ++p;
                }
                return p < list.size && list.docs[p] == d ? static_cast<std::ptrdiff_t>(p) : -1;
            });
        } else {
            std::size_t p = 0;
            probe([&list, &p](DocId d) -> std::ptrdiff_t {
                p = seek(list, p, d);
                return p < list.size && list.docs[p] == d ? static_cast<std::ptrdiff_t>(p) : -1;
            });
        }
        raise(rest[j + 1]);
    }
    // The finalists: every candidate whose best possible score reaches the n-th
    // best lower bound, scored exactly (every contribution added in query
    // order, as a pass over all documents adds it).
    if (docs.size() < n) {
        return false;
    }
    select_top(docs.size(), n, [&](std::size_t i) { return sums[i]; }, work.top);
    const double cut = down(lowest(work.top));
    std::vector<DocId> &finalists = work.finalists;
    finalists.clear();
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (up(sums[i]) >= cut) {
            finalists.push_back(docs[i]);
        }
    }
    std::fill(at.begin(), at.end(), 0);
    double *exact = acc.scores.data();
    prefetch_scores(tokens, finalists);
    for (DocId d : finalists) {
        exact[d] = exact_score(tokens, d, at);
    }
    std::vector<DocId> &ranked = work.best;
    ranked.assign(finalists.begin(), finalists.end());
    keep_best(ranked, exact, static_cast<std::size_t>(n));
    // Kept documents scoring 0.0 tie with every unlisted document, which may
    // have smaller indices: rank without pruning.
    const bool decided = ranked.size() == n && exact[ranked.back()] > 0.0;
    if (decided) {
        ranking.assign(ranked.begin(), ranked.end());
        kept.clear();
        for (DocId d : ranked) {
            kept.push_back(exact[d]);
        }
    }
    for (DocId d : finalists) {
        exact[d] = 0.0;
    }
    return decided;
}

}  // namespace quorvex
