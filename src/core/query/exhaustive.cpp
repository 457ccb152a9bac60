#include "core/query/exhaustive.h"

#include <algorithm>

#include "core/query/accumulate.h"
#include "core/query/cursor.h"
#include "core/query/tuning.h"

namespace quorvex {

namespace {

// scores[i] = accumulate(scores[i], idf, w[i]) for the documents i < n that
// the term concerns: all of them when it touches all, else the documents its
// column lists. `reach(i)` is called for every listed document.
template <class Reach>
void add_term(const PlannedTerm &term, Count n, double *scores, Reach reach) {
    const Column &column = term.column;
    const double idf = term.idf;
    if (column.is_dense()) {
        const double *values = column.values().data();
        for (Count i = 0; i < n; ++i) {
            scores[i] = accumulate(scores[i], idf, values[i]);
        }
        return;
    }
    if (touches_all(term)) {
        // Every document takes the fill unless the column lists it.
        const double fill = column.fill();
        Count i = 0;
        column.for_each_listed([&](DocId d, double w) {
            if (d >= n) {
                return;
            }
            for (; i < d; ++i) {
                scores[i] = accumulate(scores[i], idf, fill);
            }
            scores[d] = accumulate(scores[d], idf, w);
            i = Count{d} + 1;
        });
        for (; i < n; ++i) {
            scores[i] = accumulate(scores[i], idf, fill);
        }
        return;
    }
    if (column.is_derived() && !column.weights().background_docs.empty()) {
        column.for_each_listed([&](DocId d, double w) {
            if (d < n) {
                reach(d);
                scores[d] = accumulate(scores[d], idf, w);
            }
        });
        return;
    }
    Contributions table;
    if (column.is_derived()) {
        table.build(column.weights(), idf, ListCursor::listed_below(column, n));
    }
    ListCursor cursor;
    cursor.reset(column, idf, &table, nullptr, n);
    for (; !cursor.at_end(); cursor.next_block()) {
        const std::size_t k = cursor.block();
        const DocId *docs = cursor.docs();
        const double *contributions = cursor.contributions();
        for (std::size_t j = 0; j < k; ++j) {
            const DocId i = docs[j];
            reach(i);
            scores[i] = add_contribution(scores[i], contributions[j]);
        }
    }
}

// The best n documents when only the `count` candidates (every document when
// `list` is null) may score anything but +0.0.
void rank_candidates(const double *scores, Count doc_n, Count n, const DocId *list, std::size_t count, TopK &top,
                     std::vector<Scored> &out) {
    out.clear();
    if (n == 0) {
        return;
    }
    auto doc_at = [list](std::size_t i) { return list != nullptr ? list[i] : static_cast<DocId>(i); };
    // Positive scores rank first, and only candidates can have one. A cut
    // from a sample of every stride-th score, one that about
    // sample_keep_per_result x n documents reach, starts the selection with a
    // high threshold; if fewer than n reach it after all, every positive score
    // is taken.
    double cut = 0.0;
    const std::size_t stride = count / (tuning::sample_docs_per_result * n + 1);
    if (stride >= tuning::sample_min_stride) {
        const std::size_t rank = (tuning::sample_keep_per_result * n + stride - 1) / stride;
        top.reset(rank);
        std::size_t positive = 0;
        for (std::size_t i = 0; i < count; i += stride) {
            const double v = scores[doc_at(i)];
            if (v > 0.0) {
                top.offer(v, doc_at(i));
                ++positive;
            }
        }
        if (positive >= rank) {
            top.select();
            cut = top.kth_score();
        }
    }
    for (;;) {
        top.reset(n);
        for (std::size_t i = 0; i < count; ++i) {
            const DocId doc = doc_at(i);
            const double v = scores[doc];
            if (v > 0.0 && v >= cut && top.would_enter(v, doc)) {
                top.push(v, doc);
            }
        }
        if (top.size() >= n || cut == 0.0) {
            break;
        }
        cut = 0.0;
    }
    top.sort();
    out.assign(top.entries().begin(), top.entries().end());
    if (out.size() == n) {
        return;
    }
    // Then every document scoring ±0.0, a candidate or not, by ascending index...
    for (Count doc = 0; doc < doc_n && out.size() < n; ++doc) {
        if (scores[doc] == 0.0) {
            out.push_back({scores[doc], static_cast<DocId>(doc)});
        }
    }
    if (out.size() == n) {
        return;
    }
    // ...then the negative scores, best first, and the NaN scores last.
    top.reset(n - out.size());
    for (std::size_t i = 0; i < count; ++i) {
        const DocId doc = doc_at(i);
        if (!(scores[doc] >= 0.0)) {
            top.offer(scores[doc], doc);
        }
    }
    top.sort();
    out.insert(out.end(), top.entries().begin(), top.entries().end());
}

}  // namespace

ScoreVector score_all(const QueryPlan &plan, Count doc_n) {
    ScoreVector scores(doc_n, 0.0);
    for (const PlannedTerm &term : plan) {
        add_term(term, doc_n, scores.data(), [](DocId) {});
    }
    return scores;
}

void Accumulator::clear_reached() {
    double *__restrict s = scores.data();
    std::uint8_t *__restrict r = reached_.data();
    const DocId *__restrict t = touched_.data();
    for (std::size_t i = 0; i < count_; ++i) {
        s[t[i]] = 0.0;
        r[t[i]] = 0;
    }
    count_ = 0;
}

void Accumulator::clear_all() {
    std::fill(scores.begin(), scores.end(), 0.0);
    clear_reached();
}

void rank_exhaustive(const QueryPlan &plan, Count doc_n, Count n, Accumulator &acc, TopK &top,
                     std::vector<Scored> &out) {
    const bool dense = any_touches_all(plan);
    std::size_t postings = 0;
    for (const PlannedTerm &term : plan) {
        postings += ListCursor::listed_below(term.column, doc_n);
    }
    double *scores = acc.scores.data();
    if (dense || postings * tuning::wide_share >= doc_n) {
        for (const PlannedTerm &term : plan) {
            add_term(term, doc_n, scores, [](DocId) {});
        }
        rank_candidates(scores, doc_n, n, nullptr, doc_n, top, out);
        acc.clear_all();
        return;
    }
    for (const PlannedTerm &term : plan) {
        add_term(term, doc_n, scores, [&acc](DocId i) { acc.touch(i); });
    }
    rank_candidates(scores, doc_n, n, acc.begin(), acc.size(), top, out);
    acc.clear_reached();
}

}  // namespace quorvex
