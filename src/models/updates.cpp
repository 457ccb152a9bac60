#include "models/updates.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "models/derived_change.h"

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

namespace {

// Whether the dense table `values` holds, for every term of `table` and no
// other, the term's number of postings.
bool frequencies_of(const TermValues &values, const FreqTable &table) {
    if (values.size() != table.terms() || !values.is_dense()) {
        return false;
    }
    for (std::size_t t = 0; t < table.terms(); ++t) {
        const double *df = values.find(table.term(t));
        if (df == nullptr || *df != static_cast<double>(table.size(t))) {
            return false;
        }
    }
    return true;
}

// Whether `model` is a fit of derived weights: a derived table covering
// every term of its postings, the postings its freq, its lengths held by the
// table's classes, df and idf those of the postings.
bool derived_fit(const Base &model) {
    const std::shared_ptr<const DerivedWeights> &derived = model.tf.derived();
    if (!model.tf.only_derived() || !model.dl.by_class()) {
        return false;
    }
    const DerivedWeights &w = *derived;
    const FreqTable &freq = model.freq;
    // The fit's shapes: every table over the same doc_n documents, the
    // weights' postings and classes those of freq and dl, a vocabulary of
    // the postings' terms.
    auto same = [](const auto &a, const auto &b) { return a.size() == b.size() && a.data() == b.data(); };
    if (w.documents != model.doc_n || freq.documents() != model.doc_n || model.dl.size() != model.doc_n ||
        w.term_max.size() != freq.terms() || w.block_max.size() != freq.blocks() ||
        freq.terms() != model.vocab.size() || !model.dl.classes().same_memory(w.class_of_doc) ||
        model.dl.class_lengths().size() != w.classes() || !same(w.postings.term_ids(), freq.term_ids()) ||
        !same(w.postings.data(), freq.data())) {
        return false;
    }
    // df and idf as a fit leaves them (a refit would make them so anew).
    return frequencies_of(model.df, freq) && model.idf.size() == model.df.size() && model.idf.is_dense();
}

// Whether `model` is such a fit whose tables a change may rewrite in place:
// arrays of their own, held by the two tables that share them here and no
// others, so that nothing can see them change.
bool fit_in_place(const Base &model) {
    return derived_fit(model) && model.tf.derived().use_count() == 1 && PostingsAppend::in_place(model.freq, 2) &&
           model.tf.derived()->class_of_doc.holders() == 2;
}

// Room in the postings, which freq and the weights both hold: pages that
// lack room can only move (remapped, not copied) with one holder, so where
// they must, the weights let go of them for that moment, and take them back
// whatever comes.
template <class Reserve>
bool reserve_postings(Base &model, DerivedWeights &weights, Reserve reserve) {
    if (reserve(model.freq)) {
        return true;
    }
    FreqTable table = std::move(model.freq);
    {
        FreqTable other = std::move(weights.postings);
    }
    bool room = false;
    try {
        room = reserve(table);
    } catch (...) {
        weights.postings = table;
        model.freq = std::move(table);
        throw;
    }
    weights.postings = table;
    model.freq = std::move(table);
    return room;
}

// The postings and the classes of a fit changed in place, held once: the
// weights before hold them beside freq and dl, and are dropped there.
struct Detached {
    DerivedWeights &before;
    FreqTable table;
    DocClasses classes;
};
Detached detach(Base &model) noexcept {
    DerivedWeights &before = const_cast<DerivedWeights &>(*model.tf.derived());
    Detached detached{before, std::move(model.freq), std::move(before.class_of_doc)};
    FreqTable postings = std::move(before.postings);
    DocLengths lengths = std::move(model.dl);
    return detached;
}

// Installs the changed tables and the new weights: cannot fail.
void install(Base &model, Detached &changed, std::shared_ptr<DerivedWeights> &weights,
             std::vector<Count> &class_lengths, Count documents, double avgdl,
             std::unique_ptr<RankerPool> &rankers) noexcept {
    weights->postings = changed.table;
    weights->class_of_doc = changed.classes;
    model.freq = std::move(changed.table);
    model.dl = DocLengths::of_classes(std::move(changed.classes), std::move(class_lengths));
    model.doc_n = documents;
    model.avgdl = avgdl;
    model.tf.replace_derived(std::move(weights));
    model.replace_rankers(rankers);
}

}  // namespace

InPlaceAdd::InPlaceAdd(Base &model) : model_(model), ready_(fit_in_place(model)) {}

