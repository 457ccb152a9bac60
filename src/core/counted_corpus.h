// A corpus counted before it reaches the index: its distinct terms in the
// order of their first occurrence, and each document's count table over
// them. A native analyzer builds one from texts (src/analysis) so that a fit
// looks up no token twice; Base::init takes it as it takes token lists, and
// gives exactly the tables the same tokens would have given.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/corpus.h"
#include "core/freq_table.h"
#include "core/vocabulary.h"

namespace quorvex {

struct CountedCorpus {
    // The terms, ids in order of first occurrence, so that interning them in
    // order gives each the id the token-by-token count would. Shared by the
    // fields of one corpus of several fields (their terms in the order of the
    // fields read one after the other).
    std::shared_ptr<const Vocabulary> terms;
    // Each document's terms (ids of `terms`) and counts, in builders of
    // consecutive parts of the documents.
    std::vector<FreqTableBuilder> parts;
    std::vector<Count> lengths;
    Count total = 0;
};

// A counted corpus as a Corpus's source. It has no token lists to read.
class CountedDocuments : public DocumentSource {
public:
    explicit CountedDocuments(CountedCorpus corpus) : corpus_(std::move(corpus)) {}
    std::size_t size() const override { return corpus_.lengths.size(); }
    void read(std::size_t, std::vector<std::string_view> &) const override {
        throw std::logic_error("A counted corpus holds no token lists");
    }
    const CountedCorpus *counted() const override { return &corpus_; }

private:
    CountedCorpus corpus_;
};

}  // namespace quorvex
