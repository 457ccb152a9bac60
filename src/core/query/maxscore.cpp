#include "core/query/maxscore.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/query/accumulate.h"
#include "core/query/tuning.h"

namespace quorvex {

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

class MaxScoreRun {
public:
    MaxScoreRun(const std::vector<PostingList> &lists, std::size_t n, MaxScoreBuffers &work)
        : lists_(lists),
          n_(n),
          work_(work),
          // Two float sums of the same m non-negative terms, in any two
          // orders, differ by a relative (m − 1)·2^-52 at most: comparisons
          // widen a partial sum by (m + 2)·2^-52, and by more than the
          // absolute error of sums among subnormals, where relative bounds
          // stop holding. (The margin is a normal number: arithmetic on
          // subnormal operands is slow.)
          widen_(static_cast<double>(lists.size() + 2) * std::numeric_limits<double>::epsilon()),
          tiny_(static_cast<double>(lists.size() + 2) * std::numeric_limits<double>::min()) {}

    bool run(std::vector<Scored> &out, MaxScoreReport &report) {
        sort_by_upper_bound();
        const std::vector<double> &from = work_.upper_bound_from;
        for (std::size_t j = 0; j < lists_.size(); ++j) {
            const PostingList &list = lists_[work_.order[j]];
            if (essential_) {
                // Once n documents can be named, and while this list is long
                // beside the candidates, seed the threshold.
                const std::size_t candidates = work_.candidates.size();
                if (threshold_ < 0.0 && candidates + list.size >= n_ && 2 * list.size >= candidates) {
                    seed_threshold(list);
                }
                // Can a document that is no candidate yet still make the best n?
                essential_ = !(from[j] < threshold_);
            }
            if (essential_) {
                merge_essential(list, from[j + 1]);
                ++report.essential_lists;
            } else {
                probe_non_essential(list, from[j], from[j + 1]);
                raise_threshold(from[j + 1]);
            }
        }
        return rescore_finalists(out, report);
    }

private:
    double up(double x) const { return x + x * widen_ + tiny_; }
    double down(double x) const { return x - x * widen_ - tiny_; }
    bool can_reach(double partial, double still_to_add) const { return up(partial + still_to_add) >= threshold_; }

