#include "models/updates.h"

#include <stdexcept>
#include <string>

namespace quorvex {

CurrentCounts current_counts(const Base &model) {
    CurrentCounts current;
    current.vocab = &model.vocab;
    current.documents = model.doc_n;
    current.tables.push_back(&model.freq);
    current.lengths.push_back({nullptr, &model.dl, model.dl.size()});
    return current;
}

CurrentCounts current_counts(const BM25F &model) {
    const std::size_t fields = model.field_freq.size();
    if (model.field_dl.size() != fields || model.b.size() < fields || model.w.size() < fields) {
        throw std::invalid_argument("The model holds " + std::to_string(fields) + " fields of counts, " +
                                    std::to_string(model.field_dl.size()) + " of lengths, " +
                                    std::to_string(model.b.size()) + " values of b and " +
                                    std::to_string(model.w.size()) +
                                    " of w: documents can be added or removed only where they agree");
    }
    if (fields == 0) {
        throw std::invalid_argument("A BM25F model of no fields holds no documents to add to or remove from");
    }
    CurrentCounts current;
    current.vocab = &model.vocab;
    current.documents = model.doc_n;
    for (std::size_t f = 0; f < fields; ++f) {
        current.tables.push_back(&model.field_freq[f]);
        current.lengths.push_back({model.field_dl[f].data(), nullptr, model.field_dl[f].size()});
    }
    return current;
}

}  // namespace quorvex
