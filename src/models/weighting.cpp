#include "models/weighting.h"

#include <stdexcept>
#include <string>

namespace quorvex {

Postings build_postings(const std::vector<TermCounts> &freq, Count doc_n) {
    Postings postings;
    for (Count i = 0; i < doc_n && i < freq.size(); ++i) {
        for (const auto &entry : freq[i]) {
            postings[entry.first].push_back(i);
        }
    }
    return postings;
}

WeightVector presence_vector(const std::vector<Count> *documents, Count doc_n) {
    WeightVector presence(doc_n, 0.0);
    if (documents != nullptr) {
        for (Count i : *documents) {
            presence[i] = 1.0;
        }
    }
    return presence;
}

void check_covers(const char *table, std::size_t size, Count doc_n) {
    if (size < doc_n) {
        throw std::out_of_range(std::string(table) + " holds " + std::to_string(size) +
                                " entries, fewer than doc_n (" + std::to_string(doc_n) + ")");
    }
}

}  // namespace quorvex
