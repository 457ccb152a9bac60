// The object's lock (core/object_lock.h) from Python: how a method that
// reads or changes an object holds it beside the interpreter lock.
//
// The rule that keeps the two from deadlocking: no thread waits for an
// object's lock while it holds the interpreter lock. A method releases the
// interpreter, takes the object's lock, and takes the interpreter back only
// when its work needs Python objects (a fit that reads the caller's lists in
// place, a property read that builds them). Queries take the object's lock
// inside the core with the interpreter released, and let it go before they
// take the interpreter back to build their results.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "core/base.h"
#include "core/object_lock.h"

namespace quorvex::module {

namespace py = pybind11;

// The object's lock held shared, taken with the interpreter released.
inline SharedHold hold_shared(const Base &self) {
    py::gil_scoped_release release;
    return SharedHold(self.object_lock());
}
// The object's lock held alone, taken with the interpreter released.
inline ExclusiveHold hold_alone(const Base &self) {
    py::gil_scoped_release release;
    return ExclusiveHold(self.object_lock());
}

// A removal still pending (core/pending_removal.h) cut out of the tables,
// with the object's lock held alone: what every read and change of the
// tables does first. (A Python object is never const: reads take it so
// only to show that they change nothing the caller can see.)
inline void settle_pending(const Base &self) {
    Base &object = const_cast<Base &>(self);
    if (object.pending_removal) {
        py::gil_scoped_release release;
        object.pending_removal->settle(object);
    }
}

// f() with the object's lock held shared and the interpreter held: reads
// that build Python objects (property reads, saves, pickles), of tables
// with no removal pending.
template <class F>
decltype(auto) reading(const Base &self, F &&f) {
    for (;;) {
        {
            SharedHold hold = hold_shared(self);
            if (!self.pending_removal) {
                return std::forward<F>(f)();
            }
        }
        ExclusiveHold hold = hold_alone(self);
        settle_pending(self);
    }
}

// The same for reads of what a pending removal leaves as it is (settings,
// the analyzer).
template <class F>
decltype(auto) reading_settings(const Base &self, F &&f) {
    SharedHold hold = hold_shared(self);
    return std::forward<F>(f)();
}

// f() with the object's lock held alone and the interpreter held: changes,
// of tables with no removal pending.
template <class F>
decltype(auto) changing(const Base &self, F &&f) {
    ExclusiveHold hold = hold_alone(self);
    settle_pending(self);
    return std::forward<F>(f)();
}

// The same for a change that replaces every table, and any pending removal
// with them (a fit, a load): nothing to settle first.
template <class F>
decltype(auto) replacing(const Base &self, F &&f) {
    ExclusiveHold hold = hold_alone(self);
    return std::forward<F>(f)();
}

// f() with the interpreter released: native work that takes the object's
// lock itself (the queries of core/base.h).
template <class F>
decltype(auto) released(F &&f) {
    py::gil_scoped_release release;
    return std::forward<F>(f)();
}

// A method bound through a member function pointer, run under the lock.
template <class Class, class R, class Owner, class... Args>
auto changing_method(R (Owner::*method)(Args...)) {
    return [method](Class &self, Args... args) -> R {
        return changing(self, [&]() -> R { return (self.*method)(std::forward<Args>(args)...); });
    };
}

}  // namespace quorvex::module
