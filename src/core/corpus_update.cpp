#include "core/corpus_update.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex {

namespace {

constexpr std::uint64_t none = UINT64_MAX;

// The documents being added, counted as Base::init counts a corpus, with
// their terms interned after the collection's own.
struct Added {
    std::size_t documents = 0;
    std::vector<FreqTable> tables;  // per field
    std::vector<std::vector<Count>> lengths;
    std::vector<Count> totals;
    // Per field and term: where the term first occurs in the field's added
    // documents (an ordinal over their tokens, document after document), or
    // none.
    std::vector<std::vector<std::uint64_t>> first_seen;
};

Added count_added(Vocabulary &vocab, const std::vector<Corpus> &fields, std::size_t field_n) {
    Added added;
    added.documents = fields.empty() ? 0 : fields[0].size();
    std::vector<std::string_view> tokens;
    std::vector<TermId> ids;
    for (std::size_t f = 0; f < field_n; ++f) {
        const Corpus *corpus = f < fields.size() ? &fields[f] : nullptr;
        FreqTableBuilder builder;
        std::vector<Count> lengths;
        std::vector<std::uint64_t> first_seen;
        Count total = 0;
        std::uint64_t ordinal = 0;
        for (std::size_t i = 0; i < added.documents; ++i) {
            corpus->read(i, tokens);
            ids.clear();
            for (std::string_view token : tokens) {
                const TermId id = vocab.intern(token);
                if (id >= first_seen.size()) {
                    first_seen.resize(std::max<std::size_t>(vocab.size(), std::size_t{id} + 1), none);
                }
                if (first_seen[id] == none) {
                    first_seen[id] = ordinal;
                }
                ++ordinal;
                ids.push_back(id);
            }
            total += ids.size();
            lengths.push_back(ids.size());
            builder.add_tokens(ids);
        }
        added.tables.push_back(std::move(builder).build());
        added.lengths.push_back(std::move(lengths));
        added.totals.push_back(total);
        added.first_seen.push_back(std::move(first_seen));
    }
    return added;
}

// The number of removed documents below d.
std::size_t removed_below(const std::vector<DocId> &removed, std::uint64_t d) {
    return static_cast<std::size_t>(std::lower_bound(removed.begin(), removed.end(), d) - removed.begin());
}

// The first document of place t that survives the removal, numbered after
// it, or none.
std::uint64_t first_surviving(const FreqTable &table, std::size_t t, const std::vector<DocId> &removed,
                              bool &first_removed) {
    const DocId first = table.first_doc(t);
    const std::size_t below = removed_below(removed, first);
    first_removed = below < removed.size() && removed[below] == first;
    if (!first_removed) {
        return first - below;
    }
    DocId docs[posting_block];
    Count counts[posting_block];
    std::size_t r = below;
    for (std::uint64_t b = table.first_block(t); b < table.end_block(t); ++b) {
        const std::size_t n = table.decode(t, b, docs, counts);
        for (std::size_t j = 0; j < n; ++j) {
            if (r < removed.size() && removed[r] < docs[j]) {
                r = static_cast<std::size_t>(std::lower_bound(removed.begin() + r + 1, removed.end(), docs[j]) -
                                             removed.begin());
            }
            if (r == removed.size() || removed[r] != docs[j]) {
                return docs[j] - r;
            }
        }
    }
    return none;
}

// Appends the postings of place t of `old` without the removed documents,
// the others numbered down past them. Blocks that hold no removed document
// between their neighbours' keep their bytes when they begin where a block
// of the new list begins; `more_follow`: postings come after these.
void emit_old(PostingsEncoder &encoder, const FreqTable &old, std::size_t t, const std::vector<DocId> &removed,
              bool more_follow) {
    DocId docs[posting_block];
    Count counts[posting_block];
    std::uint64_t from = 0;  // the first document the block may hold
    const std::uint64_t end = old.end_block(t);
    for (std::uint64_t b = old.first_block(t); b < end; ++b) {
        const DocId last = old.block_last(b);
        const std::size_t lo = removed_below(removed, from);
        const std::size_t hi = removed_below(removed, std::uint64_t{last} + 1);
        const std::size_t n = old.block_size(t, b);
        if (lo == hi && encoder.aligned() && (n == posting_block || (b + 1 == end && !more_follow))) {
            // Its gaps start from the previous block's last document, which
            // moves down as far as its own: the same bytes.
            std::size_t size = 0;
            const std::uint8_t *bytes = old.block_bytes(t, b, size);
            encoder.copy_block(bytes, size, static_cast<DocId>(last - lo), n);
        } else {
            old.decode(t, b, docs, counts);
            std::size_t r = lo;
            for (std::size_t j = 0; j < n; ++j) {
                // A block of few postings can span many removed documents:
                // searched, not walked.
                if (r < hi && removed[r] < docs[j]) {
                    r = static_cast<std::size_t>(
                        std::lower_bound(removed.begin() + r + 1, removed.begin() + hi, docs[j]) - removed.begin());
                }
                if (r < hi && removed[r] == docs[j]) {
                    continue;
                }
                encoder.push(static_cast<DocId>(docs[j] - r), counts[j]);
            }
        }
        from = std::uint64_t{last} + 1;
    }
}

void emit_added(PostingsEncoder &encoder, const FreqTable &added, std::size_t a, std::uint64_t base) {
    DocId docs[posting_block];
    Count counts[posting_block];
    for (std::uint64_t b = added.first_block(a); b < added.end_block(a); ++b) {
        const std::size_t n = added.decode(a, b, docs, counts);
        for (std::size_t j = 0; j < n; ++j) {
            encoder.push(static_cast<DocId>(base + docs[j]), counts[j]);
        }
    }
}

UpdatedCounts rebuild(const CurrentCounts &current, const std::vector<DocId> &removed, Vocabulary vocab,
                      const Added &added) {
    const std::size_t field_n = current.tables.size();
    const std::size_t terms = vocab.size();
    const std::uint64_t kept = current.documents - removed.size();
    const std::uint64_t documents = kept + added.documents;
    if (documents >= UINT32_MAX) {
        throw std::length_error("Too many documents");
    }

    // Each term's first occurrence in the new collection, as a key that sorts
    // the fit's way: its first field, then within it the documents that were
    // there before (by the first one holding it) ahead of the added ones (by
    // the first token), then the old id, which is the order of the terms that
    // first occur in one old document.
    struct Key {
        std::uint64_t field = none;  // field·2, plus 1 for a term first met in the added documents
        std::uint64_t at = none;
        bool operator<(const Key &other) const {
            return field != other.field ? field < other.field : at < other.at;
        }
        bool operator==(const Key &other) const { return field == other.field && at == other.at; }
    };
    std::vector<Key> keys(terms);
    // Whether the term's first occurrence moved into another old document (or
    // field), where its place among that document's first terms is unknown.
    std::vector<std::uint8_t> moved(terms, 0);
    std::vector<std::uint64_t> old_field(terms, none);
    for (std::size_t f = 0; f < field_n; ++f) {
        const FreqTable &table = *current.tables[f];
        for (std::size_t t = 0; t < table.terms(); ++t) {
            const TermId id = table.term(t);
            bool first_removed = false;
            const std::uint64_t first = first_surviving(table, t, removed, first_removed);
            const bool first_field = old_field[id] == none;
            if (first_field) {
                old_field[id] = f;
            }
            if (first != none && keys[id].field == none) {
                keys[id] = {2 * f, first};
                moved[id] = !first_field || first_removed;
            }
        }
    }
    for (std::size_t f = 0; f < added.tables.size(); ++f) {
        const std::vector<std::uint64_t> &seen = added.first_seen[f];
        for (TermId id = 0; id < seen.size(); ++id) {
            if (seen[id] != none && !(keys[id] < Key{2 * f + 1, seen[id]})) {
                keys[id] = {2 * f + 1, seen[id]};
                moved[id] = 0;
            }
        }
    }

    // The terms that kept their first occurrence keep their order (that of
    // the old ids); the others (a first occurrence moved, or met in the added
    // documents) are sorted and merged in.
    auto before = [&](TermId a, TermId b) { return keys[a] < keys[b] || (keys[a] == keys[b] && a < b); };
    std::vector<TermId> staying;
    std::vector<TermId> placed;
    staying.reserve(terms);
    for (TermId id = 0; id < terms; ++id) {
        if (keys[id].field == none) {
            continue;
        }
        (moved[id] != 0 || keys[id].field % 2 == 1 ? placed : staying).push_back(id);
    }
    if (!std::is_sorted(staying.begin(), staying.end(), before)) {
        std::sort(staying.begin(), staying.end(), before);  // an order that was no fit's
    }
    std::sort(placed.begin(), placed.end(), before);
    std::vector<TermId> order(staying.size() + placed.size());
    std::merge(staying.begin(), staying.end(), placed.begin(), placed.end(), order.begin(), before);
    staying = {};
    UpdatedCounts result;
    // A moved term shares its key with others: their order is a guess.
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        bool any_moved = moved[order[i]] != 0;
        for (; j < order.size() && keys[order[j]] == keys[order[i]]; ++j) {
            any_moved = any_moved || moved[order[j]] != 0;
        }
        if (j - i > 1 && any_moved) {
            result.order_known = false;
        }
        i = j;
    }

