// The per-document term counts (`freq`), held term by term: for every term, the
// ascending indices of the documents that hold it and how often. This is both
// the count table of each document and the postings that the weighting pass and
// the scoring walk, stored once.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/vocabulary.h"

namespace quorvex {

using Count = std::uint64_t;
using DocId = std::uint32_t;

// Counts of up to 65534 in two bytes each; larger ones (rare: a term repeated
// that often in one document, or a hand-written table) beside them.
class CountArray {
public:
    void push_back(Count count) {
        if (count < escape) {
            small_.push_back(static_cast<std::uint16_t>(count));
        } else {
            large_.emplace(small_.size(), count);
            small_.push_back(escape);
        }
    }
    // n zero counts, to be set one by one.
    void assign(std::size_t n) {
        small_.assign(n, 0);
        large_.clear();
    }
    void set(std::size_t i, Count count) {
        if (count < escape) {
            small_[i] = static_cast<std::uint16_t>(count);
        } else {
            large_[i] = count;
            small_[i] = escape;
        }
    }
    Count operator[](std::size_t i) const { return small_[i] == escape ? large_.at(i) : small_[i]; }
    std::size_t size() const { return small_.size(); }

private:
    static constexpr std::uint16_t escape = 0xFFFF;
    std::vector<std::uint16_t> small_;
    std::unordered_map<std::size_t, Count> large_;
};

class FreqTable {
public:
    // Number of documents (count tables), empty ones included.
    std::uint64_t documents() const { return documents_; }
    // Number of postings: pairs of a document and a term it holds.
    std::size_t postings() const { return docs_.size(); }

    // Postings of a term: positions [begin, end) into doc() and count().
    std::size_t begin(TermId id) const { return id + 1 < offsets_.size() ? offsets_[id] : 0; }
    std::size_t end(TermId id) const { return id + 1 < offsets_.size() ? offsets_[id + 1] : 0; }
    // The postings of a term among the first `n` documents end here.
    std::size_t end_before(TermId id, std::uint64_t n) const;
    DocId doc(std::size_t posting) const { return docs_[posting]; }
    Count count(std::size_t posting) const { return counts_[posting]; }
    const DocId *docs() const { return docs_.data(); }
    // Term ids below this may have postings.
    std::size_t term_span() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

private:
    friend class FreqTableBuilder;
    std::uint64_t documents_ = 0;
    std::vector<std::uint64_t> offsets_;
    std::vector<DocId> docs_;
    CountArray counts_;
};

// Builds a FreqTable from documents given one at a time, in document order.
class FreqTableBuilder {
public:
    // Adds the next document: its distinct terms with their counts, in any order.
    void add_document(const std::vector<std::pair<TermId, Count>> &terms);
    std::uint64_t documents() const { return starts_.size() - 1; }
    FreqTable build(std::size_t term_span);

private:
    std::vector<std::uint64_t> starts_{0};
    std::vector<TermId> terms_;
    CountArray counts_;
};

}  // namespace quorvex
