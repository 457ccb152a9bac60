#include "core/query/rank.h"

#include <algorithm>
#include <cmath>

#include "core/query/tuning.h"
#include "core/freq_table.h"

namespace quorvex {

namespace {

// Ten results need 640 documents and 256 need 16384, but 257 already need 263168, as the larger
// factor applies from there.
bool pruning_pays(Count n, Count doc_n) {
    return n <= tuning::pruning_small_n ? n * tuning::pruning_docs_small <= doc_n
                                        : n * tuning::pruning_docs_large <= doc_n;
}

// The first `size` postings of a derived column, decoded whole. Counts
// (count mode) are kept as the blocks store them, each minus one in 32 bits
// (`stored`; returns true), unless a block stores wider ones: then they are
// all widened into `counts`.
bool decode_whole(const Column &column, std::uint64_t size, WorkList<DocId> &docs, WorkList<Count> &counts,
                  WorkList<std::uint32_t> &stored) {
    const FreqTable &postings = column.weights().postings;
    const std::size_t t = column.place();
    const bool presence = column.weights().presence;
    docs.resize(static_cast<std::size_t>(size) + posting_block);
    std::uint64_t at = 0;
    if (presence) {
        for (std::uint64_t b = postings.first_block(t); b < postings.end_block(t) && at < size; ++b) {
            at += postings.decode_docs(t, b, docs.data() + at);
        }
        return false;
    }
    stored.resize(docs.size());
    for (std::uint64_t b = postings.first_block(t); b < postings.end_block(t) && at < size; ++b) {
        bool ones = false;
        const std::size_t n = postings.decode_stored(t, b, docs.data() + at, stored.data() + at, ones);
        if (n == 0) {
            break;  // counts of more than 32 bits
        }
        if (ones) {
            std::fill_n(stored.data() + at, n, std::uint32_t{0});
        }
        at += n;
    }
    if (at >= size) {
        return true;
    }
    counts.resize(docs.size());
    at = 0;
    for (std::uint64_t b = postings.first_block(t); b < postings.end_block(t) && at < size; ++b) {
        at += postings.decode(t, b, docs.data() + at, counts.data() + at);
    }
    return false;
}

// The postings a plan's lists hold (a dense column's doc_n): what summing
// them reads.
std::uint64_t plan_postings(const QueryPlan &plan, Count doc_n) {
    std::uint64_t postings = 0;
    for (const PlannedTerm &term : plan) {
        postings += term.column.is_dense() ? doc_n : ListCursor::listed_below(term.column, doc_n);
    }
    return postings;
}

}  // namespace

bool Ranker::posting_lists(const QueryPlan &plan, Count doc_n) {
    lists_.clear();
    if (tables_.size() < plan.size()) {
        tables_.resize(plan.size());
        docs_.resize(plan.size());
        counts_.resize(plan.size());
        stored_.resize(plan.size());
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const PlannedTerm &term = plan[i];
        const Column &column = term.column;
        double max;
        const double *chunk_max = nullptr;
        const DocId *heaviest = nullptr;
        std::size_t heaviest_size = 0;
        PositionIndex index;
        if (column.is_derived()) {
            const DerivedWeights &weights = column.weights();
            // Background documents are listed apart from the postings: such
            // columns are ranked exhaustively.
            if (!weights.background_docs.empty() || weights.term_max.size() != weights.postings.terms()) {
                return false;
            }
            max = column.has_postings() ? weights.term_bound(column.place()) : 0.0;
            if (column.has_postings()) {
                index = weights.index_of(column.place());
            }
        } else {
            const TermBound &bound = bounds_.of(term.id, column);
            if (!bound.bounded) {
                return false;
            }
            max = bound.max;
            chunk_max = bound.chunk_max.data();
            heaviest = bound.heaviest.data();
            heaviest_size = bound.heaviest.size();
            index = bound.index();
        }
        // A weighted term prunes only with a weight q that is a finite
        // number not below 0.0: q × c is then monotone in c.
        const double upper_bound = term.scale * (term.idf * max);
        if (!(max >= 0.0) || !(term.idf >= 0.0) || !(term.scale >= 0.0) || !(upper_bound < HUGE_VAL)) {
            return false;
        }
        const std::uint64_t size = ListCursor::listed_below(column, doc_n);
        const Contributions *table = nullptr;
        const DocId *docs = nullptr;
        const Count *counts = nullptr;
        const std::uint32_t *stored = nullptr;
        if (column.is_derived()) {
            tables_[i].build(column.weights(), term.idf, size, term.scale);
            table = &tables_[i];
            if (column.has_postings() && size <= tuning::decode_whole_blocks * posting_block) {
                const bool narrow = decode_whole(column, size, docs_[i], counts_[i], stored_[i]);
                docs = docs_[i].data();
                if (narrow) {
                    stored = stored_[i].data();
                } else if (!column.weights().presence) {
                    counts = counts_[i].data();
                }
            }
        }
        lists_.push_back({&column, table, chunk_max, doc_n, size, term.idf, term.scale, upper_bound, heaviest,
                          heaviest_size, index, docs, counts, stored});
    }
    return true;
}

void Ranker::rank(const QueryPlan &plan, Count doc_n, Count n, Strategy strategy, const DocFilter *filter,
                  std::vector<Scored> &out, RankReport &report) {
    report = RankReport{};
    report.lists = plan.size();
    if (plan.empty()) {
        // Every document scores +0.0: the first n by index, with no table of
        // doc_n scores (doc_n may be far larger than any table, as written).
        out.clear();
        if (filter != nullptr) {
            filter->each([&](DocId d) {
                if (out.size() == n) {
                    return false;
                }
                out.push_back({0.0, d});
                return true;
            });
        } else {
            for (Count i = 0; i < n; ++i) {
                out.push_back({0.0, static_cast<DocId>(i)});
            }
        }
        report.answered_by = Strategy::exhaustive;
        return;
    }
    const std::uint64_t postings = plan_postings(plan, doc_n);
    if (filter != nullptr && (strategy == Strategy::automatic || strategy == Strategy::direct)) {
        // A filter of few documents: score each of them, when that reads
        // fewer postings than summing the lists would.
        if (strategy == Strategy::direct || filter->size() * plan.size() * tuning::direct_lookup_cost <= postings) {
            rank_direct(plan, doc_n, n, *filter, direct_, top_, out);
            report.answered_by = Strategy::exhaustive;
            report.direct = true;
            return;
        }
    }
    const bool sparse = !any_touches_all(plan);
    const bool prune = strategy == Strategy::maxscore ||
                       (strategy == Strategy::automatic && pruning_pays(n, doc_n) &&
                        ((filter != nullptr && !filter->wide()) || postings > tuning::pruning_min_postings));
    if (sparse && prune && posting_lists(plan, doc_n) &&
        maxscore(lists_, n, filter, strategy == Strategy::maxscore, maxscore_, out, report.maxscore)) {
        report.answered_by = Strategy::maxscore;
        return;
    }
    if (!accumulator_ || accumulator_->documents() != doc_n) {
        accumulator_.reset();
        accumulator_ = std::make_unique<Accumulator>(doc_n);
    }
    rank_exhaustive(plan, doc_n, n, postings, filter, *accumulator_, top_, out);
    report.answered_by = Strategy::exhaustive;
}

}  // namespace quorvex
