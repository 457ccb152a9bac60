#include "core/parallel.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <new>

namespace quorvex::pool {

namespace {

struct Task {
    Batch *batch;
    unsigned worker;
};

// How long a kept thread waits for work before it ends: long enough for the
// next batch of a program that queries in a loop, short enough that one that
// asked for threads once soon has none left (Python warns of a fork while
// other threads live, and each holds a stack's address space).
constexpr std::chrono::milliseconds linger{250};
// How long a thread that finished a worker watches for the next one before
// it sleeps: a batch that follows at once (a program querying in a loop) is
// then taken up at once, on a thread whose caches still hold the index,
// where waking a sleeping thread takes tens of microseconds.
constexpr std::chrono::microseconds watch{50};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

struct Pool {
    std::mutex mutex;
    std::condition_variable work;  // free threads wait here
    std::condition_variable done;  // withdrawing batches wait here
    std::deque<Task> queue;
    unsigned threads = 0;  // kept threads alive
    unsigned busy = 0;     // of them, running a worker
    std::atomic<std::size_t> queued{0};  // queue.size(), read without the lock
    // In a forked child, the pool it was forked with: never used again, and
    // kept only so that a leak checker sees it still held.
    Pool *parent = nullptr;
};

namespace {

// The kept threads' pool, made on first use and never destroyed (its threads
// may outlive static destruction); none where memory was short, and batches
// then run on their calling threads alone. A forked child starts with a new
// one: the parent's threads are not in it, and its lock may have been held.
Pool *current = nullptr;
std::once_flag made;

void forked_child() {
    Pool *child = new (std::nothrow) Pool;
    if (child != nullptr) {
        child->parent = current;
    }
    current = child;
}

Pool *the_pool() noexcept {
    try {
        std::call_once(made, [] {
            current = new (std::nothrow) Pool;
            pthread_atfork(nullptr, nullptr, forked_child);
        });
    } catch (...) {
        return nullptr;
    }
    return current;
}

void serve(Pool *pool) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        if (!pool->work.wait_for(lock, linger, [pool] { return !pool->queue.empty(); })) {
            --pool->threads;
            return;
        }
        const Task task = pool->queue.front();
        pool->queue.pop_front();
        pool->queued.store(pool->queue.size(), std::memory_order_relaxed);
        ++task.batch->running;
        ++pool->busy;
        lock.unlock();
        task.batch->run(task.batch->context, task.worker);  // catches what it throws
        lock.lock();
        --pool->busy;
        if (--task.batch->running == 0) {
            pool->done.notify_all();
        }
        if (pool->queue.empty()) {
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + watch;
            while (pool->queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
                relax();
            }
            lock.lock();
        }
    }
}

}  // namespace

void offer(Batch &batch, unsigned workers) noexcept {
    Pool *const kept = the_pool();
    if (kept == nullptr) {
        return;
    }
    Pool &pool = *kept;
    std::lock_guard<std::mutex> lock(pool.mutex);
    batch.offered_to = kept;
    unsigned offered = 0;
    try {
        for (unsigned w = 1; w < workers; ++w) {
            pool.queue.push_back({&batch, w});
            ++offered;
        }
    } catch (...) {
        // Memory short: the batch runs on the workers offered.
    }
    pool.queued.store(pool.queue.size(), std::memory_order_relaxed);
    // Threads enough for every waiting worker, as far as they can be started
    // (the free ones may yet be on their way to workers offered before).
    const std::size_t wanted = pool.queue.size();
    while (pool.threads - pool.busy < wanted) {
        try {
            std::thread(serve, &pool).detach();
        } catch (...) {
            break;  // no more threads to be had: those there are take the rest
        }
        ++pool.threads;
    }
    for (unsigned i = 0; i < offered; ++i) {
        pool.work.notify_one();
    }
}

void withdraw(Batch &batch) noexcept {
    if (batch.offered_to == nullptr) {
        return;  // nothing was offered
    }
    Pool &pool = *batch.offered_to;
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (auto it = pool.queue.begin(); it != pool.queue.end();) {
        it = it->batch == &batch ? pool.queue.erase(it) : it + 1;
    }
    pool.queued.store(pool.queue.size(), std::memory_order_relaxed);
    pool.done.wait(lock, [&batch] { return batch.running == 0; });
}

}  // namespace quorvex::pool
