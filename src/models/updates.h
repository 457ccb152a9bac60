// Adding documents to a fitted model and removing them, with the result of
// a fit of the resulting corpus under the model's parameters, bit for bit.
//
// core/corpus_update.h brings the counts (vocabulary, postings, lengths) to
// what counting the resulting corpus gives, at the cost of the change. The
// model then weighs them exactly as its set_model weighs a counted corpus:
// the same code from the counts on, on a fresh object that moves in at the
// end, so a failure leaves the model as it was. That weighting is per
// length class and per term, not per token: the statistics that every
// weight depends on (doc_n, avgdl) change with every document. BM25T fits
// each term's k over all of the term's documents, so its k values are
// fitted again.
//
// What is refitted is the collection the counts (freq and dl, BM25F's
// field_freq and field_dl) describe, with the parameters the object holds
// (k, b, ...: those of the last set_model, or as written since). Tables
// written by hand beside those counts (tf, idf, df...) are replaced, as a
// refit replaces them; counts that do not describe doc_n documents are
// refused.
//
// Adding documents to a model fitted here, whose tables are its own (not
// views of a file, not shared with a copy), and whose formula is the same
// for every term, changes its tables in place instead (InPlaceAdd): the
// postings grow by the added ones, the weights are weighed anew from their
// table by class and count, and only the blocks that change are weighed;
// the result is the same, but for the bounds kept beside the weights, which
// are scaled (models/derived_append.h). Memory is then needed for what is
// added, not for a second copy of the collection.
#pragma once

#include <cmath>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/corpus_update.h"
#include "core/pending_removal.h"
#include "core/postings_append.h"
#include "core/postings_remove.h"
#include "models/bm25f.h"
#include "models/bm25t.h"
#include "models/derived_append.h"
#include "models/derived_remove.h"
#include "models/model.h"
#include "models/tfidf.h"

namespace quorvex {

// The logarithms of small document frequencies that idf takes, each
// computed once per change: most terms are in few documents.
class FrequencyLogs {
public:
    static constexpr std::size_t small = 4096;
    // Room made beforehand: a change's commit cannot allocate.
    void reserve() { logs_.assign(small, NAN); }
    // f(df) for the term: f is log(df + shift), as the idf formula takes it.
    template <class F>
    double of(double df, F f) noexcept {
        if (df >= 0.0 && df < static_cast<double>(small) && df == static_cast<double>(static_cast<std::size_t>(df)) &&
            !logs_.empty()) {
            double &log = logs_[static_cast<std::size_t>(df)];
            if (std::isnan(log)) {
                log = f(df);
            }
            return log;
        }
        return f(df);
    }

private:
    std::vector<double> logs_;
};

// Documents appended to a model in place. Each step but commit() may fail
// or find the change impossible in place, and leaves the model as it was
// (but for terms interned, which the caller forgets again); commit() cannot
// fail.
class InPlaceAdd : public UniformSink {
public:
    // Whether `model` is a fit of this kind: a derived table covering every
    // term of its postings, the postings its freq, its lengths held by the
    // table's classes, df and idf those of the postings, every table its own.
    explicit InPlaceAdd(Base &model);
    bool ready() const { return ready_; }

    // Counts the documents (new terms interned into the model's vocabulary)
    // and encodes their postings aside; false when they cannot be appended
    // in place.
    bool prepare(const Corpus &documents);
    // The statistics after the change, for the model's formula.
    Count documents() const { return append_->documents(); }
    double avgdl() const { return static_cast<double>(total_) / static_cast<double>(append_->documents()); }
    // Takes the model's formula (its weighting pass hands it over) and
    // weighs.
    void take(const std::function<double(double, double)> &weight) override;
    // Whether the weights are made, and room is made in every table; false
    // when they cannot be changed in place.
    bool reserve();
    FrequencyLogs &logs() { return logs_; }
    // The change. idf_of(df) is the model's idf under the new statistics.
    template <class Idf>
    void commit(Idf idf_of) noexcept {
        commit_tables();
        model_.idf.grow_in_place(model_.vocab.size());
        model_.df.for_each_in_place([&](TermId id, double &df) { model_.idf.set_in_place(id, idf_of(df)); });
    }

private:
    void commit_tables() noexcept;

