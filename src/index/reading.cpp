/*
 * Shared checks that refuse inconsistent counts, offsets and term ids before a reader uses them to
 * size, slice or index anything.
 */
#include "index/reading.h"

namespace quorvex::index {

std::uint64_t table_count(const IndexImage &image, const std::string &name) {
    const std::uint64_t count = one_u64(image, name + ".tables");
    // Every table has sections of its own, so the file's size bounds the count before callers loop
    // over it.
    if (count > image.file_size() / entry_size) {
        damaged("section '" + name + ".tables' claims " + std::to_string(count) + " tables");
    }
    return count;
}

void check_offsets(const Array<std::uint64_t> &offsets, std::uint64_t total, const std::string &what) {
    const std::uint64_t *o = offsets.data();
    // Emptiness is tested first, as the last index would otherwise wrap around.
    if (offsets.empty() || o[0] != 0 || o[offsets.size() - 1] != total) {
        damaged(what + " do not run from 0 to " + std::to_string(total));
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        // Equal neighbours are allowed and mean an empty slice.
        if (o[i] < o[i - 1]) {
            damaged(what + " fall at entry " + std::to_string(i));
        }
    }
}

void check_terms(const Array<TermId> &terms, std::size_t vocabulary, const std::string &what) {
    const TermId *t = terms.data();
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (t[i] >= vocabulary) {
            damaged(what + " names term " + std::to_string(t[i]) + " of a vocabulary of " +
                    std::to_string(vocabulary));
        }
        // Equality is refused too, so no term appears twice.
        if (i > 0 && t[i] <= t[i - 1]) {
            damaged(what + " lists terms out of order");
        }
    }
}

}  // namespace quorvex::index
