#include "core/query/cursor.h"

#include <algorithm>
#include <cmath>

namespace quorvex {

void ListCursor::reset(const Column &column, const double *chunk_max, std::uint64_t limit) {
    column_ = &column;
    chunk_max_ = chunk_max;
    limit_ = limit;
    block_ = 0;
    i_ = 0;
    n_ = 0;
    decoded_ = UINT64_MAX;
    if (column.is_derived()) {
        derived_ = &column.weights();
        place_ = column.place();
        if (!column.has_postings()) {
            size_ = 0;
            blocks_ = 0;
            return;
        }
        const FreqTable &postings = derived_->postings;
        first_block_ = postings.first_block(place_);
        size_ = postings.size_before(place_, limit);
    } else {
        derived_ = nullptr;
        const Array<DocId> &positions = column.positions();
        // Positions past the limit only where a longer vector was written.
        size_ = positions.empty() || positions.back() < limit
                    ? positions.size()
                    : static_cast<std::uint64_t>(
                          std::lower_bound(positions.begin(), positions.end(), limit) - positions.begin());
    }
    blocks_ = (size_ + posting_block - 1) / posting_block;
}

DocId ListCursor::last_of(std::uint64_t b) const {
    const std::uint64_t end = std::min<std::uint64_t>((b + 1) * posting_block, size_);
    if (derived_ == nullptr) {
        return column_->positions()[end - 1];
    }
    if (end < (b + 1) * posting_block && b + 1 == blocks_) {
        // The last block cut at the limit: its stored last document may lie
        // beyond, and no listed one does.
        const DocId stored = derived_->postings.block_last(first_block_ + b);
        return static_cast<DocId>(std::min<std::uint64_t>(stored, limit_ - 1));
    }
    return derived_->postings.block_last(first_block_ + b);
}

double ListCursor::bound_of(std::uint64_t b) const {
    if (derived_ != nullptr) {
        return derived_->block_max[first_block_ + b];
    }
    return chunk_max_ != nullptr ? chunk_max_[b] : NAN;
}

void ListCursor::load(std::uint64_t b) {
    const std::uint64_t first = b * posting_block;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(posting_block, size_ - first));
    if (derived_ == nullptr) {
        docs_ = column_->positions().data() + first;
        weights_ = column_->values().data() + first;
    } else {
        const std::size_t decoded =
            derived_->postings.decode(place_, first_block_ + b, doc_buffer_, count_buffer_);
        derived_->weigh(doc_buffer_, count_buffer_, std::min(n, decoded), weight_buffer_);
        docs_ = doc_buffer_;
        weights_ = weight_buffer_;
    }
    n_ = n;
    decoded_ = b;
}

}  // namespace quorvex
