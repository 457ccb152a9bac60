#include "core/query/exhaustive.h"

#include <algorithm>

#include "core/query/accumulate.h"
#include "core/query/cursor.h"
#include "core/query/tuning.h"

namespace quorvex {

namespace {

// scores[i] = q × (idf × w[i]) + scores[i] for the documents i < n that the
// term concerns (accumulate() when the term is not weighted): all of them
// when it touches all, else the documents its column lists. `reach(i)` is
// called for every listed document.
template <class Reach>
void add_term(const PlannedTerm &term, Count n, double *scores, Reach reach) {
    const Column &column = term.column;
    const double idf = term.idf;
    const bool weighted = bit_pattern(term.scale) != bit_pattern(1.0);
    const double scale = term.scale;
    if (column.is_dense()) {
        const double *values = column.values().data();
        if (weighted) {
            for (Count i = 0; i < n; ++i) {
                scores[i] = add_contribution(scores[i], nan_first_mul(scale, nan_first_mul(idf, values[i])));
            }
            return;
        }
        for (Count i = 0; i < n; ++i) {
            scores[i] = accumulate(scores[i], idf, values[i]);
        }
        return;
    }
    if (touches_all(term)) {
        // Every document takes the fill unless the column lists it.
        const double fill = scaled(term, idf * column.fill());
        Count i = 0;
        column.for_each_listed([&](DocId d, double w) {
            if (d >= n) {
                return;
            }
            for (; i < d; ++i) {
                scores[i] = add_contribution(scores[i], fill);
            }
            scores[d] = add_contribution(scores[d], scaled(term, idf * w));
            i = Count{d} + 1;
        });
        for (; i < n; ++i) {
            scores[i] = add_contribution(scores[i], fill);
        }
        return;
    }
    if (column.is_derived() && !column.weights().background_docs.empty()) {
        column.for_each_listed([&](DocId d, double w) {
            if (d < n) {
                reach(d);
                scores[d] = add_contribution(scores[d], scaled(term, idf * w));
            }
        });
        return;
    }
    Contributions table;
    if (column.is_derived()) {
        table.build(column.weights(), idf, ListCursor::listed_below(column, n), scale);
    }
    ListCursor cursor;
    cursor.reset(column, idf, &table, nullptr, n, PositionIndex(), scale);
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
// `list` is null) may score anything but +0.0. With a filter, only the
// documents it allows are ranked: candidates it does not allow are passed
// over (`check`), and the documents scoring ±0.0 come from its list.
void rank_candidates(const double *scores, Count doc_n, Count n, const DocId *list, std::size_t count,
                     const DocFilter *filter, bool check, TopK &top, std::vector<Scored> &out) {
    out.clear();
    if (n == 0) {
        return;
    }
    auto doc_at = [list](std::size_t i) { return list != nullptr ? list[i] : static_cast<DocId>(i); };
    auto skipped = [filter, check](DocId doc) { return check && !filter->allows(doc); };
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
            if (v > 0.0 && !skipped(doc_at(i))) {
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
            if (v > 0.0 && v >= cut && top.would_enter(v, doc) && !skipped(doc)) {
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
    if (filter != nullptr) {
        filter->each([&](DocId doc) {
            if (out.size() == n) {
                return false;
            }
            if (scores[doc] == 0.0) {
                out.push_back({scores[doc], doc});
            }
            return true;
        });
    } else {
        for (Count doc = 0; doc < doc_n && out.size() < n; ++doc) {
            if (scores[doc] == 0.0) {
                out.push_back({scores[doc], static_cast<DocId>(doc)});
            }
        }
    }
    if (out.size() == n) {
        return;
    }
    // ...then the negative scores, best first, and the NaN scores last.
    top.reset(n - out.size());
    for (std::size_t i = 0; i < count; ++i) {
        const DocId doc = doc_at(i);
        if (!(scores[doc] >= 0.0) && !skipped(doc)) {
            top.offer(scores[doc], doc);
        }
    }
    top.sort();
    out.insert(out.end(), top.entries().begin(), top.entries().end());
}

}  // namespace

// Whether the term adds only to the documents its cursor lists.
bool cursor_only(const PlannedTerm &term) {
    const Column &column = term.column;
    return !column.is_dense() && !touches_all(term) &&
           !(column.is_derived() && !column.weights().background_docs.empty());
}

void score_all(const QueryPlan &plan, Count doc_n, double *out, bool zeroed) {
    if (!zeroed) {
        std::fill(out, out + doc_n, 0.0);
    }
    const std::size_t m = plan.size();
    bool tiled = m > 1 && doc_n > tuning::score_tile_docs;
    for (const PlannedTerm &term : plan) {
        tiled = tiled && cursor_only(term);
    }
    if (!tiled) {
        for (const PlannedTerm &term : plan) {
            add_term(term, doc_n, out, [](DocId) {});
        }
        return;
    }
    // The documents a tile at a time, every term's postings in the tile in
    // query order, so that the tile's scores (and the tables its postings
    // look up) stay in cache from one term to the next. Each document still
    // takes its contributions in query order.
    std::vector<Contributions> tables(m);
    std::vector<ListCursor> cursors(m);
    std::vector<std::size_t> places(m, 0);  // the next posting of the current block
    for (std::size_t i = 0; i < m; ++i) {
        const PlannedTerm &term = plan[i];
        if (term.column.is_derived()) {
            tables[i].build(term.column.weights(), term.idf, ListCursor::listed_below(term.column, doc_n),
                            term.scale);
        }
        cursors[i].reset(term.column, term.idf, &tables[i], nullptr, doc_n, PositionIndex(), term.scale);
    }
    for (Count first = 0; first < doc_n; first += tuning::score_tile_docs) {
        const Count end = std::min<Count>(doc_n, first + tuning::score_tile_docs);
        for (std::size_t i = 0; i < m; ++i) {
            ListCursor &cursor = cursors[i];
            const bool derived = plan[i].column.is_derived();
            for (; !cursor.at_end(); cursor.next_block()) {
                const std::size_t n = derived ? cursor.block_postings() : cursor.block();
                const DocId *docs = cursor.docs();
                const std::size_t from = places[i];
                std::size_t j = from;
                // The block's postings in the tile: up to the first past it.
                if (docs[n - 1] < end) {
                    j = n;
                } else {
                    while (j < n && docs[j] < end) {
                        ++j;
                    }
                }
                if (derived) {
                    if (const std::uint32_t *stored = cursor.stored_counts()) {
                        tables[i].add_block_stored(docs + from, stored + from, j - from, out);
                    } else {
                        const Count *counts = cursor.counts();
                        tables[i].add_block(docs + from, counts != nullptr ? counts + from : nullptr, j - from, out);
                    }
                } else {
                    const double *contributions = cursor.contributions();
                    for (std::size_t p = from; p < j; ++p) {
                        out[docs[p]] = add_contribution(out[docs[p]], contributions[p]);
                    }
                }
                if (j < n) {
                    places[i] = j;  // the rest of the block lies in later tiles
                    break;
                }
                places[i] = 0;
            }
        }
    }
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

void rank_exhaustive(const QueryPlan &plan, Count doc_n, Count n, std::uint64_t postings, const DocFilter *filter,
                     Accumulator &acc, TopK &top, std::vector<Scored> &out) {
    const bool dense = any_touches_all(plan);
    double *scores = acc.scores.data();
    if (dense || postings * tuning::wide_share >= doc_n) {
        for (const PlannedTerm &term : plan) {
            add_term(term, doc_n, scores, [](DocId) {});
        }
        if (filter != nullptr && filter->listed()) {
            rank_candidates(scores, doc_n, n, filter->docs().data(), filter->size(), filter, false, top, out);
        } else if (filter != nullptr) {
            rank_candidates(scores, doc_n, n, nullptr, doc_n, filter, true, top, out);
        } else {
            rank_candidates(scores, doc_n, n, nullptr, doc_n, nullptr, false, top, out);
        }
        acc.clear_all();
        return;
    }
    for (const PlannedTerm &term : plan) {
        add_term(term, doc_n, scores, [&acc](DocId i) { acc.touch(i); });
    }
    rank_candidates(scores, doc_n, n, acc.begin(), acc.size(), filter, filter != nullptr, top, out);
    acc.clear_reached();
}

void rank_direct(const QueryPlan &plan, Count doc_n, Count n, const DocFilter &filter, DirectBuffers &work,
                 TopK &top, std::vector<Scored> &out) {
    const std::size_t m = plan.size();
    if (work.cursors.size() < m) {
        work.cursors.resize(m);
        work.tables.resize(m);
    }
    work.background.assign(m, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const PlannedTerm &term = plan[i];
        const Column &column = term.column;
        if (column.is_dense()) {
            continue;
        }
        PositionIndex index;
        if (column.is_derived()) {
            work.tables[i].build(column.weights(), term.idf, ListCursor::listed_below(column, doc_n), term.scale);
            if (column.has_postings()) {
                index = column.weights().index_of(column.place());
            }
        }
        work.cursors[i].reset(column, term.idf, &work.tables[i], nullptr, doc_n, index, term.scale);
    }
    top.reset(n);
    filter.each([&](DocId d) {
        double score = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const PlannedTerm &term = plan[i];
            const Column &column = term.column;
            if (column.is_dense()) {
                score = add_contribution(score, scaled(term, term.idf * column.values()[d]));
                continue;
            }
            double c;
            if (work.cursors[i].lookup(d, c)) {
                score = add_contribution(score, c);
                continue;
            }
            // Unlisted: the weight of absence, a background document's own
            // or the fill (which adds nothing unless the term touches all).
            if (column.is_derived()) {
                const DerivedWeights &weights = column.weights();
                const Array<DocId> &back = weights.background_docs;
                std::size_t &k = work.background[i];
                while (k < back.size() && back[k] < d) {
                    ++k;
                }
                if (k < back.size() && back[k] == d) {
                    score = add_contribution(score, scaled(term, term.idf * weights.background_values[k]));
                    continue;
                }
            }
            if (touches_all(term)) {
                score = add_contribution(score, scaled(term, term.idf * column.fill()));
            }
        }
        top.offer(score, d);
        return true;
    });
    top.sort();
    out.assign(top.entries().begin(), top.entries().end());
}

}  // namespace quorvex