bool InPlaceAdd::prepare(const Corpus &documents) {
    // Counted as a fit counts its corpus, the terms interned after the
    // model's own.
    FreqTableBuilder builder;
    std::vector<std::string_view> tokens;
    std::vector<TermId> ids;
    total_ = 0;
    for (std::size_t d = 0; d < model_.doc_n; ++d) {
        total_ += model_.dl[d];
    }
    for (std::size_t i = 0; i < documents.size(); ++i) {
        documents.read(i, tokens);
        ids.clear();
        for (std::string_view token : tokens) {
            ids.push_back(model_.vocab.intern(token));
        }
        total_ += ids.size();
        lengths_.push_back(ids.size());
        builder.add_tokens(ids);
    }
    added_ = std::move(builder).build();
    append_ = std::make_unique<PostingsAppend>(model_.freq, added_);
    if (!append_->possible()) {
        return false;
    }
    const DerivedWeights &w = *model_.tf.derived();
    weights_ = std::make_unique<DerivedAppend>(w, model_.dl.class_lengths(), *append_, lengths_);
    rankers_ = std::make_unique<RankerPool>();
    return true;
}

void InPlaceAdd::take(const std::function<double(double, double)> &weight) { weighed_ = weights_->weigh(weight); }

bool InPlaceAdd::reserve() {
    if (!weighed_) {
        return false;
    }
    DerivedWeights &w = const_cast<DerivedWeights &>(*model_.tf.derived());
    bool room = reserve_postings(model_, w, [&](FreqTable &table) { return append_->reserve(table); });
    // The classes alike, which dl and the weights both hold.
    if (room && !weights_->reserve(w.class_of_doc, w)) {
        DocClasses classes = std::move(w.class_of_doc);
        model_.dl.swap_classes(w.class_of_doc);  // dl's copy out, and an empty one in
        {
            DocClasses other = std::move(w.class_of_doc);
        }
        try {
            room = weights_->reserve(classes, w);
        } catch (...) {
            w.class_of_doc = classes;
            model_.dl.swap_classes(classes);
            throw;
        }
        w.class_of_doc = classes;
        model_.dl.swap_classes(classes);
    }
    const std::size_t terms = model_.vocab.size();
    return room && model_.df.reserve_in_place(terms) && model_.idf.reserve_in_place(terms) && (logs_.reserve(), true);
}

void InPlaceAdd::commit_tables() noexcept {
    Detached changed = detach(model_);
    append_->apply(changed.table);
    weights_->apply_classes(changed.classes);
    weights_->commit(changed.before);
    // df: each term's postings now, a new term's among them.
    model_.df.grow_in_place(model_.vocab.size());
    for (const PostingsAppend::Tail &tail : append_->tails()) {
        model_.df.set_in_place(tail.id, static_cast<double>(changed.table.size(tail.place)));
    }
    install(model_, changed, weights_->result, weights_->class_lengths, append_->documents(), avgdl(), rankers_);
}

InPlaceRemove::InPlaceRemove(Base &model, const std::vector<DocId> &removed)
    : model_(model), removed_(removed), ready_(fit_in_place(model) && removed.size() < model.doc_n) {}

bool InPlaceRemove::prepare() {
    const DerivedWeights &w = *model_.tf.derived();
    if (!model_.vocab.sole() || w.block_max.holders() != 1 || w.term_max.holders() != 1) {
        return false;
    }
    plan_ = std::make_unique<PostingsRemove>(model_.freq, removed_);
    if (!plan_->possible() || !model_.vocab.slots_hold(plan_->terms())) {
        return false;
    }
    total_ = 0;
    for (std::size_t d = 0; d < model_.doc_n; ++d) {
        total_ += model_.dl[d];
    }
    for (DocId d : removed_) {
        total_ -= model_.dl[d];
    }
    weights_ = std::make_unique<DerivedRemove>(w, model_.dl.class_lengths(), *plan_, removed_);
    return weights_->classes_keep_width();
}

void InPlaceRemove::take(const std::function<double(double, double)> &weight) { weighed_ = weights_->weigh(weight); }

bool InPlaceRemove::reserve() {
    DerivedWeights &w = const_cast<DerivedWeights &>(*model_.tf.derived());
    if (!weighed_ || !model_.df.reserve_in_place(model_.vocab.size()) ||
        !model_.idf.reserve_in_place(model_.vocab.size()) ||
        !reserve_postings(model_, w, [&](FreqTable &table) { return plan_->reserve(table); })) {
        return false;
    }
    stash_ = model_.vocab.stash_of(plan_->order(), plan_->moved());
    rankers_ = std::make_unique<RankerPool>();
    logs_.reserve();
    return true;
}

