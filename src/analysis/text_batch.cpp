#include "analysis/text_batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvex::analysis {

void run_parallel(std::size_t tasks, unsigned threads, const std::function<void(std::size_t)> &work,
                  const std::function<void()> &poll, Progress &progress, unsigned poll_ms) {
    std::mutex mutex;
    std::condition_variable done;
    std::exception_ptr error;
    std::atomic<std::size_t> next{0};
    std::size_t running = 0;
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) {
            error = e;
        }
        progress.cancel = true;
    };
    auto worker = [&] {
        for (;;) {
            const std::size_t task = next++;
            if (task >= tasks || progress.cancel) {
                break;
            }
            try {
                work(task);
            } catch (...) {
                fail(std::current_exception());
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        done.notify_all();
    };
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(threads, tasks));
    std::vector<std::thread> workers;
    workers.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++running;
            }
            try {
                workers.emplace_back(worker);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                --running;
                throw;
            }
        }
    } catch (...) {
        fail(std::current_exception());
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (done.wait_for(lock, std::chrono::milliseconds(poll_ms), [&] { return running == 0; })) {
                break;
            }
        }
        try {
            poll();
        } catch (...) {
            fail(std::current_exception());
        }
    }
    for (std::thread &t : workers) {
        t.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

namespace {

// How many bytes text i gives the analyzer, to cut parts of equal work.
std::uint64_t text_bytes(const TextBatch &batch, std::size_t i) {
    if (!batch.pre_split) {
        return batch.texts[i].size() + 16;
    }
    std::uint64_t bytes = 16;
    for (std::size_t k = batch.token_starts[i]; k < batch.token_starts[i + 1]; ++k) {
        bytes += batch.tokens[k].size() + 1;
    }
    return bytes;
}

// Texts are counted in steps of this many, so that workers rarely touch the
// shared counters.
constexpr std::size_t progress_step = 256;

}  // namespace

TextAnalysis::TextAnalysis(const Analyzer &analyzer, const TextBatch &batch, std::vector<std::size_t> segments,
                           unsigned threads)
    : analyzer_(analyzer), batch_(batch), segments_(std::move(segments)), threads_(std::max(1u, threads)) {
    // Each segment in `threads_` parts of about equal bytes (fewer when it
    // holds fewer texts).
    for (std::size_t s = 0; s + 1 < segments_.size(); ++s) {
        const std::size_t first = segments_[s];
        const std::size_t last = segments_[s + 1];
        std::uint64_t total = 0;
        for (std::size_t i = first; i < last; ++i) {
            total += text_bytes(batch_, i);
        }
        if (first == last) {
            // An empty segment still gives a counted corpus (of no documents).
            parts_.emplace_back();
            parts_.back().first = parts_.back().last = first;
            part_segment_.push_back(s);
            continue;
        }
        std::size_t start = first;
        std::uint64_t seen = 0;
        for (unsigned p = 1; p <= threads_; ++p) {
            std::size_t end = last;
            if (p < threads_) {
                const std::uint64_t goal = total / threads_ * p;
                end = start;
                while (end < last && seen < goal) {
                    seen += text_bytes(batch_, end++);
                }
            }
            if (end > start) {
                parts_.emplace_back();
                parts_.back().first = start;
                parts_.back().last = end;
                part_segment_.push_back(s);
            }
            start = end;
        }
    }
}

void TextAnalysis::analyse_part(Part &part, Progress &progress) const {
    Scratch scratch;
    auto sink = [&](std::string_view token) { part.ids.push_back(part.local.intern(token)); };
    std::size_t since = 0;
    for (std::size_t t = part.first; t < part.last; ++t) {
        if (batch_.pre_split) {
            for (std::size_t k = batch_.token_starts[t]; k < batch_.token_starts[t + 1]; ++k) {
                analyzer_.analyze_token(batch_.tokens[k], scratch, sink);
            }
        } else {
            analyzer_.analyze_text(batch_.texts[t], scratch, sink);
        }
        part.starts.push_back(part.ids.size());
        if (++since == progress_step) {
            progress.analysed += since;
            since = 0;
            if (progress.cancel) {
                return;
            }
        }
    }
    progress.analysed += since;
}

void TextAnalysis::analyse(Progress &progress, const std::function<void()> &poll) {
    run_parallel(
        parts_.size(), threads_, [&](std::size_t p) { analyse_part(parts_[p], progress); }, poll, progress);
    if (progress.cancel) {
        throw std::runtime_error("The analysis was stopped");
    }
    // The parts' surfaces in order: the batch's, in order of first occurrence.
    // The first part's are the batch's first ones as they are.
    for (Part &part : parts_) {
        if (surfaces_.size() == 0) {
            part.global.resize(part.local.size());
            for (TermId id = 0; id < part.local.size(); ++id) {
                part.global[id] = id;
            }
            surfaces_ = std::move(part.local);
            part.local.clear();
            continue;
        }
        part.global.resize(part.local.size());
        for (TermId id = 0; id < part.local.size(); ++id) {
            part.global[id] = surfaces_.intern(part.local.term(id));
        }
        part.local.clear();
    }
}

void TextAnalysis::count_part(Part &part, const std::vector<TermId> &term_of, Progress &progress) const {
    CountedCorpus &counted = part.counted;
    counted.lengths.reserve(part.last - part.first);
    // The part's own ids straight to terms.
    std::vector<TermId> term_of_local(part.global.size());
    for (std::size_t id = 0; id < part.global.size(); ++id) {
        term_of_local[id] = term_of[part.global[id]];
    }
    std::vector<TermId> ids;
    std::size_t since = 0;
    const TermId *local_ids = part.ids.data();
    for (std::size_t i = 0; i + 1 < part.starts.size(); ++i) {
        ids.clear();
        for (std::uint64_t k = part.starts[i]; k < part.starts[i + 1]; ++k) {
            ids.push_back(term_of_local[local_ids[k]]);
        }
        // As Base::init counts a document.
        counted.tables.add_tokens(ids);
        counted.lengths.push_back(ids.size());
        counted.total += ids.size();
        if (++since == progress_step) {
            progress.counted += since;
            since = 0;
            if (progress.cancel) {
                return;
            }
        }
    }
    progress.counted += since;
}

std::vector<CountedCorpus> TextAnalysis::count(std::shared_ptr<const Vocabulary> terms,
                                               const std::vector<TermId> &term_of, Progress &progress,
                                               const std::function<void()> &poll) {
    run_parallel(
        parts_.size(), threads_, [&](std::size_t p) { count_part(parts_[p], term_of, progress); }, poll, progress);
    if (progress.cancel) {
        throw std::runtime_error("The count was stopped");
    }
    std::vector<CountedCorpus> result(segments_.size() - 1);
    std::vector<bool> started(result.size(), false);
    for (std::size_t p = 0; p < parts_.size(); ++p) {
        CountedCorpus &segment = result[part_segment_[p]];
        CountedCorpus &part = parts_[p].counted;
        if (!started[part_segment_[p]]) {
            started[part_segment_[p]] = true;
            segment = std::move(part);
        } else {
            segment.tables.append(part.tables);
            segment.lengths.insert(segment.lengths.end(), part.lengths.begin(), part.lengths.end());
            segment.total += part.total;
            part = CountedCorpus();
        }
        segment.terms = terms;
    }
    return result;
}

}  // namespace quorvex::analysis
