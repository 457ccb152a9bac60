#include "core/freq_table.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace quorvex {

void CountArray::finish() {
    if (!large_.empty()) {
        std::vector<Escape> &large = large_.edit();
        std::sort(large.begin(), large.end(), [](const Escape &a, const Escape &b) { return a.at < b.at; });
    }
}

Count CountArray::large(std::size_t i) const {
    const Escape *first = large_.begin();
    const Escape *last = large_.end();
    const Escape *it = std::lower_bound(first, last, i, [](const Escape &e, std::size_t at) { return e.at < at; });
    return it != last && it->at == i ? it->count : 0;
}

bool CountArray::has_large(std::size_t i) const {
    const Escape *first = large_.begin();
    const Escape *last = large_.end();
    const Escape *it = std::lower_bound(first, last, i, [](const Escape &e, std::size_t at) { return e.at < at; });
    return it != last && it->at == i;
}

namespace {

[[noreturn]] void damaged(const std::string &what) { throw std::invalid_argument("Damaged postings: " + what); }

}  // namespace

void FreqTable::check_term(std::size_t t) const {
    if (t + 1 >= offsets_.size() || offsets_.size() != terms_.size() + 1) {
        damaged("the offsets do not cover the terms");
    }
    const std::uint64_t first = offsets_[t];
    const std::uint64_t last = offsets_[t + 1];
    if (first > last || last > docs_.size() || docs_.size() != counts_.size()) {
        damaged("term " + std::to_string(terms_[t]) + " has postings out of range");
    }
    const std::size_t n = static_cast<std::size_t>(last - first);
    const DocId *docs = docs_.part(first, n);
    const std::uint8_t *small = counts_.small().part(first, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (docs[i] >= documents_ || (i > 0 && docs[i] <= docs[i - 1])) {
            damaged("term " + std::to_string(terms_[t]) + " lists documents out of order or past " +
                    std::to_string(documents_));
        }
        if (small[i] == CountArray::escape && !counts_.has_large(first + i)) {
            damaged("term " + std::to_string(terms_[t]) + " has a count missing from the escaped counts");
        }
    }
}

void FreqTable::check() const {
    if (checked_.get()) {
        return;
    }
    if (offsets_.size() != terms_.size() + 1 || (!offsets_.empty() && offsets_[0] != 0) ||
        (!offsets_.empty() && offsets_.back() != docs_.size())) {
        damaged("the offsets do not cover the postings");
    }
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        if (t > 0 && terms_[t] <= terms_[t - 1]) {
            damaged("terms out of order");
        }
        check_term(t);
    }
    checked_.set(true);
}

std::size_t FreqTable::locate(TermId id) const {
    // A fitted table holds every id from 0 on, and then id is its own place.
    if (id < terms_.size() && terms_[id] == id) {
        return id;
    }
    const TermId *first = terms_.begin();
    const TermId *it = std::lower_bound(first, terms_.end(), id);
    return it != terms_.end() && *it == id ? static_cast<std::size_t>(it - first) : terms_.size();
}

std::size_t FreqTable::begin(TermId id) const {
    const std::size_t t = locate(id);
    return t < terms_.size() ? offsets_[t] : 0;
}

std::size_t FreqTable::end(TermId id) const {
    const std::size_t t = locate(id);
    return t < terms_.size() ? offsets_[t + 1] : 0;
}

std::size_t FreqTable::end_before(TermId id, std::uint64_t n) const { return range_before(id, n).second; }

std::pair<std::size_t, std::size_t> FreqTable::range_before(TermId id, std::uint64_t n) const {
    const std::size_t t = locate(id);
    if (t >= terms_.size()) {
        return {0, 0};
    }
    const std::size_t first = offsets_[t];
    const std::size_t last = offsets_[t + 1];
    if (last == first) {
        return {first, last};
    }
    // Only the term's own postings are read.
    const DocId *docs = docs_.part(first, last - first);
    if (docs[last - first - 1] < n) {
        return {first, last};
    }
    return {first, first + static_cast<std::size_t>(std::lower_bound(docs, docs + (last - first), n) - docs)};
}

