// The per-document term counts (`freq`), held term by term: for every term
// that occurs, the ascending indices of the documents that hold it and how
// often. This is both the count table of each document and the postings that
// the weighting pass walks, stored once.
//
// The table lists the terms it holds (ascending ids) with the offsets of their
// postings, so it costs memory in proportion to its own terms and postings,
// never to the vocabulary. Every array may view an index file (core/array.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/vocabulary.h"

namespace quorvex {

using Count = std::uint64_t;
using DocId = std::uint32_t;

// Counts below 255 in one byte each (nearly all: a term repeated that often in
// one document is rare), larger ones in a list beside them, by position.
class CountArray {
public:
    struct Escape {
        std::uint64_t at;
        std::uint64_t count;
    };
    static constexpr std::uint8_t escape = 0xFF;

    CountArray() = default;
    CountArray(Array<std::uint8_t> small, Array<Escape> large) : small_(std::move(small)), large_(std::move(large)) {}

    void push_back(Count count) {
        if (count < escape) {
            small_.edit().push_back(static_cast<std::uint8_t>(count));
        } else {
            large_.edit().push_back({small_.size(), count});
            small_.edit().push_back(escape);
        }
    }
    // n zero counts, to be set one by one (in any order), then finish().
    void assign(std::size_t n) {
        small_ = Array<std::uint8_t>(std::vector<std::uint8_t>(n, 0));
        large_.clear();
    }
    void set(std::size_t i, Count count) {
        if (count < escape) {
            small_.edit()[i] = static_cast<std::uint8_t>(count);
        } else {
            large_.edit().push_back({i, count});
            small_.edit()[i] = escape;
        }
    }
    void finish();
    Count operator[](std::size_t i) const { return small_[i] != escape ? small_[i] : large(i); }
    // Whether the escaped count at position i is listed (false only in a
    // damaged file).
    bool has_large(std::size_t i) const;
    std::size_t size() const { return small_.size(); }

    const Array<std::uint8_t> &small() const { return small_; }
    const Array<Escape> &escapes() const { return large_; }

private:
    // The escaped count at position i; 0 when the list lacks it (a damaged file).
    Count large(std::size_t i) const;

    Array<std::uint8_t> small_;
    Array<Escape> large_;
};

// A flag set once by one thread and read by others; copies take its value.
class OnceFlag {
public:
    OnceFlag(bool value = false) : value_(value) {}  // NOLINT: set from a bool
    OnceFlag(const OnceFlag &other) : value_(other.get()) {}
    OnceFlag &operator=(const OnceFlag &other) {
        set(other.get());
        return *this;
    }
    bool get() const { return value_.load(std::memory_order_acquire); }
    void set(bool value) { value_.store(value, std::memory_order_release); }

private:
    std::atomic<bool> value_;
};

class FreqTable {
public:
    FreqTable() = default;
    // The place of `id` in the term list, or terms() when it has none.
    std::size_t place(TermId id) const { return locate(id); }
    // A table over existing arrays. One built here is sound; one read from an
    // index file is checked term by term where a query reads it, and whole by
    // check() before anything else walks it.
    FreqTable(std::uint64_t documents, Array<TermId> terms, Array<std::uint64_t> offsets, Array<DocId> docs,
              CountArray counts, bool checked = true)
        : documents_(documents),
          checked_(checked),
          terms_(std::move(terms)),
          offsets_(std::move(offsets)),
          docs_(std::move(docs)),
          counts_(std::move(counts)) {}

    // Throws std::invalid_argument unless the arrays form a table: terms
    // ascending, offsets rising from 0 to the number of postings, each term's
    // documents ascending and below documents(), one count per posting and
    // every escaped count listed. Remembered once it passed.
    void check() const;
    // The same for the postings of one term (its place in the term list),
    // reading only them.
    void check_term(std::size_t t) const;
    // Whether check() passed (or the table was built here).
    bool checked() const { return checked_.get(); }

    // Number of documents (count tables), empty ones included.
    std::uint64_t documents() const { return documents_; }
    // Number of postings: pairs of a document and a term it holds.
    std::size_t postings() const { return docs_.size(); }

    // Postings of a term: positions [begin, end) into doc() and count().
    std::size_t begin(TermId id) const;
    std::size_t end(TermId id) const;
    // The postings of a term among the first `n` documents end here.
    std::size_t end_before(TermId id, std::uint64_t n) const;
    // [begin, end_before(n)) of a term, with one look-up of the term.
    std::pair<std::size_t, std::size_t> range_before(TermId id, std::uint64_t n) const;
    DocId doc(std::size_t posting) const { return docs_[posting]; }
    Count count(std::size_t posting) const { return counts_[posting]; }
    const DocId *docs() const { return docs_.data(); }

    // f(id, begin, end) for every term with postings, by ascending id.
    template <class F>
    void for_each_term(F f) const {
        for (std::size_t t = 0; t < terms_.size(); ++t) {
            f(terms_[t], offsets_[t], offsets_[t + 1]);
        }
    }
    std::size_t terms() const { return terms_.size(); }

    const Array<TermId> &term_ids() const { return terms_; }
    const Array<std::uint64_t> &offsets() const { return offsets_; }
    const Array<DocId> &doc_array() const { return docs_; }
    const CountArray &counts() const { return counts_; }

private:
    friend class FreqTableBuilder;
    // The place of `id` in terms_, or terms_.size() when it has no postings.
    std::size_t locate(TermId id) const;

    std::uint64_t documents_ = 0;
    mutable OnceFlag checked_ = true;
    Array<TermId> terms_;
    Array<std::uint64_t> offsets_;
    Array<DocId> docs_;
    CountArray counts_;
};

// Builds a FreqTable from documents given one at a time, in document order.
class FreqTableBuilder {
public:
    // Adds the next document: its distinct terms with their counts, in any order.
    void add_document(const std::vector<std::pair<TermId, Count>> &terms);
    std::uint64_t documents() const { return starts_.size() - 1; }
    // Adds the documents of `next` after these (builders of consecutive parts
    // of a corpus, filled apart).
    void append(const FreqTableBuilder &next);
    FreqTable build() const;

private:
    std::vector<std::uint64_t> starts_{0};
    std::vector<TermId> terms_;
    // Plain vectors while building: a count per posting, as CountArray keeps them.
    std::vector<std::uint8_t> small_;
    std::vector<CountArray::Escape> large_;
};

}  // namespace quorvex