void InPlaceRemove::commit_tables() noexcept {
    Detached changed = detach(model_);
    plan_->apply(changed.table, &changed.before.block_max);
    weights_->apply_classes(changed.classes);
    weights_->commit(changed.before);
    model_.vocab.keep_in_place(plan_->order(), plan_->moved(), stash_);
    install(model_, changed, weights_->result, weights_->class_lengths, plan_->documents(), avgdl(), rankers_);
}

bool MaskedRemove::possible(const Base &model) {
    // Every term its own place (each id a place: a bit per id marks a term
    // gone), and a fit's tables in the object's count mode.
    const FreqTable &freq = model.freq;
    const std::size_t terms = freq.terms();
    return model.doc_n > 0 && (terms == 0 || freq.term(terms - 1) == terms - 1) && derived_fit(model) &&
           model.tf.derived()->presence == !model.counts;
}

MaskedRemove::MaskedRemove(const Base &model, std::vector<DocId> removed)
    : model_(model), removed_(std::move(removed)), documents_(model.doc_n - removed_.size()) {
    lost_ = PostingsRemove::lost_postings(model.freq, removed_);
    total_ = 0;
    for (std::size_t d = 0; d < model.doc_n; ++d) {
        total_ += model.dl[d];
    }
    for (DocId d : removed_) {
        total_ -= model.dl[d];
    }
}

void MaskedRemove::take(const std::function<double(double, double)> &weight) {
    // The fit's classes all stay (the removed documents keep theirs, and
    // are never ranked), each weighed under the new statistics as a fit of
    // the remaining collection weighs its class of that length.
    const DerivedWeights &before = *model_.tf.derived();
    const std::vector<Count> &class_lengths = model_.dl.class_lengths();
    std::vector<std::pair<std::uint32_t, Count>> pairs;
    if (!before.presence) {
        for (std::size_t cls = 0; cls < before.classes(); ++cls) {
            for (std::uint64_t i = before.large_offsets[cls]; i < before.large_offsets[cls + 1]; ++i) {
                pairs.emplace_back(static_cast<std::uint32_t>(cls), before.large_counts[i]);
            }
        }
    }
    derived_change::Tables tables(class_lengths, before.presence, pairs, weight);
    double scale = 1.0;
    if (!derived_change::scaled_bounds(before, tables, [](std::uint32_t cls) { return cls; }, scale)) {
        weights_.reset();
        return;
    }
    auto view = std::make_shared<DerivedWeights>(before);
    view->bound_scale = scale;
    view->bounds_exact = false;
    view->background_docs = Array<DocId>();
    view->background_values = Array<double>();
    derived_change::set_absence(*view, tables, class_lengths, [&]() {
        std::vector<std::uint32_t> of_doc(before.documents);
        before.class_of_doc.visit([&](const auto *of) { std::copy(of, of + before.documents, of_doc.begin()); });
        return of_doc;
    });
    tables.install(*view);
    weights_ = std::move(view);
}

std::shared_ptr<PendingRemoval> MaskedRemove::finish_tables(void (*settle)(Base &)) {
    const Count documents = model_.doc_n;
    auto pending = std::make_shared<PendingRemoval>();
    pending->documents = documents_;
    pending->settle = settle;
    const std::size_t words = static_cast<std::size_t>((documents + 63) / 64);
    pending->removed_bits.assign(words, 0);
    pending->removed_before.assign(words, 0);
    for (const DocId d : removed_) {
        pending->removed_bits[d >> 6] |= std::uint64_t{1} << (d & 63);
    }
    std::uint32_t seen = 0;
    for (std::size_t w = 0; w < words; ++w) {
        pending->removed_before[w] = seen;
        seen += static_cast<std::uint32_t>(__builtin_popcountll(pending->removed_bits[w]));
    }
    pending->kept = DocFilter::all_but(removed_, documents);
    const FreqTable &freq = model_.freq;
    pending->gone_terms.assign((lost_.size() + 63) / 64, 0);
    for (std::size_t t = 0; t < lost_.size(); ++t) {
        if (lost_[t] == freq.size(t)) {
            pending->gone_terms[t >> 6] |= std::uint64_t{1} << (t & 63);
        }
    }
    pending->tf = model_.tf;
    pending->tf.replace_derived(weights_);
    pending->weights = weights_;
    pending->removed = std::move(removed_);
    return pending;
}

}  // namespace quorvex
