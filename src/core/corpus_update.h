// The counts of a collection after documents are added to its end or removed
// from it, exactly as counting the resulting corpus from scratch gives them:
// the same vocabulary (every term numbered by its first occurrence, terms no
// document holds any more gone), the same postings, block for block, and the
// same lengths. A model then weighs these counts as its fit does
// (models/updates.h), so the whole result is the fit's, bit for bit.
//
// The work follows the change, not the collection. A term the change does not
// touch keeps its blocks' bytes (copied, their last documents shifted down by
// the removed documents before them); a touched term is encoded again from its
// first changed block on, and only until its blocks line up with the old ones
// again. The new tables are built aside, never in the old arrays (which may
// be shared with copies, or view a mapped file).
//
// Term order. A fit numbers terms by first occurrence: by the first document
// holding them (the first field holding them, for a model of several fields),
// then by the place in that document. An addition knows the places in the
// added documents, and the old order stays right. A removal can move a term's
// first occurrence to a later document, among that document's own first
// terms, in an order that nothing stored tells (positions inside documents are
// not kept): such a term is put before them. Values, scores and rankings do not
// depend on the order; index files do, and `order_known` says whether the order
// is certainly the fit's.
#pragma once

#include <cstdint>
#include <vector>

#include "core/array.h"
#include "core/corpus.h"
#include "core/doc_lengths.h"
#include "core/freq_table.h"
#include "core/vocabulary.h"

namespace quorvex {

// The counts of one field of a collection.
struct FieldCounts {
    FreqTable table;
    std::vector<Count> lengths;
    Count total = 0;  // the sum of the lengths, as counting sums them
};

struct UpdatedCounts {
    Vocabulary vocab;
    std::vector<FieldCounts> fields;
    // False when a removal left terms whose first occurrence moved into a
    // document beside other first occurrences: their order is a guess.
    bool order_known = true;
};

// The collection as it stands: the vocabulary, and per field the postings and
// lengths of its `documents` documents.
struct CurrentCounts {
    const Vocabulary *vocab = nullptr;
    std::vector<const FreqTable *> tables;
    // A field's lengths: plain ones, or a model's own.
    struct Lengths {
        const Count *data = nullptr;
        const DocLengths *narrow = nullptr;
        std::size_t size = 0;
        Count operator[](std::size_t d) const { return narrow != nullptr ? (*narrow)[d] : data[d]; }
    };
    std::vector<Lengths> lengths;
    Count documents = 0;
};

// Throws std::invalid_argument unless the tables describe `documents`
// documents: each field's postings and lengths cover exactly them, and every
// term id is one of the vocabulary's.
void check_current(const CurrentCounts &current);

// The counts after appending documents: `added[f]` holds field f of each new
// document, in order (every field the same number of documents).
UpdatedCounts add_counts(const CurrentCounts &current, const std::vector<Corpus> &added);

// The counts after removing the documents `removed` (ascending, distinct,
// each below current.documents); the others keep their order.
UpdatedCounts remove_counts(const CurrentCounts &current, const std::vector<DocId> &removed);

}  // namespace quorvex
