// A broadcaster or title sender on its own thread, as the endpoint manager holds it:
// something to start, join and delete, whatever its body is.
#pragma once

#include <utility>

#include "foundation/threading.h"

class outputThread {
public:
    virtual ~outputThread() = default;
    // thread::start's texts on failure.
    virtual void start() = 0;
    virtual int join() = 0;
};

// X's int run() on its own thread. Joins before X goes, so deleting a running object
// waits for its body to end.
template <class X>
class outputThreadOf : public Tthread<X>, public outputThread {
public:
    template <class... A>
    explicit outputThreadOf(A &&...args) : Tthread<X>(std::forward<A>(args)...) {}
    ~outputThreadOf() override { thread_CORE::join(); }

    void start() override { Tthread<X>::start(); }
    int join() override { return thread_CORE::join(); }
    X &body() { return *this; }
};