    Base &model_;
    bool ready_ = false;
    bool weighed_ = false;
    Count total_ = 0;  // the lengths' sum after the change
    std::vector<Count> lengths_;
    FreqTable added_;
    std::unique_ptr<PostingsAppend> append_;
    std::unique_ptr<DerivedAppend> weights_;
    std::unique_ptr<RankerPool> rankers_;
    FrequencyLogs logs_;
};

// Documents removed from a model in place, as InPlaceAdd adds them: the
// postings, classes, vocabulary, df and idf rewritten within their own
// memory (core/postings_remove.h), the weights tabled anew, the bounds kept
// and scaled (models/derived_remove.h).
class InPlaceRemove : public UniformSink {
public:
    // `removed`: ascending, distinct, below doc_n; kept by reference.
    InPlaceRemove(Base &model, const std::vector<DocId> &removed);
    bool ready() const { return ready_; }

    // Plans the change; false when it cannot be made in place.
    bool prepare();
    Count documents() const { return plan_->documents(); }
    double avgdl() const { return static_cast<double>(total_) / static_cast<double>(plan_->documents()); }
    bool order_known() const { return plan_->order_known(); }
    void take(const std::function<double(double, double)> &weight) override;
    bool reserve();
    FrequencyLogs &logs() { return logs_; }
    template <class Idf>
    void commit(Idf idf_of) noexcept {
        commit_tables();
        const std::size_t terms = plan_->terms();
        for (std::size_t t = 0; t < terms; ++t) {
            const auto df = static_cast<double>(model_.freq.size(t));
            model_.df.set_in_place(static_cast<TermId>(t), df);
            model_.idf.set_in_place(static_cast<TermId>(t), idf_of(df));
        }
        model_.df.keep_first_in_place(terms);
        model_.idf.keep_first_in_place(terms);
    }

private:
    void commit_tables() noexcept;

    Base &model_;
    const std::vector<DocId> &removed_;
    bool ready_ = false;
    bool weighed_ = false;
    Count total_ = 0;
    std::unique_ptr<PostingsRemove> plan_;
    std::unique_ptr<DerivedRemove> weights_;
    Vocabulary::Stash stash_;
    std::unique_ptr<RankerPool> rankers_;
    FrequencyLogs logs_;
};

// Documents removed from a fit by a mask (core/pending_removal.h): its
// tables stay as they are, and the statistics, weights and idf of the
// remaining collection are made beside them, at the cost of the removed
// documents' postings and of the per-term and per-class tables. Nothing of
// the model changes until the mask moves in.
class MaskedRemove : public UniformSink {
public:
    // Whether `model` is a fit that a mask may stand over: as for a change
    // in place, but its tables may be shared (they are only read).
    static bool possible(const Base &model);
    // `removed`: numbered as in the model's tables, ascending, distinct,
    // fewer than its documents.
    MaskedRemove(const Base &model, std::vector<DocId> removed);
    Count documents() const { return documents_; }
    double avgdl() const { return static_cast<double>(total_) / static_cast<double>(documents_); }
    void take(const std::function<double(double, double)> &weight) override;
    // Whether the weights are made (false: the bounds cannot be scaled).
    bool weighed() const { return weights_ != nullptr; }
    FrequencyLogs &logs() { return logs_; }
    // The mask, idf_of(df) being the model's idf under the new statistics,
    // `settle` what cuts its documents out of the model's tables.
    template <class Idf>
    std::shared_ptr<PendingRemoval> finish(Idf idf_of, void (*settle)(Base &)) {
        // In arrays of their own: the fit's idf, not shared, stays its own
        // to be rewritten in place when the removal settles.
        const FreqTable &freq = model_.freq;
        const Array<std::uint8_t> &present = model_.idf.presence();
        std::vector<double> values(present.size(), 0.0);
        std::vector<std::uint8_t> marks(present.begin(), present.end());
        for (std::size_t id = 0; id < marks.size(); ++id) {
            if (marks[id] != 0) {
                const std::uint64_t df = id < lost_.size() ? freq.size(id) - lost_[id] : 0;
                values[id] = idf_of(static_cast<double>(df));
            }
        }
        auto pending = finish_tables(settle);
        pending->idf = TermValues(Array<double>(std::move(values)), Array<std::uint8_t>(std::move(marks)),
                                  model_.idf.size());
        return pending;
    }

private:
    std::shared_ptr<PendingRemoval> finish_tables(void (*settle)(Base &));

