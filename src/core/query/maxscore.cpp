#include "core/query/maxscore.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/query/accumulate.h"
#include "core/query/tuning.h"

namespace quorvex {

namespace {

class MaxScoreRun {
public:
    MaxScoreRun(const std::vector<PostingList> &lists, std::size_t n, const DocFilter *filter, bool seed_short,
                MaxScoreBuffers &work)
        : lists_(lists),
          n_(n),
          filter_(filter),
          seed_short_(seed_short),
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
        open_cursors();
        sort_by_upper_bound();
        const std::vector<double> &from = work_.upper_bound_from;
        for (std::size_t j = 0; j < lists_.size(); ++j) {
            const std::size_t at = work_.order[j];
            const PostingList &list = lists_[at];
            if (essential_) {
                // Once n documents can be named, and while this list is long
                // beside the candidates, seed the threshold.
                const std::size_t candidates = work_.candidates.size();
                if (threshold_ < 0.0 && candidates + list.size >= n_ && 2 * list.size >= candidates &&
                    (seed_short_ || list.size >= tuning::seed_min_postings)) {
                    seed_threshold(list);
                }
                // Can a document that is no candidate yet still make the best n?
                essential_ = !(from[j] < threshold_);
            }
            if (essential_) {
                if (filter_ != nullptr && filter_->wide()) {
                    merge_essential<true>(list, work_.walk[at], from[j + 1]);
                } else {
                    merge_essential<false>(list, work_.walk[at], from[j + 1]);
                }
                ++report.essential_lists;
                // When the next list would be essential too, the candidates'
                // partial sums may already name n documents that reach past
                // what it and the lists after it could add to any other
                // (worth a selection only before a long list).
                if (j + 1 < lists_.size() && !(from[j + 1] < threshold_) &&
                    work_.candidates.size() > tuning::raise_min_per_result * n_ &&
                    lists_[work_.order[j + 1]].size >= tuning::seed_min_postings) {
                    const double best = down(nth_best_partial());
                    if (best > threshold_) {
                        set_threshold(best);
                    }
                }
            } else {
                all_merged_ = false;
                probe(list, work_.walk[at], from[j], from[j + 1]);
                raise_threshold(from[j + 1]);
            }
        }
        return rescore_finalists(out, report);
    }

private:
    double up(double x) const { return x + x * widen_ + tiny_; }
    double down(double x) const { return x - x * widen_ - tiny_; }
    // Whether a document whose partial sum is `partial` may reach the
    // threshold with `still_to_add` more: up(partial + still_to_add) >=
    // threshold_, tested against a threshold lowered once by more than up()
    // widens (a sum kept that could not reach is only scored in vain).
    bool can_reach(double partial, double still_to_add) const { return partial + still_to_add >= reach_; }
    void set_threshold(double t) {
        threshold_ = t;
        reach_ = down(down((t - tiny_) / (1.0 + widen_)));
    }
    bool allowed(DocId d) const { return filter_ == nullptr || filter_->allows(d); }

    void open_cursors() {
        const std::size_t m = lists_.size();
        // Grown, never shrunk: a cursor holds buffers that need no zeroing.
        if (work_.walk.size() < m) {
            work_.walk.resize(m);
            work_.exact.resize(m);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const PostingList &list = lists_[i];
            work_.walk[i].reset(*list.column, list.idf, list.table, list.chunk_max, list.limit, list.index,
                                list.scale);
            work_.walk[i].decoded(list.docs, list.counts, list.stored);
            work_.exact[i].reset(*list.column, list.idf, list.table, list.chunk_max, list.limit, list.index,
                                 list.scale);
            work_.exact[i].decoded(list.docs, list.counts, list.stored);
        }
    }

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
        // Bounds descending in query order (always so for one list): lists
        // merged whole then sum each document's contributions in the order
        // of its exact score.
        in_query_order_ = std::is_sorted(order.begin(), order.end());
        std::vector<double> &from = work_.upper_bound_from;
        from.assign(m + 1, 0.0);
        for (std::size_t j = m; j-- > 0;) {
            from[j] = up(from[j + 1] + lists_[order[j]].upper_bound);
        }
        work_.candidates.clear();
        work_.partial.clear();
    }

