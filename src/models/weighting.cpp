/*
 * Groups documents by length, so that a weight depending only on length is computed once per class
 * and then stored as one common value plus exceptions. Other functions walk block-encoded
 * postings: they load one term's documents, cut a table to its first documents, or collect the
 * large counts that occur in each class. The rest map a collection's term frequencies to the
 * vocabulary's ids, and test conditions on weight tables and statistics.
 */
#include "models/weighting.h"

#include <stdexcept>
#include <string>

#include "models/model.h"

#include <algorithm>
#include <unordered_map>

namespace quorvex {

namespace {

// Classes are numbered in order of first appearance. Lengths 5, 3, 5 give lengths {5, 3}, of_doc
// {0, 1, 0} and documents {2, 1}. dl must hold at least doc_n entries.
template <class Length>
LengthClasses classes_of(const Length *dl, Count doc_n) {
    LengthClasses classes;
    classes.of_doc.resize(doc_n);
    std::unordered_map<Count, std::uint32_t> index;
    for (Count i = 0; i < doc_n; ++i) {
        // The size is taken before the push below, so a new class's number is its index in lengths
        // and documents; for a length already seen, emplace changes nothing and returns the
        // earlier number.
        auto [it, added] = index.emplace(dl[i], static_cast<std::uint32_t>(classes.lengths.size()));
        if (added) {
            classes.lengths.push_back(dl[i]);
            classes.documents.push_back(0);
        }
        classes.of_doc[i] = it->second;
        ++classes.documents[it->second];
    }
    return classes;
}

}  // namespace

LengthClasses length_classes(const Count *dl, Count doc_n) { return classes_of(dl, doc_n); }

LengthClasses length_classes(const DocLengths &dl, Count doc_n) {
    return dl.visit([doc_n](const auto *lengths) { return classes_of(lengths, doc_n); });
}

// Expects one value per class. With of_doc {0, 1, 0} and values {0.5, 0.2}, the fill is 0.5 and
// the only exception is document 1 with 0.2. Exceptions come out in ascending document order.
Background background(const LengthClasses &classes, const std::vector<double> &class_values) {
    Background result;
    if (class_values.empty()) {
        return result;
    }
    // Documents per distinct value (by bits: NaN payloads and signed zeros apart).
    std::unordered_map<std::uint64_t, std::uint64_t> documents;
    for (std::size_t c = 0; c < class_values.size(); ++c) {
        documents[bit_pattern(class_values[c])] += classes.documents[c];
    }
    // One bit pattern means no exceptions, so the scan over the documents is skipped.
    if (documents.size() == 1) {
        result.fill = class_values[0];
        return result;
    }
    auto most = std::max_element(documents.begin(), documents.end(),
                                 [](const auto &a, const auto &b) { return a.second < b.second; });
    const std::uint64_t fill_bits = most->first;
    std::memcpy(&result.fill, &fill_bits, sizeof result.fill);
    for (std::size_t i = 0; i < classes.of_doc.size(); ++i) {
        const double v = class_values[classes.of_doc[i]];
        // Compared as bits because NaN differs from itself: with !=, a NaN fill would list every
        // document as an exception.
        if (bit_pattern(v) != fill_bits) {
            result.docs.push_back(static_cast<DocId>(i));
            result.values.push_back(v);
        }
    }
    return result;
}

// With own_terms_only, a term unknown to the vocabulary is dropped; otherwise it is interned, so
// the vocabulary may grow. Different entries that reach the same id are summed.
TermValues collection_df(Vocabulary &vocab, const FieldStatistics &field, bool own_terms_only) {
    TermValues df;
    for (const auto &[term, count] : field.df) {
        const TermId id = own_terms_only ? vocab.find(term) : vocab.intern(term);
        if (id != Vocabulary::none) {
            df[id] += static_cast<double>(count);
        }
    }
    return df;
}

// True for a table without columns. A fill of −0.0 passes, a NaN fill does not.
bool zero_for_absent_terms(const WeightTable &tf, const FreqTable &postings, Count doc_n) {
    bool zero = true;
    tf.for_each([&](TermId id, const Column &column) {
        // Returning here only skips the work for the remaining columns; the first failure already
        // decides the result.
        if (!zero) {
            return;
        }
        // Sparse, its common value a zero, and listing nothing but postings.
        zero = !column.is_dense() && column.fill() == 0.0 &&
               (column.is_derived() ? column.weights().background_docs.empty()
                                    : column.positions().size() == postings.df_before(id, doc_n));
    });
    return zero;
}

// Replaces whatever an earlier term left, so one object can serve many terms. A term without
// postings leaves it empty.
void Holders::load(const FreqTable &freq, TermId term, Count doc_n) {
    docs_.clear();
    count_of_.clear();
    const std::size_t t = freq.place(term);
    if (t >= freq.terms()) {
        return;
    }
    DocId docs[posting_block];
    Count counts[posting_block];
    for (std::uint64_t b = freq.first_block(t); b < freq.end_block(t); ++b) {
        const std::size_t n = freq.decode(t, b, docs, counts);
        for (std::size_t j = 0; j < n; ++j) {
            // Document ids ascend within a term, so the first one at or past doc_n ends the whole
            // load, not just this block.
            if (docs[j] >= doc_n) {
                return;
            }
            docs_.push_back(docs[j]);
            count_of_.push_back(counts[j]);
        }
    }
}

FreqTable postings_before(const FreqTable &freq, Count n) {
    if (freq.documents() <= n) {
        return freq;
    }
    // Only where tables were written by hand: the model's doc_n below freq's.
    PostingsEncoder encoder(n);
    Holders holders(true);
    freq.for_each_term([&](TermId id, std::size_t) {
        holders.load(freq, id, n);
        // A term whose documents all lie at or past n gets no entry in the new table.
        if (holders.size() > 0) {
            std::vector<Count> counts(holders.size());
            for (std::size_t h = 0; h < holders.size(); ++h) {
                counts[h] = holders.count(h);
            }
            encoder.add_term(id, holders.docs(), counts.data(), holders.size());
        }
    });
    return encoder.finish();
}

// class_of_doc is indexed unchecked, so it needs an entry for every document in the postings.
std::vector<std::pair<std::uint32_t, Count>> large_count_pairs(const FreqTable &postings,
                                                               const std::vector<std::uint32_t> &class_of_doc) {
    return large_count_pairs(postings, [&class_of_doc](DocId d) { return class_of_doc[d]; });
}

// Returns the distinct (class, count) pairs with a count of at least 16, sorted by class and then
// count. A document for which class_of gives UINT32_MAX is left out.
std::vector<std::pair<std::uint32_t, Count>> large_count_pairs(const FreqTable &postings,
                                                               const std::function<std::uint32_t(DocId)> &class_of) {
    std::vector<std::pair<std::uint32_t, Count>> pairs;
    DocId docs[posting_block];
    Count counts[posting_block];
    for (std::size_t t = 0; t < postings.terms(); ++t) {
        for (std::uint64_t b = postings.first_block(t); b < postings.end_block(t); ++b) {
            // Counts are stored minus one: below 4 bits wide, none reaches 16.
            static_assert(DerivedWeights::dense_counts == 16);
            std::size_t n = 0;
            unsigned count_width = 0;
            postings.block_counts(t, b, n, count_width);
            // The width alone rules out a block before it is decoded: 3 bits store at most 7, a
            // count of 8, while 16 is stored as 15 and needs 4 bits. A 4-bit block may still hold
            // only smaller counts, hence the test on each one below.
            if (count_width < 4) {
                continue;
            }
            n = postings.decode(t, b, docs, counts);
            for (std::size_t j = 0; j < n; ++j) {
                if (counts[j] >= DerivedWeights::dense_counts) {
                    const std::uint32_t cls = class_of(docs[j]);
                    if (cls != UINT32_MAX) {
                        pairs.emplace_back(cls, counts[j]);
                    }
                }
            }
        }
    }
    std::sort(pairs.begin(), pairs.end());
    // unique drops only adjacent duplicates, so it relies on the sort before it.
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

// Compares only the number of fields, not what they contain.
void check_statistics(const CorpusStatistics &collection, std::size_t fields) {
    if (collection.fields.size() != fields) {
        throw std::invalid_argument("The statistics hold " + std::to_string(collection.fields.size()) +
                                    " fields, the model " + std::to_string(fields));
    }
}

}  // namespace quorvex