    // The vocabulary in the new order: the same one when every term stays
    // where it is.
    bool same = order.size() == terms;
    for (std::size_t i = 0; same && i < order.size(); ++i) {
        same = order[i] == i;
    }
    if (same) {
        result.vocab = std::move(vocab);
    } else {
        result.vocab = Vocabulary::select(vocab, order);
    }

    for (std::size_t f = 0; f < field_n; ++f) {
        const FreqTable &old = *current.tables[f];
        const FreqTable *add = f < added.tables.size() ? &added.tables[f] : nullptr;
        PostingsEncoder encoder(documents);
        encoder.reserve_data(old.data().size() + (add != nullptr ? add->data().size() : 0));
        for (std::size_t i = 0; i < order.size(); ++i) {
            const TermId id = order[i];
            const std::size_t t = old.place(id);
            const std::size_t a = add != nullptr ? add->place(id) : 0;
            const bool has_old = t < old.terms();
            const bool has_added = add != nullptr && a < add->terms();
            if (has_old) {
                emit_old(encoder, old, t, removed, has_added);
            }
            if (has_added) {
                emit_added(encoder, *add, a, kept);
            }
            if (has_old || has_added) {
                encoder.end_term(static_cast<TermId>(i));
            }
        }
        FieldCounts field;
        field.table = encoder.finish();
        const CurrentCounts::Lengths &lengths = current.lengths[f];
        field.lengths.reserve(documents);
        std::size_t r = 0;
        for (std::uint64_t d = 0; d < current.documents; ++d) {
            if (r < removed.size() && removed[r] == d) {
                ++r;
                continue;
            }
            field.lengths.push_back(lengths[d]);
            field.total += lengths[d];
        }
        if (f < added.lengths.size()) {
            field.lengths.insert(field.lengths.end(), added.lengths[f].begin(), added.lengths[f].end());
            field.total += added.totals[f];
        }
        result.fields.push_back(std::move(field));
    }
    return result;
}

}  // namespace

