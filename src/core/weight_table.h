// tf: one weight column per term.
//
// Every change to the table gives it a new generation, a number never used
// before in the process. Ranking keeps per-term data derived from the columns
// (bounds, position indexes) and rebuilds it when the generation it was built
// for is no longer the table's. A copy keeps the generation of its source, since
// it holds the same columns.
//
// A table loaded from an index file holds no columns at first: it asks its
// source for a term's column the first time the term is looked up, so that a
// load costs nothing per term and a query pays only for its own terms. The
// first change to such a table builds every column and drops the source.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/column.h"
#include "core/term_table.h"

namespace quorvex {

// Where a lazily loaded table takes its columns from.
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

    const Column *find(TermId id) const;
    bool contains(TermId id) const;
    std::size_t size() const { return source_ ? source_->terms().size() : table_.size(); }
    bool empty() const { return size() == 0; }
    std::vector<TermId> keys() const { return source_ ? source_->terms().to_vector() : table_.keys(); }
    template <class F>
    void for_each(F f) const {
        if (!source_) {
            table_.for_each(f);
            return;
        }
        for (TermId id : source_->terms()) {
            f(id, *find(id));
        }
    }
    std::uint64_t generation() const { return generation_; }
    bool is_lazy() const { return source_ != nullptr; }

    // Every access that can change a column renews the generation.
    Column &operator[](TermId id) {
        own();
        renew();
        return table_[id];
    }
    Column *find_mutable(TermId id) {
        own();
        renew();
        return table_.find_mutable(id);
    }
    template <class F>
    void update_each(F f) {
        own();
        renew();
        table_.for_each(f);
    }
    void clear() {
        source_.reset();
        loaded_.clear();
        renew();
        table_.clear();
    }

private:
    void renew() { generation_ = new_generation(); }
    static std::uint64_t new_generation();
    // Builds every column of a lazy table into its own (aside, then swapped).
    void own();

    TermTable<Column> table_;
    std::shared_ptr<const ColumnSource> source_;
    // Columns built from the source so far; nodes stay where they are, so a
    // column found stays valid while others are built.
    mutable std::unordered_map<TermId, Column> loaded_;
    std::uint64_t generation_ = new_generation();
};

}  // namespace quorvex
