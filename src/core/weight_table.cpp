#include "core/weight_table.h"

#include <algorithm>
#include <atomic>

namespace quorvex {

std::uint64_t WeightTable::new_generation() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

bool WeightTable::contains(TermId id) const {
    if (!source_) {
        return table_.contains(id);
    }
    const Array<TermId> &terms = source_->terms();
    return std::binary_search(terms.begin(), terms.end(), id);
}

const Column *WeightTable::find(TermId id) const {
    if (!source_) {
        return table_.find(id);
    }
    const auto it = loaded_.find(id);
    if (it != loaded_.end()) {
        return &it->second;
    }
    if (!contains(id)) {
        return nullptr;
    }
    return &loaded_.emplace(id, source_->column(id)).first->second;
}

void WeightTable::own() {
    if (!source_) {
        return;
    }
    TermTable<Column> table;
    for (TermId id : source_->terms()) {
        table[id] = *find(id);
    }
    table_ = std::move(table);
    source_.reset();
    loaded_.clear();
}

}  // namespace quorvex
