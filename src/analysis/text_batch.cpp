#include "analysis/text_batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvex::analysis {

void run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t, const Tick &)> &work,
               const std::function<bool()> &between, const std::function<void()> &poll, Progress &progress,
               unsigned poll_ms) {
    std::mutex mutex;
    std::condition_variable changed;
    std::exception_ptr error;
    std::atomic<std::size_t> next{0};
    std::size_t running = 0;     // workers started and not yet ended
    std::uint64_t ended = 0;     // tasks ended, by any thread
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) {
            error = e;
        }
        progress.cancel = true;
    };
    const Tick quiet = [] {};
    auto worker = [&] {
        for (;;) {
            const std::size_t task = next++;
            if (task >= tasks || progress.cancel) {
                break;
            }
            try {
                work(task, quiet);
            } catch (...) {
                fail(std::current_exception());
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++ended;
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        changed.notify_all();
    };
    const std::size_t others = std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(tasks, 1)) - 1;
    std::vector<std::thread> workers;
    workers.reserve(others);
    for (std::size_t i = 0; i < others; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++running;
        }
        try {
            workers.emplace_back(worker);
        } catch (...) {
            // No more threads to be had: the tasks run on those there are.
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            break;
        }
    }
    using clock = std::chrono::steady_clock;
    const auto every = std::chrono::milliseconds(poll_ms);
    auto last_poll = clock::now();
    const Tick tick = [&] {
        if (clock::now() - last_poll >= every) {
            poll();
            last_poll = clock::now();
        }
    };
    try {
        while (!progress.cancel) {
            if (between()) {
                tick();
                continue;
            }
            const std::size_t task = next++;
            if (task < tasks) {
                work(task, tick);
                tick();
                continue;
            }
            // Only the others' last tasks are left.
            std::unique_lock<std::mutex> lock(mutex);
            if (running == 0) {
                // Every task has ended: what between() has left is all.
                lock.unlock();
                while (!progress.cancel && between()) {
                }
                break;
            }
            const std::uint64_t seen = ended;
            changed.wait_for(lock, every, [&] { return ended != seen || running == 0; });
            lock.unlock();
            tick();
        }
    } catch (...) {
        fail(std::current_exception());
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

// Parts per thread when there are several threads: enough that the calling
// thread merges and stems the first parts while the others analyse later
// ones, few enough that the parts' own surfaces (merged one by one) stay few.
constexpr unsigned parts_per_thread = 4;

TextAnalysis::TextAnalysis(const Analyzer &analyzer, const TextBatch &batch, std::vector<std::size_t> segments,
                           unsigned threads)
    : analyzer_(analyzer), batch_(batch), segments_(std::move(segments)), threads_(std::max(1u, threads)) {
    // Each segment in parts of about equal bytes (fewer when it holds fewer
    // texts): one alone for one thread, which has nothing to overlap.
    const unsigned pieces = threads_ == 1 ? 1 : threads_ * parts_per_thread;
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
        for (unsigned p = 1; p <= pieces; ++p) {
            std::size_t end = last;
            if (p < pieces) {
                const std::uint64_t goal = total / pieces * p;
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

void TextAnalysis::analyse_part(Part &part, Progress &progress, const Tick &tick) const {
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
            tick();
        }
    }
    progress.analysed += since;
}

void TextAnalysis::merge_part(Part &part) {
    part.global.resize(part.local.size());
    // The first part's surfaces are the batch's first ones as they are.
    if (surfaces_.size() == 0) {
        for (TermId id = 0; id < part.local.size(); ++id) {
            part.global[id] = id;
        }
        surfaces_ = std::move(part.local);
    } else {
        for (TermId id = 0; id < part.local.size(); ++id) {
            part.global[id] = surfaces_.intern(part.local.term(id));
        }
    }
    part.local.clear();
}

void TextAnalysis::analyse(Progress &progress, const std::function<void()> &poll,
                           const std::function<void(std::size_t)> &new_surfaces) {
    analysed_ = std::make_unique<std::atomic<bool>[]>(parts_.size());
    for (std::size_t p = 0; p < parts_.size(); ++p) {
        analysed_[p].store(false);
    }
    // The parts merged in order, each as soon as it and those before it are
    // analysed: the batch's surfaces, in order of first occurrence.
    std::size_t merged = 0;
    auto merge_next = [&] {
        if (merged == parts_.size() || !analysed_[merged].load(std::memory_order_acquire)) {
            return false;
        }
        const std::size_t first = surfaces_.size();
        merge_part(parts_[merged++]);
        if (surfaces_.size() > first) {
            new_surfaces(first);
        }
        return true;
    };
    run_tasks(
        parts_.size(), threads_,
        [&](std::size_t p, const Tick &tick) {
            analyse_part(parts_[p], progress, tick);
            analysed_[p].store(true, std::memory_order_release);
        },
        merge_next, poll, progress);
    if (progress.cancel || merged != parts_.size()) {
        throw std::runtime_error("The analysis was stopped");
    }
}

void TextAnalysis::count_part(Part &part, const std::vector<TermId> &term_of, Progress &progress,
                              const Tick &tick) const {
    part.lengths.reserve(part.last - part.first);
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
        part.tables.add_tokens(ids);
        part.lengths.push_back(ids.size());
        part.total += ids.size();
        if (++since == progress_step) {
            progress.counted += since;
            since = 0;
            if (progress.cancel) {
                return;
            }
            tick();
        }
    }
    progress.counted += since;
}

std::vector<CountedCorpus> TextAnalysis::count(std::shared_ptr<const Vocabulary> terms,
                                               const std::vector<TermId> &term_of, Progress &progress,
                                               const std::function<void()> &poll) {
    run_tasks(
        parts_.size(), threads_,
        [&](std::size_t p, const Tick &tick) { count_part(parts_[p], term_of, progress, tick); },
        [] { return false; }, poll, progress);
    if (progress.cancel) {
        throw std::runtime_error("The count was stopped");
    }
    // Each segment's parts, in order, as its counted corpus.
    std::vector<CountedCorpus> result(segments_.size() - 1);
    for (std::size_t p = 0; p < parts_.size(); ++p) {
        CountedCorpus &segment = result[part_segment_[p]];
        Part &part = parts_[p];
        segment.parts.push_back(std::move(part.tables));
        segment.lengths.insert(segment.lengths.end(), part.lengths.begin(), part.lengths.end());
        segment.total += part.total;
        part.tables = FreqTableBuilder();
        part.lengths = {};
        segment.terms = terms;
    }
    return result;
}

}  // namespace quorvex::analysis
