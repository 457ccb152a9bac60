// The readers-writer lock of one object: queries (and saves, pickles,
// property reads) share it, changes (fits, loads, property writes) hold it
// alone. A change waits for the queries in progress and keeps new ones out;
// queries arriving while a change waits queue behind it, so that a stream of
// overlapping queries cannot put a change off for ever. Turns alternate the
// other way too: a change that ends lets in every query queued behind it,
// together, before the next change, so that a stream of changes cannot put
// a query off for ever either.
//
// The lock belongs to the object, not to its state: moving a new state into
// the object (as every change does, under the lock) leaves the lock as it is.
//
// A thread that asks again for a lock it holds gets it again when both holds
// are shared; any other second hold (a change from inside a query or a
// change, which a Python callback run during one could ask for) throws
// std::logic_error instead of waiting for itself for ever.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvex {

class ObjectLock {
public:
    ObjectLock() = default;
    // A new object gets its own lock; an object moved into keeps its own.
    ObjectLock(const ObjectLock &) : ObjectLock() {}
    ObjectLock(ObjectLock &&) noexcept : ObjectLock() {}
    ObjectLock &operator=(const ObjectLock &) { return *this; }
    ObjectLock &operator=(ObjectLock &&) noexcept { return *this; }

    void lock_shared() {
        Hold *hold = held();
        if (hold != nullptr) {
            if (hold->exclusive) {
                refuse();
            }
            ++hold->count;
            return;
        }
        {
            std::unique_lock<std::mutex> guard(mutex_);
            if (writing_ || waiting_writers_ > 0) {
                // Behind the change at hand: let in when it ends, already
                // counted among the readers then (so that no change waiting
                // next can slip in before this query has woken).
                const std::uint64_t turn = readers_turn_;
                ++waiting_readers_;
                readable_.wait(guard, [this, turn] { return readers_turn_ != turn; });
            } else {
                ++readers_;
            }
        }
        holds().push_back({this, false, 1});
    }
    void unlock_shared() {
        Hold *hold = held();
        if (hold != nullptr && --hold->count > 0) {
            return;
        }
        forget();
        std::lock_guard<std::mutex> guard(mutex_);
        if (--readers_ == 0 && waiting_writers_ > 0) {
            writable_.notify_one();
        }
    }
    void lock() {
        if (held() != nullptr) {
            refuse();
        }
        {
            std::unique_lock<std::mutex> guard(mutex_);
            ++waiting_writers_;
            writable_.wait(guard, [this] { return !writing_ && readers_ == 0; });
            --waiting_writers_;
            writing_ = true;
        }
        holds().push_back({this, true, 1});
    }
    void unlock() {
        forget();
        std::lock_guard<std::mutex> guard(mutex_);
        writing_ = false;
        if (waiting_readers_ > 0) {
            readers_ += waiting_readers_;
            waiting_readers_ = 0;
            ++readers_turn_;
            readable_.notify_all();
        } else if (waiting_writers_ > 0) {
            writable_.notify_one();
        }
    }

private:
    struct Hold {
        const ObjectLock *lock;
        bool exclusive;
        std::size_t count;
    };
    // The locks this thread holds: a handful at most.
    static std::vector<Hold> &holds() {
        static thread_local std::vector<Hold> held;
        return held;
    }
    Hold *held() const {
        for (Hold &hold : holds()) {
            if (hold.lock == this) {
                return &hold;
            }
        }
        return nullptr;
    }
    void forget() const {
        std::vector<Hold> &all = holds();
        all.erase(std::remove_if(all.begin(), all.end(), [this](const Hold &h) { return h.lock == this; }),
                  all.end());
    }
    [[noreturn]] static void refuse() {
        throw std::logic_error("The object is in use by this thread already: it cannot be changed from inside "
                               "one of its own calls");
    }

    std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::size_t readers_ = 0;
    std::size_t waiting_readers_ = 0;
    std::size_t waiting_writers_ = 0;
    std::uint64_t readers_turn_ = 0;  // counts the turns that let queued readers in
    bool writing_ = false;
};

// Scoped holds of an ObjectLock.
class SharedHold {
public:
    explicit SharedHold(ObjectLock &lock) : lock_(&lock) { lock.lock_shared(); }
    SharedHold(SharedHold &&other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    SharedHold(const SharedHold &) = delete;
    SharedHold &operator=(const SharedHold &) = delete;
    SharedHold &operator=(SharedHold &&) = delete;
    ~SharedHold() { release(); }
    void release() {
        if (lock_ != nullptr) {
            std::exchange(lock_, nullptr)->unlock_shared();
        }
    }

private:
    ObjectLock *lock_;
};

class ExclusiveHold {
public:
    explicit ExclusiveHold(ObjectLock &lock) : lock_(&lock) { lock.lock(); }
    ExclusiveHold(ExclusiveHold &&other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ExclusiveHold(const ExclusiveHold &) = delete;
    ExclusiveHold &operator=(const ExclusiveHold &) = delete;
    ExclusiveHold &operator=(ExclusiveHold &&) = delete;
    ~ExclusiveHold() {
        if (lock_ != nullptr) {
            lock_->unlock();
        }
    }

private:
    ObjectLock *lock_;
};

}  // namespace quorvex