void check_current(const CurrentCounts &current) {
    if (current.tables.size() != current.lengths.size()) {
        throw std::logic_error("Every field needs its postings and its lengths");
    }
    for (std::size_t f = 0; f < current.tables.size(); ++f) {
        const FreqTable &table = *current.tables[f];
        const std::string field = current.tables.size() > 1 ? " of field " + std::to_string(f) : "";
        if (table.documents() != current.documents || current.lengths[f].size != current.documents) {
            throw std::invalid_argument("The counts" + field + " describe " + std::to_string(table.documents()) +
                                        " documents and the lengths " +
                                        std::to_string(current.lengths[f].size) + ", not the model's " +
                                        std::to_string(current.documents) +
                                        ": documents can be added or removed only where the counts are the "
                                        "collection's");
        }
        table.check();
        if (table.terms() > 0 && table.term(table.terms() - 1) >= current.vocab->size()) {
            throw std::invalid_argument("The counts" + field + " name a term the vocabulary lacks");
        }
    }
}

UpdatedCounts add_counts(const CurrentCounts &current, const std::vector<Corpus> &added) {
    check_current(current);
    for (std::size_t f = 1; f < added.size(); ++f) {
        if (added[f].size() != added[0].size()) {
            throw std::invalid_argument("Every field must hold the same documents");
        }
    }
    Vocabulary vocab = *current.vocab;
    const Added counted = count_added(vocab, added, current.tables.size());
    return rebuild(current, {}, std::move(vocab), counted);
}

UpdatedCounts remove_counts(const CurrentCounts &current, const std::vector<DocId> &removed) {
    check_current(current);
    for (std::size_t i = 0; i < removed.size(); ++i) {
        if (removed[i] >= current.documents || (i > 0 && removed[i] <= removed[i - 1])) {
            throw std::logic_error("The removed documents must be distinct, ascending and held");
        }
    }
    return rebuild(current, removed, *current.vocab, Added{});
}

}  // namespace quorvex
