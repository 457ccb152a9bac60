/*
 * Renumbers the terms that a model's tables are keyed by, so that the tables can move to another
 * vocabulary or drop terms no table uses. The tables are first gathered as distinct typed
 * pointers, then one map from old ids to new is built over their used ids. Each table is converted
 * into a separate copy through that map while the original is only read. A final commit moves the
 * copies over the originals, so a failure during conversion leaves the tables as they were.
 */
#include "core/term_tables.h"

#include <algorithm>
#include <new>

namespace quorvex {

namespace {

// Refs are equal when both the held pointer type and the address match, so a table reached by two
// routes is listed, and later converted, once. The search is linear and keeps the order of first
// addition.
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
                // The derived part's postings name their terms too.
                if (table->derived()) {
                    // A term may have both a column and derived postings, so `f` can see an id
                    // twice; callers must tolerate repeats.
                    for (TermId id : table->derived()->postings.term_ids()) {
                        f(id);
                    }
                }
            } else if constexpr (std::is_same_v<Table, FreqTable>) {
                table->for_each_term([&](TermId id, std::size_t) { f(id); });
            } else if constexpr (std::is_same_v<Table, std::vector<TermValues>>) {
                for (const TermValues &t : *table) {
                    t.for_each([&](TermId id, double) { f(id); });
                }
            } else {
                for (const FreqTable &t : *table) {
                    t.for_each_term([&](TermId id, std::size_t) { f(id); });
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
        // Ascending order matters: with an empty target, used ids 2, 5 and 9 become 0, 1 and 2,
        // which keeps every table's term order and allows the cheap conversions below. A target
        // that already holds some of the terms can break that order.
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
    const std::shared_ptr<const DerivedWeights> &derived = table.derived();
    bool keep_derived = derived != nullptr;
    std::vector<TermId> postings_terms;
    std::vector<TermId> covered;
    if (keep_derived) {
        // The derived part moves whole when the new ids keep the order of its
        // terms (they do when the target vocabulary is new): its postings are
        // renamed, its bounds stay by place.
        for (TermId id : derived->postings.term_ids()) {
            postings_terms.push_back(map(id));
        }
        for (TermId id : table.derived_terms()) {
            covered.push_back(map(id));
        }
        // New ids must all exist and be strictly ascending for the postings, since their places
        // stay fixed. Terms 3 and 7 becoming 10 and 4 fail this and take the column-by-column
        // path.
        keep_derived = std::find(postings_terms.begin(), postings_terms.end(), Vocabulary::none) == postings_terms.end() &&
                       std::is_sorted(postings_terms.begin(), postings_terms.end()) &&
                       std::adjacent_find(postings_terms.begin(), postings_terms.end()) == postings_terms.end() &&
                       std::is_sorted(covered.begin(), covered.end());
    }
    if (keep_derived) {
        // The derived part is shared and const, so a copy is renamed and other holders keep the
        // old ids.
        auto renamed = std::make_shared<DerivedWeights>(*derived);
        renamed->postings = derived->postings.renamed(Array<TermId>(std::move(postings_terms)));
        result.install_derived(std::move(renamed), table.derived_covers_postings(), std::move(covered));
        table.for_each_explicit([&](TermId id, const Column &column) { result[map(id)] = column; });
        return result;
    }
    // Here every column is written out under its new id and the result gets no derived part.
    table.for_each([&](TermId id, const Column &column) { result[map(id)] = column; });
    return result;
}

FreqTable moved(const FreqTable &table, const IdMap &map) {
    table.check();
    std::vector<std::pair<TermId, std::size_t>> order;
    // Pairs of new id and old place `t`: the place still finds the postings in the old table once
    // the pairs are sorted.
    table.for_each_term([&](TermId id, std::size_t t) { order.emplace_back(map(id), t); });
    if (std::is_sorted(order.begin(), order.end())) {
        // The terms keep their order: only their ids change, the postings
        // are shared.
        std::vector<TermId> terms;
        terms.reserve(order.size());
        for (const auto &entry : order) {
            terms.push_back(entry.first);
        }
        return table.renamed(Array<TermId>(std::move(terms)));
    }
    // Otherwise the postings are encoded again in the new order of the terms.
    std::sort(order.begin(), order.end());
    // New ids 6, 4, 9 for places 0, 1, 2 sort to (4, 1), (6, 0), (9, 2), so place 1 is encoded
    // first.
    PostingsEncoder encoder(table.documents());
    std::vector<DocId> docs;
    std::vector<Count> counts;
    for (const auto &[id, t] : order) {
        docs.clear();
        counts.clear();
        table.for_each_posting(t, [&](DocId d, Count c) {
            docs.push_back(d);
            counts.push_back(c);
        });
        encoder.add_term(id, docs.data(), counts.data(), docs.size());
    }
    return encoder.finish();
}

// Converts element by element in the same order, so positions in the vector keep their meaning.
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

// Rows whose field is of another type hold no term ids to renumber and are skipped.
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

// The refs point into the model itself, so it must stay in place while they are used.
std::vector<TermTableRef> term_tables(Base &model) {
    std::vector<TermTableRef> tables{&model.df, &model.idf, &model.tf, &model.freq};
    for (const TermTableRef &ref : key_table_terms(model.key_table())) {
        std::visit([&](auto *table) { add_unique(tables, table); }, ref);
    }
    return tables;
}

// All conversion happens here, before any table changes. The pending entries keep raw pointers to
// the originals, and a change made to a table between this and commit() would be overwritten.
TermMove::TermMove(const Vocabulary &from, Vocabulary &target, const std::vector<TermTableRef> &tables) {
    const IdMap map(from, target, tables);
    for (const TermTableRef &ref : tables) {
        std::visit([&](auto *table) { pending_.emplace_back(std::make_pair(table, moved(*table, map))); }, ref);
    }
}

// Call once: the pending copies are moved from afterwards.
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
                // Counting an id once, and only inside the vocabulary, keeps `count` at most its
                // size, so the subtraction below cannot wrap.
                if (id < live.size() && !live[id]) {
                    live[id] = 1;
                    ++count;
                }
            });
        }
        const std::size_t dead = model.vocab.size() - count;
        // Rebuilding waits until dead terms outnumber both the live ones and 1024. Of 5000 terms,
        // 3000 live leave 2000 dead and nothing happens; 2000 live leave 3000 dead and the rebuild
        // runs.
        if (dead <= std::max<std::size_t>(count, 1024)) {
            return;
        }
        Vocabulary fresh;
        // The conversion reads term texts from the old vocabulary, so that is replaced last, right
        // after the tables take ids that mean something only in `fresh`.
        TermMove move(model.vocab, fresh, tables);
        move.commit();
        model.vocab = std::move(fresh);
    } catch (...) {
        // Only memory can run out here; the old vocabulary and tables then
        // stay as they were: dead terms cost memory, never a wrong answer.
    }
}

}  // namespace quorvex