    const Base &model_;
    std::vector<DocId> removed_;
    std::vector<std::uint32_t> lost_;  // per term: its postings among the removed documents
    Count documents_ = 0;
    Count total_ = 0;
    std::shared_ptr<DerivedWeights> weights_;
    FrequencyLogs logs_;
};

// Weighs a change made in place (InPlaceAdd, InPlaceRemove) with the model's
// own formula under the statistics after it: the model's set_tf, with its
// parameters, hands the formula over. Leaves the model's statistics as they
// were.
template <class Model, class Change>
void weigh_change(Model &model, Change &change) {
    const double avgdl = model.avgdl;
    const Count doc_n = model.doc_n;
    model.avgdl = change.avgdl();
    model.doc_n = change.documents();
    model.uniform_sink = &change;
    try {
        if constexpr (std::is_same_v<Model, TFIDF>) {
            model.set_tf();
        } else {
            std::apply([&](const auto &...p) { model.set_tf((model.*p.member)...); }, Model::parameters());
        }
    } catch (...) {
        model.uniform_sink = nullptr;
        model.avgdl = avgdl;
        model.doc_n = doc_n;
        throw;
    }
    model.uniform_sink = nullptr;
    model.avgdl = avgdl;
    model.doc_n = doc_n;
}

// Commits a change made in place with the model's idf: the same expressions
// as the model's set_idf (tfidf_idf, bm25_idf), their logarithm of the
// frequency kept per small frequency.
template <class Model>
auto idf_of_frequency(Count documents, FrequencyLogs &logs) {
    if constexpr (std::is_same_v<Model, TFIDF>) {
        const double log_doc_n = std::log(static_cast<double>(documents));
        return [&logs, log_doc_n](double df) {
            return log_doc_n - logs.of(df, [](double f) { return std::log(f + 1.0); });
        };
    } else {
        const double numerator = bm25_idf_numerator(documents);
        return [&logs, numerator](double df) {
            return numerator - logs.of(df, [](double f) { return std::log(f + 0.5); });
        };
    }
}
template <class Model, class Change>
void commit_change(Model &, Change &change) {
    change.commit(idf_of_frequency<Model>(change.documents(), change.logs()));
}

// Removes the documents in place when the model allows it (false, and the
// model as it was, otherwise); `known` tells whether the term order is
// certainly a refit's.
template <class Model>
bool remove_in_place(Model &model, const std::vector<DocId> &removed, bool &known) {
    if constexpr (std::is_same_v<Model, BM25F> || std::is_same_v<Model, BM25T>) {
        return false;
    } else {
        InPlaceRemove remove(model, removed);
        if (!remove.ready() || !remove.prepare()) {
            return false;
        }
        weigh_change(model, remove);
        if (!remove.reserve()) {
            return false;
        }
        known = remove.order_known();
        commit_change(model, remove);
        release_freed_memory();
        return true;
    }
}

// Appends the documents in place when the model allows it (false, and the
// model as it was, otherwise).
template <class Model>
bool add_in_place(Model &model, const Corpus &documents) {
    if constexpr (std::is_same_v<Model, BM25F> || std::is_same_v<Model, BM25T>) {
        return false;
    } else {
        InPlaceAdd add(model);
        if (!add.ready()) {
            return false;
        }
        const std::size_t known = model.vocab.size();
        try {
            bool done = add.prepare(documents);
            if (done) {
                weigh_change(model, add);
                done = add.reserve();
            }
            if (!done) {
                model.vocab.truncate(known);
                return false;
            }
        } catch (...) {
            model.vocab.truncate(known);
            throw;
        }
        commit_change(model, add);
        release_freed_memory();
        return true;
    }
}

CurrentCounts current_counts(const Base &model);
CurrentCounts current_counts(const BM25F &model);

// Moves in a fit of `counts` under the model's parameters and count mode.
template <class Model>
void refit_counts(Model &model, UpdatedCounts counts) {
    fit_aside(model, [&](Model &fresh) {
        std::apply([&](const auto &...p) { ((fresh.*p.member = model.*p.member), ...); }, Model::parameters());
        fresh.vocab = std::move(counts.vocab);
        if constexpr (std::is_same_v<Model, BM25F>) {
            // As set_model: b and w cut to the fields, each field counted,
            // then the weights, then idf.
            fresh.b.resize(counts.fields.size());
            fresh.w.resize(counts.fields.size());
            for (FieldCounts &field : counts.fields) {
                fresh.install_field_counts(std::move(field.table), std::move(field.lengths), field.total);
                fresh.take_field();
            }
            fresh.set_tf(counts.fields.size(), fresh.k, fresh.b, fresh.w);
            fresh.set_idf();
        } else {
            FieldCounts &field = counts.fields.at(0);
            fresh.install_field_counts(std::move(field.table), std::move(field.lengths), field.total);
            if constexpr (std::is_same_v<Model, TFIDF>) {
                fresh.set_idf();
                fresh.set_tf();
            } else {
                fresh.Base::set_idf();
                std::apply([&](const auto &...p) { fresh.set_tf((fresh.*p.member)...); }, Model::parameters());
            }
        }
        fresh.analyzer = model.analyzer;
    });
}

template <class Model>
void settle_removal(Base &base);
template <class Model>
bool add_under_mask(Model &model, const Corpus &documents);

// Appends documents: `fields[f]` holds field f of each (one field for every
// model but BM25F). Returns whether the term order is certainly a refit's
// (always, for an addition to a model whose order was).
template <class Model>
bool add_documents(Model &model, const std::vector<Corpus> &fields) {
    if (fields.size() == 1 && model.pending_removal && model.pending_removal->masked() &&
        add_under_mask(model, fields[0])) {
        return true;
    }
    settle_removal<Model>(model);
    if (fields.size() == 1 && add_in_place(model, fields[0])) {
        return true;
    }
    UpdatedCounts counts = add_counts(current_counts(model), fields);
    const bool known = counts.order_known;
    refit_counts(model, std::move(counts));
    return known;
}

// Removes the documents `removed` (ascending, distinct, below doc_n) from
// the tables, with no removal pending.
template <class Model>
bool remove_from_tables(Model &model, const std::vector<DocId> &removed) {
    bool in_place_known = true;
    if (remove_in_place(model, removed, in_place_known)) {
        return in_place_known;
    }
    UpdatedCounts counts = remove_counts(current_counts(model), removed);
    const bool known = counts.order_known;
    refit_counts(model, std::move(counts));
    return known;
}

template <class Model>
bool remove_masked(Model &model, const std::vector<DocId> &removed);

// A removal pending again over the tables as they are, after a change made
// with its mask dropped (`kept`: its documents, and its settle): masked again
// where memory allows, else as its documents alone, which the next query or
// read settles first. Cannot fail.
template <class Model>
void pend_again(Model &model, std::shared_ptr<PendingRemoval> &kept) noexcept {
    bool masked = false;
    try {
        masked = remove_masked(model, kept->removed);
    } catch (...) {
    }
    if (!masked) {
        kept->documents = model.doc_n - kept->removed.size();
        model.pending_removal = std::move(kept);
    }
}

// Cuts the documents of the pending removal out of the tables (no-op
// without one). The mask goes first, with its tables and its shares of the
// fit's (which are then the fit's alone again, to be rewritten in place, and
// whose memory the cut may take). A failure leaves the removal pending: the
// mask made again from the fit's tables, which are as they were, or, when
// memory is short for that too, its documents alone, which the next query or
// read settles first.
template <class Model>
void settle_removal(Base &base) {
    Model &model = static_cast<Model &>(base);
    if (!model.pending_removal) {
        return;
    }
    std::shared_ptr<PendingRemoval> kept = model.pending_removal->unmasked();
    model.pending_removal.reset();
    try {
        remove_from_tables(model, kept->removed);
    } catch (...) {
        pend_again(model, kept);
        throw;
    }
}

// Appends documents to a fit under a pending removal's mask, in place, and
// masks the removed documents again over the grown tables (the added ones
// follow every document the tables hold, so the removed ones keep their
// numbers there): the removal stays pending. False, with the removal pending
// as before, when the tables cannot grow in place.
template <class Model>
bool add_under_mask(Model &model, const Corpus &documents) {
    std::shared_ptr<PendingRemoval> kept = model.pending_removal->unmasked();
    // Dropped whole: the tables are then the fit's alone, to grow in place.
    model.pending_removal.reset();
    bool added = false;
    try {
        added = add_in_place(model, documents);
    } catch (...) {
        pend_again(model, kept);
        throw;
    }
    pend_again(model, kept);
    return added;
}

// Removes by a mask where the model allows it (false, and the model as it
// was, otherwise): `removed` numbers the documents after any pending
// removal, which it joins.
template <class Model>
bool remove_masked(Model &model, const std::vector<DocId> &removed) {
    if constexpr (std::is_same_v<Model, BM25F> || std::is_same_v<Model, BM25T>) {
        return false;
    } else {
        const PendingRemoval *was = model.pending_removal.get();
        if (was == nullptr && (removed.empty() || !MaskedRemove::possible(model))) {
            return false;
        }
        if (removed.empty()) {
            return true;
        }
        // Numbered as in the tables, beside those removed before.
        std::vector<DocId> all;
        if (was != nullptr) {
            all.reserve(was->removed.size() + removed.size());
            std::size_t r = 0;
            for (const DocId d : removed) {
                while (r < was->removed.size() && was->removed[r] <= std::uint64_t{d} + r) {
                    all.push_back(was->removed[r++]);
                }
                all.push_back(static_cast<DocId>(std::uint64_t{d} + r));
            }
            all.insert(all.end(), was->removed.begin() + static_cast<std::ptrdiff_t>(r), was->removed.end());
        } else {
            all = removed;
        }
        if (all.size() >= model.doc_n) {
            return false;
        }
        MaskedRemove mask(model, std::move(all));
        weigh_change(model, mask);
        if (!mask.weighed()) {
            return false;
        }
        mask.logs().reserve();
        std::shared_ptr<PendingRemoval> pending =
            mask.finish(idf_of_frequency<Model>(mask.documents(), mask.logs()), &settle_removal<Model>);
        model.pending_removal = std::move(pending);
        return true;
    }
}

// Removes the documents `removed` (ascending, distinct, below documents()).
template <class Model>
bool remove_documents(Model &model, const std::vector<DocId> &removed) {
    if (remove_masked(model, removed)) {
        return true;
    }
    settle_removal<Model>(model);
    return remove_from_tables(model, removed);
}

}  // namespace quorvex
