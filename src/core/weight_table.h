// tf: one weight column per term.
//
// Every change to the table gives it a new generation, a number never used
// before in the process. Ranking keeps per-term data derived from the columns
// (bounds, position indexes) and rebuilds it when the generation it was built
// for is no longer the table's. A copy keeps the generation of its source, since
// it holds the same columns.
#pragma once

#include <cstdint>
#include <vector>

#include "core/column.h"
#include "core/term_table.h"

namespace quorvex {

class WeightTable {
public:
    const Column *find(TermId id) const { return table_.find(id); }
    bool contains(TermId id) const { return table_.contains(id); }
    std::size_t size() const { return table_.size(); }
    bool empty() const { return table_.empty(); }
    std::vector<TermId> keys() const { return table_.keys(); }
    template <class F>
    void for_each(F f) const {
        table_.for_each(f);
    }
    std::uint64_t generation() const { return generation_; }

    // Every access that can change a column renews the generation.
    Column &operator[](TermId id) {
        renew();
        return table_[id];
    }
    Column *find_mutable(TermId id) {
        renew();
        return table_.find_mutable(id);
    }
    template <class F>
    void update_each(F f) {
        renew();
        table_.for_each(f);
    }
    void clear() {
        renew();
        table_.clear();
    }

private:
    void renew() { generation_ = new_generation(); }
    static std::uint64_t new_generation();

    TermTable<Column> table_;
    std::uint64_t generation_ = new_generation();
};

}  // namespace quorvex
