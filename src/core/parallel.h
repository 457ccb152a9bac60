// A batch of independent items on native worker threads: each worker takes
// the next item not yet taken until none is left, so that cheap and costly
// items even out. The calling thread is one of the workers (and, when no
// thread can be started, the only one). The first
// failure stops the others (after their current item) and is rethrown here
// once every worker has stopped.
//
// The other workers run on threads kept between batches (starting a thread
// costs tens of microseconds, as much as a small batch of queries): a batch
// offers its workers to them, and takes back those no thread took by the
// time the calling thread ran out of items. A batch therefore never waits
// for a thread to be free, whatever else runs, and the calling thread can
// do every item alone. A thread that finished a worker watches briefly for
// the next batch before it sleeps; threads idle for a while end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvex {

// The threads that a fit may give its own native work (packing the postings,
// their bounds) during one call that asks for them, such as a fit from texts
// with `threads`; one elsewhere. Set for the calling thread alone.
class FitWorkers {
public:
    explicit FitWorkers(unsigned workers) : before_(current_) { current_ = std::max(1u, workers); }
    ~FitWorkers() { current_ = before_; }
    FitWorkers(const FitWorkers &) = delete;
    FitWorkers &operator=(const FitWorkers &) = delete;
    static unsigned current() { return current_; }

private:
    inline static thread_local unsigned current_ = 1;
    unsigned before_;
};

// The number of workers for `threads` (0: one per core) and `items`.
inline unsigned workers_for(unsigned threads, std::size_t items) {
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    return static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(items, 1)));
}

// Cuts items 0 .. n − 1 into `ranges` consecutive ranges of about equal cost:
// the boundaries, from 0 to n. cost_before(i) is the cost of the items
// before i, rising with i.
template <class CostBefore>
std::vector<std::size_t> even_cuts(std::size_t n, unsigned ranges, CostBefore cost_before) {
    std::vector<std::size_t> cuts{0};
    const auto whole = static_cast<double>(cost_before(n));
    for (unsigned r = 1; r < ranges; ++r) {
        const double goal = whole * r / ranges;
        std::size_t low = cuts.back();
        std::size_t high = n;
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (static_cast<double>(cost_before(mid)) < goal) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        cuts.push_back(low);
    }
    cuts.push_back(n);
    return cuts;
}

namespace pool {

struct Pool;

// A batch's workers offered to the kept threads. Lives on the offering
// thread's stack until withdraw() returned.
struct Batch {
    void (*run)(void *context, unsigned worker) = nullptr;
    void *context = nullptr;
    Pool *offered_to = nullptr;  // none: nothing was offered
    unsigned running = 0;        // workers taken by a thread and not yet done (under the pool's lock)
};

// Offers workers 1 .. workers − 1 of the batch to the kept threads, starting
// threads where too few are free (as many as can be started).
void offer(Batch &batch, unsigned workers) noexcept;
// Takes back the workers no thread took, and waits for those taken.
void withdraw(Batch &batch) noexcept;

}  // namespace pool

// Runs `begin(worker)` once per worker, then `work(worker, item)` for items
// 0 .. items − 1 spread over the workers, then `end(worker, failed)`. A
// worker that no thread came to in time runs none of the three.
template <class Begin, class Work, class End>
void run_parallel(std::size_t items, unsigned workers, Begin begin, Work work, End end) {
    // The next item to take and the flag of a failure, each in a cache line
    // of its own: taking items must not evict the flag that every worker
    // reads before each item.
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    const std::size_t shares = std::size_t{std::max(workers, 1u)} * 4;
    auto run = [&](unsigned worker) {
        bool failed = false;
        try {
            begin(worker);
            std::size_t first = next.load(std::memory_order_relaxed);
            while (!stop.load(std::memory_order_relaxed)) {
                // A run of items at a time, a share of those left, down to
                // one: few takes from the shared count, and the last items
                // still spread over the workers one by one.
                std::size_t take = 0;
                while (first < items) {
                    take = std::max<std::size_t>(1, (items - first) / shares);
                    if (next.compare_exchange_weak(first, first + take, std::memory_order_relaxed)) {
                        break;
                    }
                    take = 0;  // `first` is now the count another worker left
                }
                if (take == 0) {
                    break;
                }
                for (std::size_t item = first; item < first + take && !stop.load(std::memory_order_relaxed); ++item) {
                    work(worker, item);
                }
                first = next.load(std::memory_order_relaxed);
            }
        } catch (...) {
            failed = true;
            stop.store(true, std::memory_order_relaxed);
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) {
                error = std::current_exception();
            }
        }
        end(worker, failed);
    };
    if (workers > 1) {
        pool::Batch batch;
        batch.run = [](void *context, unsigned worker) { (*static_cast<decltype(run) *>(context))(worker); };
        batch.context = &run;
        pool::offer(batch, workers);
        run(0);
        pool::withdraw(batch);
    } else {
        run(0);
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace quorvex
