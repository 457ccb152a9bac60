/*
 * Guards that compare sizes and return silently when they fit, so a caller runs them before it
 * starts indexing.
 */
#include "core/checks.h"

#include <stdexcept>

namespace quorvex {

void check_n(Count n, Count doc_n) {
    // An n equal to doc_n passes, as does 0.
    if (n > doc_n) {
        throw std::out_of_range("Parameter 'n' exceeds the document length.");
    }
}

void check_covers(const std::string &table, std::uint64_t size, Count doc_n) {
    if (size < doc_n) {
        throw std::out_of_range(table + " holds " + std::to_string(size) + " entries, fewer than doc_n (" +
                                std::to_string(doc_n) + ")");
    }
}

void check_docs(std::size_t docs_size, const std::vector<Count> &ranking) {
    for (Count index : ranking) {
        // Three documents cover indices 0 to 2, so index 3 throws; an empty ranking passes
        // whatever docs_size is.
        if (index >= docs_size) {
            throw std::out_of_range("Parameter 'docs' holds " + std::to_string(docs_size) +
                                    " documents, too few for document index " + std::to_string(index));
        }
    }
}

}  // namespace quorvex
