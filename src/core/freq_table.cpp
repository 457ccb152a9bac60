#include "core/freq_table.h"

#include <algorithm>
#include <stdexcept>

namespace quorvex {

std::size_t FreqTable::end_before(TermId id, std::uint64_t n) const {
    const std::size_t first = begin(id);
    const std::size_t last = end(id);
    if (last == first || docs_[last - 1] < n) {
        return last;
    }
    return static_cast<std::size_t>(std::lower_bound(docs_.begin() + first, docs_.begin() + last, n) -
                                    docs_.begin());
}

void FreqTableBuilder::add_document(const std::vector<std::pair<TermId, Count>> &terms) {
    if (documents() >= UINT32_MAX) {
        throw std::length_error("Too many documents");
    }
    for (const auto &entry : terms) {
        terms_.push_back(entry.first);
        counts_.push_back(entry.second);
    }
    starts_.push_back(terms_.size());
}

FreqTable FreqTableBuilder::build(std::size_t term_span) {
    FreqTable table;
    table.documents_ = documents();
    // Counting sort by term: postings come out in ascending document order.
    table.offsets_.assign(term_span + 1, 0);
    for (TermId id : terms_) {
        ++table.offsets_[id + 1];
    }
    for (std::size_t i = 0; i < term_span; ++i) {
        table.offsets_[i + 1] += table.offsets_[i];
    }
    std::vector<std::uint64_t> next(table.offsets_.begin(), table.offsets_.end() - 1);
    table.docs_.resize(terms_.size());
    table.counts_.assign(terms_.size());
    for (std::uint64_t doc = 0; doc + 1 < starts_.size(); ++doc) {
        for (std::uint64_t i = starts_[doc]; i < starts_[doc + 1]; ++i) {
            const std::uint64_t slot = next[terms_[i]]++;
            table.docs_[slot] = static_cast<DocId>(doc);
            table.counts_.set(slot, counts_[i]);
        }
    }
    return table;
}

}  // namespace quorvex
