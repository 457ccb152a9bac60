/*
 * Fits a model over several fields by running each one through Base's single-field tables, moving
 * the counts into per-field tables, then summing the fields' weighted shares and saturating the
 * sum once. set_model sets the order: init and take_field for each field, then set_tf, then
 * set_idf, which needs the total_df that take_field builds up. reweight repeats the weighting with
 * the statistics of a larger collection, while postings and document lengths stay those of this
 * shard. It works on the live members and puts the old ones back when anything throws.
 */
#include "models/bm25f.h"

#include <algorithm>
#include <stdexcept>

#include "core/text.h"
#include "models/weighting.h"

namespace quorvex {

namespace {

// Cuts `values` to `size` entries or pads it with `fill`.
std::vector<double> fit_to(std::vector<double> values, std::size_t size, double fill) {
    // With three fields, b = {0.75, 0.75} gains a third 0.75; with one field its second entry is
    // dropped.
    values.resize(size, fill);
    return values;
}

// Longer tables pass, because set_tf reads just the first field_n entries.
void check_fields(const char *table, std::size_t size, Count field_n) {
    if (size < field_n) {
        throw std::invalid_argument("Parameter 'field_n' (" + std::to_string(field_n) + ") exceeds the " +
                                    std::to_string(size) + " entries of " + table);
    }
}

}  // namespace

void BM25F::set_model(const std::vector<Corpus> &corpus, double k, std::vector<double> b, std::vector<double> w) {
    // Every field must describe the same documents; the weighting would otherwise
    // read past the end of a shorter field.
    for (std::size_t f = 1; f < corpus.size(); ++f) {
        if (corpus[f].size() != corpus[0].size()) {
            throw std::invalid_argument("Field " + std::to_string(f) + " holds " + std::to_string(corpus[f].size()) +
                                        " documents, field 0 holds " + std::to_string(corpus[0].size()));
        }
    }
    const std::size_t field_n = corpus.size();
    // A full refit, on a fresh object: nothing of an earlier corpus survives.
    fit_aside(*this, [&](BM25F &fresh) {
        store_parameters(fresh, parameters(), k, fit_to(std::move(b), field_n, 0.75),
                         fit_to(std::move(w), field_n, 1.0));
        // Base's statistics serve as scratch space, one field at a time.
        for (const Corpus &field : corpus) {
            fresh.init(field);
            fresh.take_field();
        }
        // b and w are read back from fresh: the arguments were moved from above, and the stored
        // copies have one entry per field.
        fresh.set_tf(field_n, k, fresh.b, fresh.w);
        fresh.set_idf();
    });
}

void BM25F::take_field() {
    field_dl.push_back(dl.to_vector());
    field_avgdl.push_back(avgdl);
    // This must precede the move of df below. It adds one per field, not per document: a term with
    // an entry in two fields ends at 2.0, whatever its document counts.
    df.for_each([&](TermId id, double) { total_df[id] += 1.0; });
    field_df.push_back(std::move(df));
    field_freq.push_back(std::move(freq));
    // Moved-from tables have no dependable contents, so all are emptied explicitly before the next
    // field. doc_n stays, since set_tf needs it.
    dl.clear();
    df.clear();
    freq = FreqTable();
    avgdl = 0.0;
}

// Adds the fields' shares to whatever tf already holds, then saturates the result. A caller
// wanting weights from these fields alone starts with an empty tf, as reweight does.
void BM25F::set_tf(Count field_n, double k, std::vector<double> b, std::vector<double> w) {
    // All sizes are checked before any weight is computed, because the loops below index by field
    // and document without checks of their own.
    check_fields("b", b.size(), field_n);
    check_fields("w", w.size(), field_n);
    check_fields("field_dl", field_dl.size(), field_n);
    check_fields("field_avgdl", field_avgdl.size(), field_n);
    check_fields("field_df", field_df.size(), field_n);
    check_fields("field_freq", field_freq.size(), field_n);
    for (Count f = 0; f < field_n; ++f) {
        check_covers("field_dl[" + std::to_string(f) + "]", field_dl[f].size(), doc_n);
        check_covers("field_freq[" + std::to_string(f) + "]", field_freq[f].documents(), doc_n);
        field_freq[f].check();
    }
    tf.for_each([&](TermId id, const Column &column) {
        check_covers("tf['" + printable_term(vocab.term(id)) + "']", column.size(), doc_n);
    });

    // Built aside (columns are shared until changed) and moved in at the end.
    WeightTable next = tf;
    for (Count f = 0; f < field_n; ++f) {
        // The share of field f: w[f]·c / ((d·b[f]) / field_avgdl[f] + (1 − b[f])),
        // c the term's frequency in the field.
        const double wf = w[f];
        const double bf = b[f];
        const double avgdl_f = field_avgdl[f];
        // With w[f] = 3, b[f] = 0.75, an average of 10 and a length of 20, x goes 15, 1.5, 1.75,
        // so one occurrence gives 3 / 1.75 ≈ 1.71.
        auto share = [=](double c, double d) {
            double x = d * bf;
            x = x / avgdl_f;
            x = x + (1.0 - bf);
            return (wf * c) / x;
        };
        // Documents of equal length share a class, so the shares for frequencies 0 and 1 are
        // computed once per distinct length.
        const LengthClasses classes = length_classes(field_dl[f].data(), doc_n);
        std::vector<double> lacking_values;
        std::vector<double> holding;
        for (Count length : classes.lengths) {
            // The share of an absent term is computed, not assumed to be 0: with b[f] = 1, an
            // empty field and a positive average, x is 0 and the share is 0/0, NaN.
            lacking_values.push_back(share(0.0, static_cast<double>(length)));
            holding.push_back(share(1.0, static_cast<double>(length)));
        }
        const Background lacking = background(classes, lacking_values);
        const FreqTable &postings = field_freq[f];
        Holders holders(counts);
        // field_df picks the terms to visit, field_freq supplies their frequencies; a term without
        // an entry in field_df[f] gets no share from field f.
        for (TermId term : field_df[f].keys()) {
            holders.load(postings, term, doc_n);
            Column shares = uniform_column(holders, doc_n, lacking, share, holding, field_dl[f].data(),
                                           classes.of_doc);
            if (Column *existing = next.find_mutable(term)) {
                *existing = Column::combine(*existing, shares, doc_n,
                                            [](double sum, double field_share) { return field_share + sum; });
            } else {
                next[term] = std::move(shares);
            }
        }
    }
    // Every vector is saturated, not only the terms visited above.
    next.update_each([&](TermId, Column &column) {
        // Saturating after the sum is what keeps fields from counting separately: with k = 1.5,
        // two shares of 1 give 2.5·2 / 3.5 ≈ 1.43, whereas saturating each first would give 1 + 1
        // = 2.
        column.transform(doc_n, [k](double v) { return ((k + 1.0) * v) / (k + v); });
    });
    tf = std::move(next);
}

// With 10 documents and a term in 2 fields this is ln(11) − ln(2.5) ≈ 1.48.
void BM25F::set_idf() { fill_idf(idf, total_df, doc_n); }

std::vector<std::vector<FieldDocument>> BM25F::get_topk_docs(const Corpus &queries,
                                                             const std::vector<FieldDocument> &docs, Count n) {
    return select_docs(get_topk(queries, n), docs);
}

// The parameters are read first, in write order; the read positions of the
// other rows are their last number.
KeyTable BM25F::key_table() {
    KeyTable rows = parameter_rows(*this, parameters());
    rows.insert(rows.end(), {
        {"doc_n", &doc_n, 5},
        {"field_dl", &field_dl, 3},
        {"field_avgdl", &field_avgdl, 4},
        {"field_freq", &field_freq, 6},
        {"field_df", &field_df, 8},
        {"total_df", &total_df, 7},
        {"tf", &tf, 9},
        {"idf", &idf, 10},
    });
    return rows;
}


CorpusStatistics BM25F::corpus_statistics() const {
    CorpusStatistics statistics;
    statistics.documents = doc_n;
    for (std::size_t f = 0; f < field_freq.size(); ++f) {
        // A field without a length table is checked as size 0, so the lookup itself stays in
        // range; if doc_n is 0 too, the length loop below reads nothing.
        check_covers("field_dl[" + std::to_string(f) + "]", f < field_dl.size() ? field_dl[f].size() : 0, doc_n);
        check_covers("field_freq[" + std::to_string(f) + "]", field_freq[f].documents(), doc_n);
        field_freq[f].check();
        FieldStatistics field;
        for (Count i = 0; i < doc_n; ++i) {
            // The total is kept rather than the average, because reweight divides it by the
            // document count of the whole collection.
            field.length += field_dl[f][i];
        }
        field_freq[f].for_each_term([&](TermId id, std::size_t t) {
            // Only postings before doc_n count, and a term with none is left out. Terms travel as
            // text, since ids belong to this vocabulary.
            const std::uint64_t held = field_freq[f].size_before(t, doc_n);
            if (held > 0) {
                field.df.emplace_back(std::string(vocab.term(id)), held);
            }
        });
        statistics.fields.push_back(std::move(field));
    }
    return statistics;
}

void BM25F::reweight(const CorpusStatistics &collection) {
    check_statistics(collection, field_freq.size());
    const std::size_t field_n = field_freq.size();
    // Weighing can add terms to the vocabulary; this size lets the handler cut them off again.
    const std::size_t known = vocab.size();
    // As reweight_single: the shard's own terms first, every term of the
    // collection only when absent terms weigh something.
    std::vector<TermValues> old_field_df = field_df;
    std::vector<double> old_field_avgdl = field_avgdl;
    TermValues old_total_df = total_df;
    TermValues old_idf = idf;
    WeightTable old_tf = tf;
    auto weigh = [&](bool own_terms_only) {
        // These locals hide Base's df and avgdl, which stay untouched here.
        std::vector<TermValues> df;
        std::vector<double> avgdl;
        TermValues fields_holding;
        for (const FieldStatistics &field : collection.fields) {
            df.push_back(collection_df(vocab, field, own_terms_only));
            df.back().for_each([&](TermId id, double) { fields_holding[id] += 1.0; });
            avgdl.push_back(static_cast<double>(field.length) / static_cast<double>(collection.documents));
        }
        TermValues collection_idf;
        // The idf takes the collection's document count, not this shard's doc_n, so that it agrees
        // between shards.
        fill_idf(collection_idf, fields_holding, collection.documents);
        field_df = std::move(df);
        field_avgdl = std::move(avgdl);
        total_df = std::move(fields_holding);
        idf = std::move(collection_idf);
        tf = WeightTable();  // set_tf adds into tf: it starts from none
        set_tf(field_n, k, b, w);
    };
    try {
        weigh(true);
        // Zero for absent terms: every column sparse around a zero, listing
        // just the documents that hold its term in some field.
        bool zero = true;
        std::vector<DocId> holding;
        tf.for_each([&](TermId id, const Column &column) {
            if (!zero) {
                return;
            }
            holding.clear();
            for (std::size_t f = 0; f < field_n; ++f) {
                const Holders held(field_freq[f], id, doc_n, false);
                holding.insert(holding.end(), held.docs(), held.docs() + held.size());
            }
            // A document can hold the term in several fields: holders {1, 4} and {4, 7} merge to
            // {1, 4, 7}, so the column must list 3 positions to pass the test below.
            std::sort(holding.begin(), holding.end());
            holding.erase(std::unique(holding.begin(), holding.end()), holding.end());
            zero = !column.is_dense() && column.fill() == 0.0 && column.positions().size() == holding.size();
        });
        if (!zero) {
            // Starts over from an empty tf, this time with the terms that this shard lacks.
            weigh(false);
        }
    } catch (...) {
        field_df = std::move(old_field_df);
        field_avgdl = std::move(old_field_avgdl);
        total_df = std::move(old_total_df);
        idf = std::move(old_idf);
        tf = std::move(old_tf);
        vocab.truncate(known);
        throw;
    }
}

}  // namespace quorvex