    // Lists in descending order of upper bound; upper_bound_from[j] is the
    // most that the lists from order[j] on can add to one document.
    void sort_by_upper_bound() {
        const std::size_t m = lists_.size();
        std::vector<std::size_t> &order = work_.order;
        order.resize(m);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
            return lists_[a].upper_bound > lists_[b].upper_bound;
        });
        std::vector<double> &from = work_.upper_bound_from;
        from.assign(m + 1, 0.0);
        for (std::size_t j = m; j-- > 0;) {
            from[j] = up(from[j + 1] + lists_[order[j]].upper_bound);
        }
        work_.cursors.resize(m);
        work_.candidates.clear();
        work_.partial.clear();
    }

    // A first threshold: a few promising documents scored exactly; n
    // documents reach the n-th best of those scores. The promising ones are
    // the heaviest documents of the highest-bound list; when that list is
    // short, the candidates with the highest partial sums and the heaviest
    // documents of the list at hand.
    void seed_threshold(const PostingList &list) {
        const std::size_t seed_size = std::min(tuning::seed_per_result * n_, tuning::seed_max);
        std::vector<DocId> &seed = work_.seed;
        seed.clear();
        const PostingList &first = lists_[work_.order[0]];
        if (first.size >= seed_size) {
            add_heaviest(first, seed_size);
        } else {
            const std::vector<DocId> &candidates = work_.candidates;
            if (candidates.size() <= seed_size) {
                seed.assign(candidates.begin(), candidates.end());
            } else {
                TopK &top = work_.top;
                top.reset(seed_size);
                for (std::size_t i = 0; i < candidates.size(); ++i) {
                    top.offer(work_.partial[i], candidates[i]);
                }
                top.select();
                for (const Scored &entry : top.entries()) {
                    seed.push_back(entry.doc);
                }
            }
            add_heaviest(list, seed_size);
        }
        std::sort(seed.begin(), seed.end());
        seed.erase(std::unique(seed.begin(), seed.end()), seed.end());
        if (seed.size() < n_) {
            return;
        }
        TopK &top = work_.top;
        top.reset(n_);
        score_exactly(seed, top);
        top.select();
        threshold_ = top.kth_score();
    }

    // Appends the k documents of the list with the highest weights (all of its
    // documents when it holds k or fewer), from the places kept beside the
    // weights when they are enough.
    void add_heaviest(const PostingList &list, std::size_t k) {
        std::vector<DocId> &seed = work_.seed;
        if (list.size <= k) {
            seed.insert(seed.end(), list.docs, list.docs + list.size);
            return;
        }
        const std::size_t start = seed.size();
        for (std::size_t h = 0; h < list.heaviest_size && seed.size() - start < k; ++h) {
            if (list.heaviest[h] < list.size) {
                seed.push_back(list.docs[list.heaviest[h]]);
            }
        }
        if (seed.size() - start == k) {
            return;
        }
        seed.resize(start);
        TopK &top = work_.top;
        top.reset(k);
        for (std::size_t p = 0; p < list.size; ++p) {
            top.offer(list.weights[p], static_cast<DocId>(p));
        }
        top.select();
        for (const Scored &entry : top.entries()) {
            seed.push_back(list.docs[entry.doc]);
        }
    }

    // Every document of the candidates and of the list, in document order,
    // its partial sum taking the list's contribution; kept when it can still
    // reach the threshold with what the lists after this one add.
    void merge_essential(const PostingList &list, double after) {
        std::vector<DocId> &candidates = work_.candidates;
        std::vector<double> &partial = work_.partial;
        std::vector<DocId> &next = work_.next_candidates;
        std::vector<double> &next_partial = work_.next_partial;
        next.resize(candidates.size() + list.size);
        next_partial.resize(candidates.size() + list.size);
        const double idf = list.idf;
        std::size_t i = 0, p = 0, k = 0;
        auto emit = [&](DocId d, double sum) {
            next[k] = d;
            next_partial[k] = sum;
            k += can_reach(sum, after);
        };
        // Without branches: which side comes next is a coin toss. A side that
        // does not take part adds +0.0, which leaves the other exact.
        while (i < candidates.size() && p < list.size) {
            const DocId a = candidates[i];
            const DocId b = list.docs[p];
            const bool from_candidates = a <= b;
            const bool from_list = b <= a;
            const double sum = from_candidates ? partial[i] : 0.0;
            emit(from_candidates ? a : b, accumulate(sum, idf, from_list ? list.weights[p] : 0.0));
            i += from_candidates;
            p += from_list;
        }
        for (; i < candidates.size(); ++i) {
            emit(candidates[i], partial[i]);
        }
        for (; p < list.size; ++p) {
            emit(list.docs[p], accumulate(0.0, idf, list.weights[p]));
        }
        next.resize(k);
        next_partial.resize(k);
        candidates.swap(next);
        partial.swap(next_partial);
    }

    // Only the candidates that can still reach the threshold take this list's
    // contributions, and only those that still can with what the lists after
    // it add stay candidates. `find(doc)` gives the document's place in the
    // list or -1; documents are asked for in ascending order.
    template <class Find>
    void probe(const PostingList &list, double before, double after, Find find) {
        std::vector<DocId> &candidates = work_.candidates;
        std::vector<double> &partial = work_.partial;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            double sum = partial[i];
            if (!can_reach(sum, before)) {
                continue;
            }
            const std::ptrdiff_t p = find(candidates[i]);
            if (p >= 0) {
                sum = accumulate(sum, list.idf, list.weights[p]);
            }
            candidates[kept] = candidates[i];
            partial[kept] = sum;
            kept += can_reach(sum, after);
        }
        candidates.resize(kept);
        partial.resize(kept);
    }

    // A contribution is looked up in the list's position index, found by
    // walking the list beside the candidates when it is not much longer, or by
    // galloping through it otherwise.
    void probe_non_essential(const PostingList &list, double before, double after) {
        const std::size_t candidates = work_.candidates.size();
        if (list.index != nullptr && tuning::probe_index_ratio * candidates < list.size) {
            probe(list, before, after, [&list](DocId d) { return list.index->find(d); });
        } else if (list.size <= tuning::probe_walk_ratio * candidates) {
            std::size_t p = 0;
            probe(list, before, after, [&list, &p](DocId d) -> std::ptrdiff_t {
                while (p < list.size && list.docs[p] < d) {
                    ++p;
                }
                return p < list.size && list.docs[p] == d ? static_cast<std::ptrdiff_t>(p) : -1;
            });
        } else {
            std::size_t p = 0;
            probe(list, before, after, [&list, &p](DocId d) -> std::ptrdiff_t {
                p = seek(list, p, d);
                return p < list.size && list.docs[p] == d ? static_cast<std::ptrdiff_t>(p) : -1;
            });
        }
    }

    // Raises the threshold to the n-th best partial sum (rounded down: each is
    // below its document's exact score, so n documents reach it) when that is
    // higher, and drops the candidates that can no longer reach it.
    void raise_threshold(double after) {
        std::vector<DocId> &candidates = work_.candidates;
        std::vector<double> &partial = work_.partial;
        if (candidates.size() <= tuning::raise_min_per_result * n_) {
            return;
        }
        const double best = down(nth_best_partial());
        if (!(best > threshold_)) {
            return;
        }
        threshold_ = best;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            candidates[kept] = candidates[i];
            partial[kept] = partial[i];
            kept += can_reach(partial[i], after);
        }
        candidates.resize(kept);
        partial.resize(kept);
    }

    // The finalists, every candidate whose partial sum may reach the n-th best
    // one, scored exactly and ranked.
    bool rescore_finalists(std::vector<Scored> &out, MaxScoreReport &report) {
        const std::vector<DocId> &candidates = work_.candidates;
        const std::vector<double> &partial = work_.partial;
        if (candidates.size() < n_) {
            return false;
        }
        const double cut = down(nth_best_partial());
        std::vector<DocId> &finalists = work_.seed;
        finalists.clear();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (up(partial[i]) >= cut) {
                finalists.push_back(candidates[i]);
            }
        }
        report.finalists = finalists.size();
        TopK &top = work_.top;
        top.reset(n_);
        score_exactly(finalists, top);
        top.sort();
        // A kept document scoring 0.0 ties with every unlisted document, some
        // of which may have smaller indices.
        if (top.size() < n_ || !(top.entries().back().score > 0.0)) {
            return false;
        }
        out.assign(top.entries().begin(), top.entries().end());
        return true;
    }

    // The n-th best partial sum of the candidates, at least n of them.
    double nth_best_partial() {
        TopK &top = work_.top;
        top.reset(n_);
        for (std::size_t i = 0; i < work_.candidates.size(); ++i) {
            top.offer(work_.partial[i], work_.candidates[i]);
        }
        top.select();
        return top.kth_score();
    }

    // Offers every document of `docs` (ascending) with its exact score.
    void score_exactly(const std::vector<DocId> &docs, TopK &top) {
        for (const PostingList &list : lists_) {
            if (list.index != nullptr) {
                // The look-ups of one document then wait on memory together.
                for (DocId d : docs) {
                    list.index->prefetch(d);
                }
            }
        }
        std::fill(work_.cursors.begin(), work_.cursors.end(), 0);
        for (DocId d : docs) {
            top.offer(exact_score(d), d);
        }
    }

    // Contributions added in query order, as a pass over all documents adds
    // them. Documents must come in ascending order (the cursors only advance).
    double exact_score(DocId d) {
        double score = 0.0;
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            const PostingList &list = lists_[i];
            if (list.index != nullptr) {
                const std::ptrdiff_t p = list.index->find(d);
                if (p >= 0) {
                    score = accumulate(score, list.idf, list.weights[p]);
                }
                continue;
            }
            std::size_t &at = work_.cursors[i];
            at = seek(list, at, d);
            if (at < list.size && list.docs[at] == d) {
                score = accumulate(score, list.idf, list.weights[at]);
            }
        }
        return score;
    }

    const std::vector<PostingList> &lists_;
    const std::size_t n_;
    MaxScoreBuffers &work_;
    const double widen_;
    const double tiny_;
    double threshold_ = -1.0;  // below 0.0 until seeded
    bool essential_ = true;
};

}  // namespace

bool maxscore(const std::vector<PostingList> &lists, std::size_t n, MaxScoreBuffers &work,
              std::vector<Scored> &out, MaxScoreReport &report) {
    if (n == 0 || lists.empty()) {
        return false;
    }
    return MaxScoreRun(lists, n, work).run(out, report);
}

}  // namespace quorvex
