// A batch of texts through an analyzer, on native worker threads, to what a
// fit or a caller wants: counted corpora (core/counted_corpus.h) or each
// text's tokens.
//
// The steps, and who runs them:
//   1. analyse (workers): the texts are cut into parts of about equal bytes
//      (one per thread, or several per thread when there are more, so that
//      the next steps can start on the first parts while later ones are
//      analysed); each part keeps its own distinct tokens ("surfaces") in
//      order of first occurrence and each text's tokens as their ids.
//   2. merge (the calling thread, part after part as they are done): the
//      parts' surfaces, in their order, become the batch's surfaces: again in
//      order of first occurrence, since the parts are consecutive.
//   3. terms (the caller, told of each new run of surfaces as it is merged):
//      the term of each surface, by stemming the distinct surfaces once each
//      (the caller holds the interpreter for that), or the surface itself;
//      interned in surface order, so terms too come in order of first
//      occurrence.
//   4. count (workers): each part maps its texts' ids to terms and counts
//      them into count tables; the parts' tables become the counted corpus.
// The calling thread is one of the workers: between its own parts it merges
// what the others have finished, and polls. Every step reads or writes only
// its own part (the merge only parts that are done), and the caller's data
// stays untouched while workers run, so the steps need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "analysis/analyzer.h"
#include "core/counted_corpus.h"

namespace quorvex::analysis {

// The texts of one call as UTF-8 views (their bytes are kept alive by the
// caller), or, for a custom pattern, each text's matches.
struct TextBatch {
    std::vector<std::string_view> texts;
    bool pre_split = false;
    std::vector<std::string_view> tokens;     // pre_split: every text's matches, text after text
    std::vector<std::size_t> token_starts{0}; // pre_split: text i's are [token_starts[i], token_starts[i + 1])

    std::size_t size() const { return pre_split ? token_starts.size() - 1 : texts.size(); }
};

// What the workers have done so far, read by whoever draws progress; and a
// request to stop early.
struct Progress {
    std::atomic<std::uint64_t> analysed{0};
    std::atomic<std::uint64_t> counted{0};
    std::atomic<bool> cancel{false};
};

// What a task calls now and then: on the calling thread, a poll when one is
// due; on the others, nothing.
using Tick = std::function<void()>;

// Runs work(task, tick) for tasks 0..tasks-1 on `threads` threads, the
// calling one among them, each taking the next task not yet taken. The
// calling thread runs between() before each task it takes and while it waits
// for the others' last ones (work of its own on tasks that have ended; true
// when it did some), and poll() about every `poll_ms` milliseconds. A
// failure (of a task, of between or of poll) asks every thread to stop, and
// the first one is thrown once all have ended.
void run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t, const Tick &)> &work,
               const std::function<bool()> &between, const std::function<void()> &poll, Progress &progress,
               unsigned poll_ms = 100);

class TextAnalysis {
public:
    // `segments` cut the batch into ranges that are counted apart (the fields
    // of a corpus of several fields, one after the other): boundaries from 0
    // to batch.size(), ascending.
    TextAnalysis(const Analyzer &analyzer, const TextBatch &batch, std::vector<std::size_t> segments,
                 unsigned threads);

    // Steps 1 and 2, and new_surfaces(first) on the calling thread whenever
    // the surfaces from `first` on have been merged. poll() runs on the
    // calling thread meanwhile.
    void analyse(Progress &progress, const std::function<void()> &poll,
                 const std::function<void(std::size_t)> &new_surfaces);
    // The batch's distinct tokens, in order of first occurrence.
    const Vocabulary &surfaces() const { return surfaces_; }

    // Step 4, with the terms of step 3: term_of[s] is surface s's id in
    // `terms`. One counted corpus per segment, all sharing `terms`.
    std::vector<CountedCorpus> count(std::shared_ptr<const Vocabulary> terms, const std::vector<TermId> &term_of,
                                     Progress &progress, const std::function<void()> &poll);

    // For a caller that wants the tokens: f(text, surface id) for every token,
    // text after text, in order.
    template <class F>
    void for_each_token(F f) const {
        for (const Part &part : parts_) {
            for (std::size_t t = part.first; t < part.last; ++t) {
                const std::size_t i = t - part.first;
                for (std::uint64_t k = part.starts[i]; k < part.starts[i + 1]; ++k) {
                    f(t, part.global[part.ids[k]]);
                }
            }
        }
    }

private:
    // A cache line or more each: parts are written by different threads.
    struct alignas(64) Part {
        std::size_t first = 0;
        std::size_t last = 0;
        Vocabulary local;
        std::vector<TermId> ids;
        std::vector<std::uint64_t> starts{0};
        std::vector<TermId> global;  // local id -> surface id of the batch
        FreqTableBuilder tables;
        std::vector<Count> lengths;
        Count total = 0;
    };

    void analyse_part(Part &part, Progress &progress, const Tick &tick) const;
    void merge_part(Part &part);
    void count_part(Part &part, const std::vector<TermId> &term_of, Progress &progress, const Tick &tick) const;

    const Analyzer &analyzer_;
    const TextBatch &batch_;
    std::vector<std::size_t> segments_;
    unsigned threads_;
    std::vector<Part> parts_;
    std::vector<std::size_t> part_segment_;  // the segment of each part
    std::unique_ptr<std::atomic<bool>[]> analysed_;  // per part: step 1 done
    Vocabulary surfaces_;
};

}  // namespace quorvex::analysis
