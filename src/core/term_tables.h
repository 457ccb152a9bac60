// Every table of a model keyed by term ids, and moving them to another
// vocabulary. A load installs its tables against a vocabulary of their own
// terms, and a model whose vocabulary has come to hold many terms no table
// uses any more (after property writes, or init on a new corpus) rebuilds it:
// ids are never handed out forever.
#pragma once

#include <variant>
#include <vector>

#include "core/base.h"

namespace quorvex {

using TermTableRef = std::variant<TermValues *, WeightTable *, FreqTable *, std::vector<TermValues> *,
                                  std::vector<FreqTable> *>;

// Base's df, idf, tf and freq, and every term-keyed member of the class's key
// table, each once.
std::vector<TermTableRef> term_tables(Base &model);

// The term-keyed members of the key table, as they appear there.
std::vector<TermTableRef> key_table_terms(const KeyTable &table);

// Builds, aside, copies of `tables` whose terms are interned into `target`
// (arrays are shared with the originals, not copied), and returns a commit
// step that installs them; the commit cannot fail. Nothing changes until it
// runs.
class TermMove {
public:
    TermMove(const Vocabulary &from, Vocabulary &target, const std::vector<TermTableRef> &tables);
    void commit() noexcept;

private:
    std::vector<std::variant<std::pair<TermValues *, TermValues>, std::pair<WeightTable *, WeightTable>,
                             std::pair<FreqTable *, FreqTable>,
                             std::pair<std::vector<TermValues> *, std::vector<TermValues>>,
                             std::pair<std::vector<FreqTable> *, std::vector<FreqTable>>>>
        pending_;
};

// Rebuilds the vocabulary from the terms the tables use when it holds more
// dead terms than live ones (and more than a few); does nothing, and changes
// nothing, when that cannot be done for lack of memory.
void forget_dead_terms(Base &model) noexcept;

}  // namespace quorvex
