// Documents removed from a fit whose tables still hold them: what queries
// read meanwhile.
//
// Cutting documents out of the postings renumbers every later document, so
// it rewrites every list that spans one of them, whatever their number. A
// removal from a fit with derived weights (core/derived_weights.h) therefore
// first leaves the tables as they are and masks the documents instead: the
// statistics of the remaining collection (its documents, each term's
// document frequency, so idf), and weights tabled anew for them over the
// fit's own classes, which share the postings, classes, bounds and position
// indexes of the fit. A query then ranks and scores as a refit of the
// remaining collection would, bit for bit: the removed documents are left out
// as a filter leaves them out, terms left without a posting are unknown, as
// in the refit, and the documents are numbered as they are after the
// removal (each minus the removed documents below it).
//
// Everything else that reads or changes the tables (a property, a save, a
// pickle, a refit of the weights) first settles the removal: `settle` cuts
// the documents out as removing them at once would have, the mask is
// dropped, and the object is a plain fit again. A further removal before
// that joins the mask instead, and an addition grows the tables beneath it
// (models/updates.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/derived_weights.h"
#include "core/key_table.h"
#include "core/query/filter.h"
#include "core/weight_table.h"

namespace quorvex {

class Base;

struct PendingRemoval {
    // The removed documents, numbered as in the tables, ascending.
    std::vector<DocId> removed;
    // The documents after the removal.
    Count documents = 0;
    // The remaining documents, numbered as in the tables: every ranking's
    // filter.
    DocFilter kept;
    // Per word of 64 documents of the tables, whether each is removed, and
    // how many are below the word.
    std::vector<std::uint64_t> removed_bits;
    std::vector<std::uint32_t> removed_before;
    // The weights and idf of the remaining collection; a bit per term id for
    // the terms it no longer holds.
    std::shared_ptr<DerivedWeights> weights;
    WeightTable tf;
    TermValues idf;
    std::vector<std::uint64_t> gone_terms;
    // Cuts the documents out of the object's tables and drops the mask; a
    // failure leaves the removal pending.
    void (*settle)(Base &) = nullptr;

    // Whether the tables above are made: a removal whose cut failed with
    // memory short for its mask too holds only its documents, and is
    // settled before anything reads the object.
    bool masked() const { return weights != nullptr; }
    // The same removal without its tables: its documents and its settle.
    std::shared_ptr<PendingRemoval> unmasked() const {
        auto alone = std::make_shared<PendingRemoval>();
        alone->removed = removed;
        alone->documents = documents;
        alone->settle = settle;
        return alone;
    }

    // The number after the removal of document d of the tables (not removed).
    DocId after(DocId d) const {
        const std::uint64_t low = removed_bits[d >> 6] & ((std::uint64_t{1} << (d & 63)) - 1);
        return static_cast<DocId>(d - removed_before[d >> 6] - static_cast<std::uint32_t>(__builtin_popcountll(low)));
    }
    // A filter of the documents after the removal as one of the tables' (the
    // same documents under their numbers there).
    DocFilter in_tables(const DocFilter &filter) const {
        FilterSpec spec;
        spec.indices.reserve(filter.size());
        std::size_t r = 0;
        filter.each([&](DocId d) {
            // d is the d-th remaining document: d plus the removed ones up to it.
            while (r < removed.size() && removed[r] <= std::uint64_t{d} + r) {
                ++r;
            }
            spec.indices.push_back(static_cast<std::int64_t>(std::uint64_t{d} + r));
            return true;
        });
        return DocFilter::make(spec, kept.documents());
    }
};

}  // namespace quorvex
