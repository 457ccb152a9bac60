// A batch of independent items on native worker threads: each worker takes
// the next item not yet taken until none is left, so that cheap and costly
// items even out. The calling thread is one of the workers (and, when no
// thread can be started, the only one). The first
// failure stops the others (after their current item) and is rethrown here
// once every worker has stopped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvex {

// The number of workers for `threads` (0: one per core) and `items`.
inline unsigned workers_for(unsigned threads, std::size_t items) {
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    return static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(items, 1)));
}

// Runs `begin(worker)` once per worker, then `work(worker, item)` for items
// 0 .. items − 1 spread over the workers, then `end(worker, failed)`.
template <class Begin, class Work, class End>
void run_parallel(std::size_t items, unsigned workers, Begin begin, Work work, End end) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto run = [&](unsigned worker) {
        bool failed = false;
        try {
            begin(worker);
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
                if (item >= items) {
                    break;
                }
                work(worker, item);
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
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers > 0 ? workers - 1 : 0);
        for (unsigned w = 1; w < workers; ++w) {
            threads.emplace_back(run, w);
        }
    } catch (...) {
        // No more threads to be had: the batch runs on those there are.
    }
    run(0);
    for (std::thread &thread : threads) {
        thread.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace quorvex
