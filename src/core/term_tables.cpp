#include "core/term_tables.h"

#include <algorithm>
#include <new>

namespace quorvex {

namespace {

template <class T>
void add_unique(std::vector<TermTableRef> &tables, T *table) {
    const TermTableRef ref = table;
    if (std::find(tables.begin(), tables.end(), ref) == tables.end()) {
        tables.push_back(ref);
    }
}

// Each table's ids, passed to `f`.
template <class F>
void for_each_id(const TermTableRef &ref, F f) {
    std::visit(
        [&](auto *table) {
            using Table = std::remove_pointer_t<decltype(table)>;
            if constexpr (std::is_same_v<Table, TermValues>) {
                table->for_each([&](TermId id, double) { f(id); });
            } else if constexpr (std::is_same_v<Table, WeightTable>) {
                table->for_each([&](TermId id, const Column &) { f(id); });
            } else if constexpr (std::is_same_v<Table, FreqTable>) {
                table->for_each_term([&](TermId id, std::size_t, std::size_t) { f(id); });
            } else if constexpr (std::is_same_v<Table, std::vector<TermValues>>) {
                for (const TermValues &t : *table) {
                    t.for_each([&](TermId id, double) { f(id); });
                }
            } else {
                for (const FreqTable &t : *table) {
                    t.for_each_term([&](TermId id, std::size_t, std::size_t) { f(id); });
                }
            }
        },
        ref);
}

// The new id of every old one (Vocabulary::none for ids of no table).
class IdMap {
public:
    IdMap(const Vocabulary &from, Vocabulary &target, const std::vector<TermTableRef> &tables)
        : map_(from.size(), Vocabulary::none) {
        for (const TermTableRef &ref : tables) {
            for_each_id(ref, [&](TermId id) {
                if (id < map_.size()) {
                    map_[id] = 0;  // used; numbered below, in id order
                }
            });
        }
        for (TermId id = 0; id < map_.size(); ++id) {
            if (map_[id] != Vocabulary::none) {
                map_[id] = target.intern(from.term(id));
            }
        }
    }
    TermId operator()(TermId id) const { return map_[id]; }

private:
    std::vector<TermId> map_;
};

TermValues moved(const TermValues &table, const IdMap &map) {
    TermValues result;
    table.for_each([&](TermId id, double v) { result[map(id)] = v; });
    return result;
}

WeightTable moved(const WeightTable &table, const IdMap &map) {
    WeightTable result;
    table.for_each([&](TermId id, const Column &column) { result[map(id)] = column; });
    return result;
}

FreqTable moved(const FreqTable &table, const IdMap &map) {
    table.check();
    std::vector<std::pair<TermId, std::size_t>> order;
    table.for_each_term([&](TermId id, std::size_t, std::size_t) { order.emplace_back(map(id), order.size()); });
    if (std::is_sorted(order.begin(), order.end())) {
        // The terms keep their order: only their ids change, the postings
        // are shared.
        std::vector<TermId> terms;
        terms.reserve(order.size());
        for (const auto &entry : order) {
            terms.push_back(entry.first);
        }
        return FreqTable(table.documents(), std::move(terms), table.offsets(), table.doc_array(), table.counts());
    }
    // Otherwise the postings are reordered by term, each term's block whole.
    std::sort(order.begin(), order.end());
    const Array<std::uint64_t> &offsets = table.offsets();
    std::vector<TermId> terms;
    std::vector<std::uint64_t> new_offsets{0};
    std::vector<DocId> docs;
    CountArray counts;
    terms.reserve(order.size());
    docs.reserve(table.postings());
    for (const auto &[id, t] : order) {
        terms.push_back(id);
        for (std::uint64_t p = offsets[t]; p < offsets[t + 1]; ++p) {
            docs.push_back(table.doc(p));
            counts.push_back(table.count(p));
        }
        new_offsets.push_back(docs.size());
    }
    return FreqTable(table.documents(), std::move(terms), std::move(new_offsets), std::move(docs), std::move(counts));
}

template <class Table>
std::vector<Table> moved(const std::vector<Table> &tables, const IdMap &map) {
    std::vector<Table> result;
    result.reserve(tables.size());
    for (const Table &table : tables) {
        result.push_back(moved(table, map));
    }
    return result;
}

}  // namespace

std::vector<TermTableRef> key_table_terms(const KeyTable &table) {
    std::vector<TermTableRef> tables;
    for (const KeyRow &row : table) {
        std::visit(
            [&](auto *member) {
                using Member = std::remove_pointer_t<decltype(member)>;
                if constexpr (std::is_same_v<Member, TermValues> || std::is_same_v<Member, WeightTable> ||
                              std::is_same_v<Member, FreqTable> || std::is_same_v<Member, std::vector<TermValues>> ||
                              std::is_same_v<Member, std::vector<FreqTable>>) {
                    add_unique(tables, member);
                }
            },
            row.field);
    }
    return tables;
}

std::vector<TermTableRef> term_tables(Base &model) {
    std::vector<TermTableRef> tables{&model.df, &model.idf, &model.tf, &model.freq};
    for (const TermTableRef &ref : key_table_terms(model.key_table())) {
        std::visit([&](auto *table) { add_unique(tables, table); }, ref);
    }
    return tables;
}

TermMove::TermMove(const Vocabulary &from, Vocabulary &target, const std::vector<TermTableRef> &tables) {
    const IdMap map(from, target, tables);
    for (const TermTableRef &ref : tables) {
        std::visit([&](auto *table) { pending_.emplace_back(std::make_pair(table, moved(*table, map))); }, ref);
    }
}

void TermMove::commit() noexcept {
    for (auto &entry : pending_) {
        std::visit([](auto &pending) { *pending.first = std::move(pending.second); }, entry);
    }
}

void forget_dead_terms(Base &model) noexcept {
    try {
        const std::vector<TermTableRef> tables = term_tables(model);
        std::vector<std::uint8_t> live(model.vocab.size(), 0);
        std::size_t count = 0;
        for (const TermTableRef &ref : tables) {
            for_each_id(ref, [&](TermId id) {
                if (id < live.size() && !live[id]) {
                    live[id] = 1;
                    ++count;
                }
            });
        }
        const std::size_t dead = model.vocab.size() - count;
        if (dead <= std::max<std::size_t>(count, 1024)) {
            return;
        }
        Vocabulary fresh;
        TermMove move(model.vocab, fresh, tables);
        move.commit();
        model.vocab = std::move(fresh);
    } catch (...) {
        // Only memory can run out here; the old vocabulary and tables then
        // stay as they were: dead terms cost memory, never a wrong answer.
    }
}

}  // namespace quorvex