void FreqTableBuilder::add_document(const std::vector<std::pair<TermId, Count>> &terms) {
    if (documents() >= UINT32_MAX) {
        throw std::length_error("Too many documents");
    }
    for (const auto &entry : terms) {
        terms_.push_back(entry.first);
        if (entry.second < CountArray::escape) {
            small_.push_back(static_cast<std::uint8_t>(entry.second));
        } else {
            large_.push_back({small_.size(), entry.second});
            small_.push_back(CountArray::escape);
        }
    }
    starts_.push_back(terms_.size());
}

void FreqTableBuilder::append(const FreqTableBuilder &next) {
    if (documents() + next.documents() >= UINT32_MAX) {
        throw std::length_error("Too many documents");
    }
    const std::uint64_t postings = terms_.size();
    terms_.reserve(postings + next.terms_.size());
    small_.reserve(postings + next.small_.size());
    starts_.reserve(starts_.size() + next.documents());
    terms_.insert(terms_.end(), next.terms_.begin(), next.terms_.end());
    small_.insert(small_.end(), next.small_.begin(), next.small_.end());
    for (const CountArray::Escape &e : next.large_) {
        large_.push_back({e.at + postings, e.count});
    }
    for (std::size_t d = 1; d < next.starts_.size(); ++d) {
        starts_.push_back(next.starts_[d] + postings);
    }
}

FreqTable FreqTableBuilder::build() const {
    FreqTable table;
    table.documents_ = documents();
    // The distinct terms, ascending: counted over the ids when they are dense
    // enough, sorted otherwise (a table of a few terms with large ids).
    std::vector<TermId> distinct;
    const TermId span = terms_.empty() ? 0 : *std::max_element(terms_.begin(), terms_.end()) + 1;
    std::vector<std::uint64_t> per_id;
    if (span <= 2 * terms_.size() + 1024) {
        per_id.assign(span, 0);
        for (TermId id : terms_) {
            ++per_id[id];
        }
        for (TermId id = 0; id < span; ++id) {
            if (per_id[id] > 0) {
                distinct.push_back(id);
            }
        }
    } else {
        distinct = terms_;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    }
    auto place = [&](TermId id) {
        return per_id.empty() ? static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), id) -
                                                         distinct.begin())
                              : static_cast<std::size_t>(per_id[id]);
    };
    // Counting sort by term: postings come out in ascending document order.
    std::vector<std::uint64_t> offsets(distinct.size() + 1, 0);
    if (!per_id.empty()) {
        // per_id becomes each id's place in `distinct`.
        std::size_t t = 0;
        for (TermId id = 0; id < span; ++id) {
            if (per_id[id] > 0) {
                offsets[t + 1] = per_id[id];
                per_id[id] = t++;
            }
        }
    } else {
        for (TermId id : terms_) {
            ++offsets[place(id) + 1];
        }
    }
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    std::vector<std::uint64_t> next(offsets.begin(), offsets.end() - 1);
    std::vector<DocId> docs(terms_.size());
    std::vector<std::uint8_t> small(terms_.size());
    // The escaped counts follow their postings; a pass over them in the
    // builder's order finds each one's place again.
    std::vector<CountArray::Escape> large;
    large.reserve(large_.size());
    std::size_t escaped = 0;
    for (std::uint64_t doc = 0; doc + 1 < starts_.size(); ++doc) {
        for (std::uint64_t i = starts_[doc]; i < starts_[doc + 1]; ++i) {
            const std::uint64_t slot = next[place(terms_[i])]++;
            docs[slot] = static_cast<DocId>(doc);
            small[slot] = small_[i];
            if (small_[i] == CountArray::escape) {
                large.push_back({slot, large_[escaped++].count});
            }
        }
    }
    std::sort(large.begin(), large.end(),
              [](const CountArray::Escape &a, const CountArray::Escape &b) { return a.at < b.at; });
    table.counts_ = CountArray(std::move(small), std::move(large));
    table.terms_ = Array<TermId>(std::move(distinct));
    table.offsets_ = Array<std::uint64_t>(std::move(offsets));
    table.docs_ = Array<DocId>(std::move(docs));
    return table;
}

}  // namespace quorvex
