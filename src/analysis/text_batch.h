// A batch of texts through an analyzer, on native worker threads, to what a
// fit or a caller wants: counted corpora (core/counted_corpus.h) or each
// text's tokens.
//
// The steps, and who runs them:
//   1. analyse (workers): the texts are cut into parts of about equal bytes,
//      one per worker; each part keeps its own distinct tokens ("surfaces") in
//      order of first occurrence and each text's tokens as their ids.
//   2. merge (one thread): the parts' surfaces, part after part, in their
//      order, become the batch's surfaces: again in order of first
//      occurrence, since the parts are consecutive.
//   3. terms (the caller): the term of each surface, by stemming the distinct
//      surfaces once each (the caller holds the interpreter for that), or the
//      surface itself; interned in surface order, so terms too come in order
//      of first occurrence.
//   4. count (workers): each part maps its texts' ids to terms and counts
//      them into count tables; the parts' tables are joined in order.
// Every step reads or writes only its own part, and the caller's data stays
// untouched while workers run, so the steps need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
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

// Runs work(task) for tasks 0..tasks-1 on `threads` native threads, while the
// calling thread runs poll() about every `poll_ms` milliseconds until all are
// done. A failure of a task (or of poll) asks the others to stop, and the
// first one is thrown once every thread has ended.
void run_parallel(std::size_t tasks, unsigned threads, const std::function<void(std::size_t)> &work,
                  const std::function<void()> &poll, Progress &progress, unsigned poll_ms = 100);

class TextAnalysis {
public:
    // `segments` cut the batch into ranges that are counted apart (the fields
    // of a corpus of several fields, one after the other): boundaries from 0
    // to batch.size(), ascending.
    TextAnalysis(const Analyzer &analyzer, const TextBatch &batch, std::vector<std::size_t> segments,
                 unsigned threads);

    // Steps 1 and 2. poll() runs on the calling thread meanwhile.
    void analyse(Progress &progress, const std::function<void()> &poll);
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
    struct Part {
        std::size_t first = 0;
        std::size_t last = 0;
        Vocabulary local;
        std::vector<TermId> ids;
        std::vector<std::uint64_t> starts{0};
        std::vector<TermId> global;  // local id -> surface id of the batch
        CountedCorpus counted;
    };

    void analyse_part(Part &part, Progress &progress) const;
    void count_part(Part &part, const std::vector<TermId> &term_of, Progress &progress) const;

    const Analyzer &analyzer_;
    const TextBatch &batch_;
    std::vector<std::size_t> segments_;
    unsigned threads_;
    std::vector<Part> parts_;
    std::vector<std::size_t> part_segment_;  // the segment of each part
    Vocabulary surfaces_;
};

}  // namespace quorvex::analysis
