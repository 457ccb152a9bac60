/*
 * Answers look-ups of a term's column from two layers: explicit columns, held in table_ or loaded
 * on demand from source_, and derived columns, made from the postings in derived_. Where both have
 * a term, the explicit column wins. Calls that change columns first run own(), which turns the
 * source into table_ entries, and a derived column is copied into table_ before it is handed out
 * for writing. Const look-ups may still fill loaded_, which is why that cache has a lock.
 */
#include "core/weight_table.h"

#include <algorithm>
#include <atomic>

namespace quorvex {

// One counter serves every table in the process; relaxed order is enough because the atomic
// increment alone keeps the numbers distinct.
std::uint64_t WeightTable::new_generation() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

WeightTable::WeightTable(const WeightTable &other)
    : table_(other.table_),
      source_(other.source_),
      derived_(other.derived_),
      derived_all_(other.derived_all_),
      derived_terms_(other.derived_terms_),
      generation_(other.generation_) {
    // Look-ups on `other` may be filling loaded_ from another thread, so it is copied here, under
    // the lock, and not in the initializer list.
    std::lock_guard<std::mutex> lock(*other.loading_);
    loaded_ = other.loaded_;
}

WeightTable::WeightTable(WeightTable &&other) noexcept
    : table_(std::move(other.table_)),
      source_(std::move(other.source_)),
      loaded_(std::move(other.loaded_)),
      derived_(std::move(other.derived_)),
      derived_all_(other.derived_all_),
      derived_terms_(std::move(other.derived_terms_)),
      generation_(other.generation_) {}

WeightTable &WeightTable::operator=(const WeightTable &other) {
    if (this != &other) {
        // A copy that throws leaves this table as it was, since the move that follows cannot fail.
        WeightTable copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WeightTable &WeightTable::operator=(WeightTable &&other) noexcept {
    table_ = std::move(other.table_);
    source_ = std::move(other.source_);
    loaded_ = std::move(other.loaded_);
    derived_ = std::move(other.derived_);
    derived_all_ = other.derived_all_;
    derived_terms_ = std::move(other.derived_terms_);
    generation_ = other.generation_;
    return *this;
}

std::optional<Column> WeightTable::explicit_column(TermId id) const {
    if (!source_) {
        const Column *column = table_.find(id);
        return column != nullptr ? std::optional<Column>(*column) : std::nullopt;
    }
    // The source's terms must be in ascending order for this search; an absent id returns without
    // taking the lock.
    const Array<TermId> &terms = source_->terms();
    if (!std::binary_search(terms.begin(), terms.end(), id)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(*loading_);
    auto it = loaded_.find(id);
    // The lock is held across the load, so two threads asking for the same term load it once.
    if (it == loaded_.end()) {
        it = loaded_.emplace(id, source_->column(id)).first;
    }
    return it->second;
}

std::optional<Column> WeightTable::derived_column(TermId id, bool borrowed) const {
    if (!derived_) {
        return std::nullopt;
    }
    const FreqTable &postings = derived_->postings;
    if (!derived_all_ && !std::binary_search(derived_terms_.begin(), derived_terms_.end(), id)) {
        return std::nullopt;
    }
    // Borrowed: a pointer that owns nothing (and whose copies count nothing).
    auto weights = [&] {
        // A borrowed column is valid only while something else, such as this table, keeps the
        // derived weights alive.
        return borrowed ? std::shared_ptr<const DerivedWeights>(std::shared_ptr<const DerivedWeights>(), derived_.get())
                        : derived_;
    };
    const std::size_t t = postings.place(id);
    if (t < postings.terms()) {
        return Column::derived(weights(), t);
    }
    // When the postings define the terms, one without postings has no column; a term listed in
    // derived_terms_ still has one, marked no_postings.
    if (derived_all_) {
        return std::nullopt;
    }
    return Column::derived(weights(), Column::no_postings);
}

std::vector<TermId> WeightTable::derived_keys() const {
    if (!derived_) {
        return {};
    }
    if (derived_all_) {
        return derived_->postings.term_ids().to_vector();
    }
    return derived_terms_.to_vector();
}

std::optional<Column> WeightTable::get(TermId id, bool borrowed) const {
    std::optional<Column> column = explicit_column(id);
    if (column) {
        return column;
    }
    return derived_column(id, borrowed);
}

// Follows the same rules as get(), but loads no column from the source.
bool WeightTable::contains(TermId id) const {
    if (source_) {
        const Array<TermId> &terms = source_->terms();
        if (std::binary_search(terms.begin(), terms.end(), id)) {
            return true;
        }
    } else if (table_.contains(id)) {
        return true;
    }
    if (!derived_) {
        return false;
    }
    if (derived_all_) {
        return derived_->postings.place(id) < derived_->postings.terms();
    }
    return std::binary_search(derived_terms_.begin(), derived_terms_.end(), id);
}

std::size_t WeightTable::size() const {
    if (!derived_) {
        return source_ ? source_->terms().size() : table_.size();
    }
    // The layers may share ids, as after operator[] copies a derived column into table_, so adding
    // their sizes would count such a term twice.
    std::size_t n = 0;
    for_each([&n](TermId, const Column &) { ++n; });
    return n;
}

std::vector<TermId> WeightTable::keys() const {
    std::vector<TermId> ids;
    for_each([&ids](TermId id, const Column &) { ids.push_back(id); });
    return ids;
}

void WeightTable::own() {
    if (!source_) {
        return;
    }
    // Filled aside, because explicit_column() reads through source_ until the last term is done; a
    // load that throws leaves the source in place.
    TermTable<Column> table;
    for (TermId id : source_->terms()) {
        table[id] = *explicit_column(id);
    }
    table_ = std::move(table);
    source_.reset();
    loaded_.clear();
}

void WeightTable::make_explicit() {
    if (!derived_) {
        return;
    }
    TermTable<Column> table = table_;
    for (TermId id : derived_keys()) {
        // A term that already has an explicit column keeps it, as get() would have returned that
        // one.
        if (!table.contains(id)) {
            table[id] = *derived_column(id);
        }
    }
    table_ = std::move(table);
    derived_.reset();
    derived_all_ = false;
    derived_terms_.clear();
}

void WeightTable::install_derived(std::shared_ptr<const DerivedWeights> weights, bool all_postings_terms,
                                  std::vector<TermId> terms) {
    // The source's columns must be in table_ by now, or the pass over it below would miss them.
    own();
    // Must be ascending for the searches below. With old derived terms 1, 2, 3, an explicit 2 and
    // new terms 3, 4, term 1 becomes explicit, 2 stays so, and 3 and 4 come from the new weights.
    std::vector<TermId> covered = all_postings_terms ? weights->postings.term_ids().to_vector() : terms;
    // The earlier derived part's columns that the new one does not cover stay,
    // explicitly; explicit columns of covered terms go.
    TermTable<Column> table;
    if (derived_) {
        for (TermId id : derived_keys()) {
            if (!std::binary_search(covered.begin(), covered.end(), id) && !table_.contains(id)) {
                table[id] = *derived_column(id);
            }
        }
    }
    table_.for_each([&](TermId id, const Column &column) {
        if (!std::binary_search(covered.begin(), covered.end(), id)) {
            table[id] = column;
        }
    });
    table_ = std::move(table);
    derived_ = std::move(weights);
    derived_all_ = all_postings_terms;
    derived_terms_ = all_postings_terms ? Array<TermId>() : Array<TermId>(std::move(terms));
    renew();
}

Column &WeightTable::operator[](TermId id) {
    own();
    renew();
    // Copying the derived column in first lets a caller change part of it without losing the rest.
    if (!table_.contains(id)) {
        if (std::optional<Column> column = derived_column(id)) {
            Column &slot = table_[id];
            slot = std::move(*column);
            return slot;
        }
    }
    return table_[id];
}

Column *WeightTable::find_mutable(TermId id) {
    own();
    renew();
    if (!table_.contains(id)) {
        std::optional<Column> column = derived_column(id);
        // Unlike operator[], an unknown id adds no entry.
        if (!column) {
            return nullptr;
        }
        table_[id] = std::move(*column);
    }
    return table_.find_mutable(id);
}

void WeightTable::clear() {
    source_.reset();
    loaded_.clear();
    derived_.reset();
    derived_all_ = false;
    derived_terms_.clear();
    renew();
    table_.clear();
}

}  // namespace quorvex
