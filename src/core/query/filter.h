// The documents a ranking may return: a bit per document of the collection,
// and the same documents as an ascending list. No document outside a filter
// is ever ranked, whatever n: the positive scores, the documents scoring 0.0
// (ordered by index), the negative and NaN scores all come from inside it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/freq_table.h"

namespace quorvex {

// A filter as the caller gave it, before it meets the collection: a mask of
// booleans, or document indices in any order, repeats allowed.
struct FilterSpec {
    bool is_mask = false;
    std::vector<std::uint8_t> mask;
    std::vector<std::int64_t> indices;
};

class DocFilter {
public:
    DocFilter() = default;
    // The filter over a collection of `documents`; std::invalid_argument
    // when a mask has another length or an index is out of range.
    static DocFilter make(const FilterSpec &spec, std::uint64_t documents) {
        DocFilter filter;
        filter.documents_ = documents;
        filter.bits_.assign(words(documents), 0);
        if (spec.is_mask) {
            if (spec.mask.size() != documents) {
                throw std::invalid_argument("filter: a boolean mask must hold one value per document (" +
                                            std::to_string(documents) + "), not " +
                                            std::to_string(spec.mask.size()));
            }
            for (std::uint64_t d = 0; d < documents; ++d) {
                if (spec.mask[d] != 0) {
                    filter.bits_[d >> 6] |= std::uint64_t{1} << (d & 63);
                    filter.docs_.push_back(static_cast<DocId>(d));
                }
            }
            return filter;
        }
        for (const std::int64_t index : spec.indices) {
            if (index < 0 || static_cast<std::uint64_t>(index) >= documents) {
                throw std::invalid_argument("filter: document index " + std::to_string(index) +
                                            " is out of range for " + std::to_string(documents) + " documents");
            }
            filter.bits_[static_cast<std::uint64_t>(index) >> 6] |= std::uint64_t{1} << (index & 63);
        }
        for (std::size_t w = 0; w < filter.bits_.size(); ++w) {
            for (std::uint64_t bits = filter.bits_[w]; bits != 0; bits &= bits - 1) {
                filter.docs_.push_back(static_cast<DocId>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
            }
        }
        return filter;
    }

    // Every document of a collection of `documents` but `removed` (ascending,
    // distinct, each below documents).
    static DocFilter all_but(const std::vector<DocId> &removed, std::uint64_t documents) {
        DocFilter filter;
        filter.documents_ = documents;
        filter.bits_.assign(words(documents), ~std::uint64_t{0});
        if (documents % 64 != 0) {
            filter.bits_.back() = (std::uint64_t{1} << (documents % 64)) - 1;
        }
        for (const DocId d : removed) {
            filter.bits_[d >> 6] &= ~(std::uint64_t{1} << (d & 63));
        }
        filter.size_ = static_cast<std::size_t>(documents - removed.size());
        filter.listed_ = false;
        return filter;
    }

    // The number of documents of the collection it was made for.
    std::uint64_t documents() const { return documents_; }
    bool allows(DocId d) const { return (bits_[d >> 6] >> (d & 63)) & 1; }
    // A bit per document of the collection, set for those it allows.
    const std::uint64_t *bits() const { return bits_.data(); }
    // The allowed documents, ascending, when listed (a filter made by
    // all_but, of most documents, holds only its bits: each() serves every
    // filter).
    bool listed() const { return listed_; }
    const std::vector<DocId> &docs() const { return docs_; }
    // f(d) for the allowed documents, ascending, while it returns true.
    template <class F>
    void each(F f) const {
        if (listed_) {
            for (const DocId d : docs_) {
                if (!f(d)) {
                    return;
                }
            }
            return;
        }
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            for (std::uint64_t bits = bits_[w]; bits != 0; bits &= bits - 1) {
                if (!f(static_cast<DocId>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))))) {
                    return;
                }
            }
        }
    }
    std::size_t size() const { return listed_ ? docs_.size() : size_; }
    // Whether it leaves out few documents (an eighth at most): ranking then
    // goes as without it, and passes over the documents it leaves out only
    // where they would enter the ranking.
    bool wide() const { return size() * 8 >= documents_ * 7; }

private:
    static std::size_t words(std::uint64_t documents) { return static_cast<std::size_t>((documents + 63) / 64); }

    std::uint64_t documents_ = 0;
    std::vector<std::uint64_t> bits_;
    std::vector<DocId> docs_;
    bool listed_ = true;
    std::size_t size_ = 0;  // when not listed
};

}  // namespace quorvex
