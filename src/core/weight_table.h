// tf: one weight column per term.
//
// Columns come from two places. A weighting pass of a model whose formula is
// the same for every term installs a derived part: one shared table
// (core/derived_weights.h) that gives the column of each term it covers, with
// nothing stored per term. Every other column (written by hand, fitted per
// term, loaded from a model file) is held explicitly, per term; an explicit
// column of a term also covered by the derived part takes its place.
//
// Every change to the table gives it a new generation, a number never used
// before in the process. Ranking keeps per-term data derived from explicit
// columns (bounds) and rebuilds it when the generation it was built for is no
// longer the table's. A copy keeps the generation of its source, since it holds
// the same columns.
//
// Explicit columns loaded from an index file are built on first look-up from
// a source, so that a load costs nothing per term and a query pays only for
// its own terms. The first change to such a table builds every column and
// drops the source.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/column.h"
#include "core/derived_weights.h"
#include "core/term_table.h"

namespace quorvex {

// Where a lazily loaded table takes its explicit columns from.
class ColumnSource {
public:
    virtual ~ColumnSource() = default;
    // The terms that have a column, ascending.
    virtual const Array<TermId> &terms() const = 0;
    // The column of a term of terms(); throws std::invalid_argument when the
    // data behind it is damaged.
    virtual Column column(TermId id) const = 0;
};

class WeightTable {
public:
    WeightTable() = default;
    explicit WeightTable(std::shared_ptr<const ColumnSource> source) : source_(std::move(source)) {}
    // `table` (with no explicit columns of its own) taking its explicit
    // columns from `source` from now on.
    static WeightTable with_source(WeightTable table, std::shared_ptr<const ColumnSource> source) {
        table.table_.clear();
        table.source_ = std::move(source);
        return table;
    }
    WeightTable(const WeightTable &other);
    WeightTable(WeightTable &&other) noexcept;
    WeightTable &operator=(const WeightTable &other);
    WeightTable &operator=(WeightTable &&other) noexcept;

    // The column of a term, or nothing. `borrowed`, for a query, whose plan
    // lives no longer than the object's lock is held: a derived column then
    // borrows the table's weights rather than sharing them, so that threads
    // planning queries at once do not all count references on one counter.
    std::optional<Column> get(TermId id, bool borrowed = false) const;
    std::optional<Column> get_for_query(TermId id) const { return get(id, true); }
    bool contains(TermId id) const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // The terms with a column, ascending.
    std::vector<TermId> keys() const;
    // f(id, column) for every column, by ascending id.
    template <class F>
    void for_each(F f) const;
    std::uint64_t generation() const { return generation_; }
    bool is_lazy() const { return source_ != nullptr; }

    // The derived part: its table, and the terms it covers (all the terms of
    // its postings, or the listed ones).
    const std::shared_ptr<const DerivedWeights> &derived() const { return derived_; }
    bool derived_covers_postings() const { return derived_all_; }
    const Array<TermId> &derived_terms() const { return derived_terms_; }
    // f(id, column) for every explicit column, by ascending id.
    template <class F>
    void for_each_explicit(F f) const {
        if (!source_) {
            table_.for_each(f);
            return;
        }
        for (TermId id : source_->terms()) {
            f(id, *explicit_column(id));
        }
    }

    // Installs a derived part covering `terms` (ascending; empty with
    // `all_postings_terms`: every term of its postings). Explicit columns of
    // those terms go; the terms of an earlier derived part that the new one
    // does not cover keep their columns, explicitly.
    void install_derived(std::shared_ptr<const DerivedWeights> weights, bool all_postings_terms,
                         std::vector<TermId> terms);

    // Whether the table is only a derived part covering every term of its
    // postings (a fit's), which replace_derived() can swap.
    bool only_derived() const { return derived_ && derived_all_ && !source_ && table_.empty(); }
    // Swaps the derived part of such a table for another covering every
    // term of its postings; cannot fail.
    void replace_derived(std::shared_ptr<const DerivedWeights> weights) noexcept {
        derived_ = std::move(weights);
        renew();
    }

    // Every access that can change a column renews the generation. A derived
    // column reached this way becomes explicit first.
    Column &operator[](TermId id);
    Column *find_mutable(TermId id);
    template <class F>
    void update_each(F f) {
        own();
        make_explicit();
        renew();
        table_.for_each(f);
    }
    void clear();

private:
    void renew() { generation_ = new_generation(); }
    static std::uint64_t new_generation();
    // Builds every column of a lazy table into its own (aside, then swapped).
    void own();
    // Moves every derived column into the explicit table.
    void make_explicit();
    // The derived column of a term, when the derived part covers it.
    std::optional<Column> derived_column(TermId id, bool borrowed = false) const;
    // The derived part's terms, ascending.
    std::vector<TermId> derived_keys() const;
    std::optional<Column> explicit_column(TermId id) const;

    TermTable<Column> table_;
    std::shared_ptr<const ColumnSource> source_;
    // Columns built from the source so far; nodes stay where they are. Built
    // under the lock: concurrent readers may ask for the same term.
    mutable std::unordered_map<TermId, Column> loaded_;
    mutable std::unique_ptr<std::mutex> loading_ = std::make_unique<std::mutex>();
    std::shared_ptr<const DerivedWeights> derived_;
    bool derived_all_ = false;
    Array<TermId> derived_terms_;
    std::uint64_t generation_ = new_generation();
};

template <class F>
void WeightTable::for_each(F f) const {
    std::vector<TermId> explicit_ids;
    if (source_) {
        const Array<TermId> &terms = source_->terms();
        explicit_ids.assign(terms.begin(), terms.end());
    } else {
        explicit_ids = table_.keys();
    }
    if (!derived_) {
        for (TermId id : explicit_ids) {
            f(id, *explicit_column(id));
        }
        return;
    }
    const std::vector<TermId> derived_ids = derived_keys();
    std::size_t i = 0, j = 0;
    while (i < explicit_ids.size() || j < derived_ids.size()) {
        if (j == derived_ids.size() || (i < explicit_ids.size() && explicit_ids[i] <= derived_ids[j])) {
            const TermId id = explicit_ids[i++];
            j += j < derived_ids.size() && derived_ids[j] == id;
            f(id, *explicit_column(id));
        } else {
            const TermId id = derived_ids[j++];
            f(id, *derived_column(id));
        }
    }
}

}  // namespace quorvex