    // A first threshold: a few promising documents scored exactly; n
    // documents reach the n-th best of those scores. The promising ones are
    // the heaviest documents of the highest-bound list; when that list is
    // short, the candidates with the highest partial sums and the heaviest
    // documents of the list at hand.
    void seed_threshold(const PostingList &list) {
        const std::size_t per_result =
            list.size >= tuning::seed_long_postings ? tuning::seed_per_result_long : tuning::seed_per_result;
        const std::size_t seed_size = std::min(per_result * n_, tuning::seed_max);
        std::vector<DocId> &seed = work_.seed;
        seed.clear();
        const std::size_t first = work_.order[0];
        if (lists_[first].size >= seed_size) {
            add_heaviest(first, seed_size);
        } else {
            const WorkList<DocId> &candidates = work_.candidates;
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
            add_heaviest(static_cast<std::size_t>(&list - lists_.data()), seed_size);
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
        set_threshold(top.kth_score());
    }

    // Appends the k documents of list i with the highest weights (all of its
    // documents when it holds k or fewer): a sparse column's from the
    // documents kept beside its weights, a derived one's from the few blocks
    // of highest bounds. Any documents serve a seed; heavy ones raise the
    // threshold most.
    void add_heaviest(std::size_t i, std::size_t k) {
        const PostingList &list = lists_[i];
        std::vector<DocId> &seed = work_.seed;
        ListCursor cursor;
        cursor.reset(*list.column, list.idf, list.table, list.chunk_max, list.limit, PositionIndex(), list.scale);
        cursor.decoded(list.docs, list.counts, list.stored);
        if (list.size <= k) {
            for (; !cursor.at_end(); cursor.next_block()) {
                const std::size_t n = cursor.block();
                for (std::size_t p = 0; p < n; ++p) {
                    if (allowed(cursor.docs()[p])) {
                        seed.push_back(cursor.docs()[p]);
                    }
                }
            }
            return;
        }
        const std::size_t start = seed.size();
        for (std::size_t h = 0; h < list.heaviest_size && seed.size() - start < k; ++h) {
            if (list.heaviest[h] < list.limit && allowed(list.heaviest[h])) {
                seed.push_back(list.heaviest[h]);
            }
        }
        if (seed.size() - start == k) {
            return;
        }
        seed.resize(start);
        // The blocks of highest bounds, enough to hold k documents twice over
        // (k allowed ones: under a filter, as many more blocks as the filter
        // leaves out documents).
        std::size_t wanted = 2 * k / posting_block + 2;
        if (filter_ != nullptr && !filter_->wide() && filter_->size() > 0) {
            wanted = (2 * k * (filter_->documents() / filter_->size() + 1)) / posting_block + 2;
        }
        TopK &blocks = work_.blocks;
        blocks.reset(std::min<std::size_t>(cursor.blocks(), wanted));
        for (std::uint64_t b = 0; b < cursor.blocks(); ++b) {
            blocks.offer(cursor.bound_at(b), static_cast<DocId>(b));
        }
        blocks.sort();
        TopK &top = work_.top;
        top.reset(k);
        for (const Scored &entry : blocks.entries()) {
            cursor.move_to(entry.doc);
            const std::size_t n = cursor.block();
            for (std::size_t p = 0; p < n; ++p) {
                if (allowed(cursor.docs()[p])) {
                    top.offer(cursor.contributions()[p], cursor.docs()[p]);
                }
            }
        }
        top.select();
        for (const Scored &e : top.entries()) {
            seed.push_back(e.doc);
        }
    }

    // Every document of the candidates and of the list, in document order,
    // its partial sum taking the list's contribution; kept when it can still
    // reach the threshold with what the lists after this one add.
    //
    // Candidates are allowed documents already: the filter keeps the others
    // from becoming one. Under a filter of few documents, only the block's
    // allowed ones take part; under a wide one (`wide`), every document of
    // the block does, and the others are passed over as they would become
    // candidates, without a branch.
    template <bool wide>
    void merge_essential(const PostingList &list, ListCursor &cursor, double after) {
        WorkList<DocId> &candidates = work_.candidates;
        WorkList<double> &partial = work_.partial;
        WorkList<DocId> &next = work_.next_candidates;
        WorkList<double> &next_partial = work_.next_partial;
        next.resize(candidates.size() + list.size);
        next_partial.resize(candidates.size() + list.size);
        std::size_t i = 0, k = 0;
        const std::uint64_t *allowed_bits = wide ? filter_->bits() : nullptr;
        auto emit = [&](DocId d, double sum) {
            next[k] = d;
            next_partial[k] = sum;
            if constexpr (wide) {
                k += static_cast<std::size_t>(can_reach(sum, after)) & ((allowed_bits[d >> 6] >> (d & 63)) & 1);
            } else {
                k += can_reach(sum, after);
            }
        };
        for (cursor.rewind(); !cursor.at_end(); cursor.next_block()) {
            // A document of this block that is no candidate yet stays only if
            // its contribution, at most the block's bound, lets it reach the
            // threshold. When none can, the block only adds to the
            // candidates in its range, and goes unread when there are none.
            if (!can_reach(0.0, up(list.contribution_bound(cursor.block_bound()) + after))) {
                const DocId last = cursor.last();
                for (; i < candidates.size() && candidates[i] <= last; ++i) {
                    double sum = partial[i];
                    const std::ptrdiff_t p = cursor.find(candidates[i]);
                    if (p >= 0) {
                        sum = add_contribution(sum, cursor.contribution_at(static_cast<std::size_t>(p)));
                    }
                    emit(candidates[i], sum);
                }
                continue;
            }
            std::size_t n;
            const DocId *docs;
            const double *contributions;
            if (!wide && filter_ != nullptr) {
                // Only the block's allowed documents take part, and only
                // their contributions are computed.
                const std::size_t all = cursor.block_docs();
                const DocId *block = cursor.docs();
                std::size_t m = 0;
                for (std::size_t q = 0; q < all; ++q) {
                    places_[m] = static_cast<std::uint8_t>(q);
                    m += filter_->allows(block[q]);
                }
                for (std::size_t j = 0; j < m; ++j) {
                    allowed_docs_[j] = block[places_[j]];
                    allowed_contributions_[j] = cursor.contribution_at(places_[j]);
                }
                n = m;
                docs = allowed_docs_;
                contributions = allowed_contributions_;
            } else {
                n = cursor.block();
                docs = cursor.docs();
                contributions = cursor.contributions();
            }
            std::size_t p = 0;
            // Without branches: which side comes next is a coin toss. A side
            // that does not take part adds +0.0, which leaves the other exact.
            while (i < candidates.size() && p < n) {
                const DocId a = candidates[i];
                const DocId b = docs[p];
                const bool from_candidates = a <= b;
                const bool from_list = b <= a;
                const double sum = from_candidates ? partial[i] : 0.0;
                emit(from_candidates ? a : b, add_contribution(sum, from_list ? contributions[p] : 0.0));
                i += from_candidates;
                p += from_list;
            }
            for (; p < n; ++p) {
                emit(docs[p], add_contribution(0.0, contributions[p]));
            }
        }
        for (; i < candidates.size(); ++i) {
            emit(candidates[i], partial[i]);
        }
        next.resize(k);
        next_partial.resize(k);
        candidates.swap(next);
        partial.swap(next_partial);
    }

    // Only the candidates that can still reach the threshold take this list's
    // contributions, and only those that still can with what the lists after
    // it add stay candidates. A candidate that cannot reach it even with the
    // bound of the block that would hold it goes without the block being
    // read; documents are asked for in ascending order.
    void probe(const PostingList &list, ListCursor &cursor, double before, double after) {
        WorkList<DocId> &candidates = work_.candidates;
        WorkList<double> &partial = work_.partial;
        cursor.rewind();
        std::size_t kept = 0;
        if (cursor.has_index() && tuning::probe_index_ratio * candidates.size() < list.size) {
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                double sum = partial[i];
                if (!can_reach(sum, before)) {
                    continue;
                }
                double c;
                if (cursor.lookup(candidates[i], c)) {
                    sum = add_contribution(sum, c);
                }
                candidates[kept] = candidates[i];
                partial[kept] = sum;
                kept += can_reach(sum, after);
            }
            candidates.resize(kept);
            partial.resize(kept);
            return;
        }
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            double sum = partial[i];
            if (!can_reach(sum, before)) {
                continue;
            }
            const DocId d = candidates[i];
            if (cursor.skip_to(d)) {
                const double block_bound = up(list.contribution_bound(cursor.block_bound()) + after);
                if (!can_reach(sum, block_bound)) {
                    continue;
                }
                const std::ptrdiff_t p = cursor.find(d);
                if (p >= 0) {
                    sum = add_contribution(sum, cursor.contribution_at(static_cast<std::size_t>(p)));
                }
            }
            candidates[kept] = d;
            partial[kept] = sum;
            kept += can_reach(sum, after);
        }
        candidates.resize(kept);
        partial.resize(kept);
    }

    // Raises the threshold to the n-th best partial sum (rounded down: each is
    // below its document's exact score, so n documents reach it) when that is
    // higher, and drops the candidates that can no longer reach it.
    void raise_threshold(double after) {
        WorkList<DocId> &candidates = work_.candidates;
        WorkList<double> &partial = work_.partial;
        if (candidates.size() <= tuning::raise_min_per_result * n_) {
            return;
        }
        const double best = down(nth_best_partial());
        if (!(best > threshold_)) {
            return;
        }
        set_threshold(best);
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
        const WorkList<DocId> &candidates = work_.candidates;
        const WorkList<double> &partial = work_.partial;
        if (candidates.size() < n_) {
            return false;
        }
        TopK &top = work_.top;
        if (in_query_order_ && all_merged_) {
            // Every list merged in query order: each candidate's partial sum
            // took every contribution of its document in the order a pass
            // over all documents adds them, so it is the exact score.
            top.reset(n_);
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                top.offer(partial[i], candidates[i]);
            }
            report.finalists = candidates.size();
            return take_best(out, top);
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
        top.reset(n_);
        score_exactly(finalists, top);
        return take_best(out, top);
    }

    // The n best of the exact scores offered to `top`, best first.
    bool take_best(std::vector<Scored> &out, TopK &top) {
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
        for (ListCursor &cursor : work_.exact) {
            cursor.rewind();
            if (cursor.has_index()) {
                // The look-ups of one document then wait on memory together.
                for (DocId d : docs) {
                    cursor.prefetch(d);
                }
            }
        }
        for (DocId d : docs) {
            top.offer(exact_score(d), d);
        }
    }

    // Contributions added in query order, as a pass over all documents adds
    // them. Documents must come in ascending order (the cursors only advance).
    double exact_score(DocId d) {
        double score = 0.0;
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            double c;
            if (work_.exact[i].lookup(d, c)) {
                score = add_contribution(score, c);
            }
        }
        return score;
    }

    const std::vector<PostingList> &lists_;
    const std::size_t n_;
    const DocFilter *filter_;
    const bool seed_short_;  // seed before short lists too
    MaxScoreBuffers &work_;
    const double widen_;
    const double tiny_;
    double threshold_ = -1.0;  // below 0.0 until seeded
    double reach_ = -2.0;      // what can_reach() compares with
    bool essential_ = true;
    bool in_query_order_ = false;  // bound order is query order
    bool all_merged_ = true;       // no list was only probed
    // A block's allowed documents under a filter, and their contributions.
    std::uint8_t places_[posting_block];
    DocId allowed_docs_[posting_block];
    double allowed_contributions_[posting_block];
};

}  // namespace

bool maxscore(const std::vector<PostingList> &lists, std::size_t n, const DocFilter *filter, bool seed_short,
              MaxScoreBuffers &work, std::vector<Scored> &out, MaxScoreReport &report) {
    if (n == 0 || lists.empty()) {
        return false;
    }
    return MaxScoreRun(lists, n, filter, seed_short, work).run(out, report);
}

}  // namespace quorvex
