// The state-machine framework of the HTTP server and client, and the intrusive,
// thread-safe reference count that shares their machines and requests between threads.
//
// Every network conversation is a machine: a class T holding its data and its state
// functions (members of T taking `const T::message_t&` and returning a `trigger`). The
// machine is used as `refCountedTimeSlicer<T, trigger>`, which adds the current state
// and the reference count. A runner thread gives every machine one time slice per pass
// (`timeSliceMachines`) and then waits on the union of the sockets the answers named
// (`waitForSockets`).
//
// A machine class T provides:
//   using message_t = fsmMessage;
//   static state_t initialState();   // the state a new machine starts in
// and changes state from inside its state functions with `stateTransition(*this, &T::x)`.
#pragma once

#include "foundation/net/socket_ops.h"
#include "foundation/threading.h"

#include <cstdint>
#include <utility>
#include <vector>

// Intrusive reference count, safe to change from any thread. A new object has count 0;
// the first refPtr made from it brings it to 1, and the refPtr that drops the last
// reference deletes the object through its virtual destructor.
class refCountBaseMT {
public:
    refCountBaseMT() = default;
    // A copy is a new object: it starts without holders.
    refCountBaseMT(const refCountBaseMT &) : m_count(0) {}
    refCountBaseMT &operator=(const refCountBaseMT &) { return *this; }
    virtual ~refCountBaseMT() = default;

    void addRef() {
        stackLock sl(m_lock);
        ++m_count;
    }
    // The count after the decrement; deletes nothing itself.
    uint32_t release() {
        stackLock sl(m_lock);
        return --m_count;
    }
    uint32_t refCount() {
        stackLock sl(m_lock);
        return m_count;
    }

private:
    uint32_t m_count = 0;
    Vantor_namespace::mutex m_lock;
};

// Owns one reference to a T (derived from refCountBaseMT) while it is not null.
template <class T>
class refPtr {
public:
    refPtr() = default;
    refPtr(T *p) : m_p(p) {
        if (m_p) m_p->addRef();
    }
    refPtr(const refPtr &o) : m_p(o.m_p) {
        if (m_p) m_p->addRef();
    }
    refPtr(refPtr &&o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    // A refPtr of a derived machine converts to one of its base.
    template <class U>
    refPtr(const refPtr<U> &o) : m_p(o.get()) {
        if (m_p) m_p->addRef();
    }
    ~refPtr() { drop(m_p); }

    refPtr &operator=(const refPtr &o) {
        if (m_p == o.m_p) return *this;
        // Take the new reference before dropping the old one: the old object may be
        // what keeps the new one alive.
        T *old = m_p;
        m_p = o.m_p;
        if (m_p) m_p->addRef();
        drop(old);
        return *this;
    }
    refPtr &operator=(refPtr &&o) noexcept {
        if (this != &o) {
            T *old = m_p;
            m_p = o.m_p;
            o.m_p = nullptr;
            drop(old);
        }
        return *this;
    }

    T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    T &operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const refPtr &o) const { return m_p == o.m_p; }
    bool operator!=(const refPtr &o) const { return m_p != o.m_p; }

private:
    static void drop(T *p) {
        if (p && p->release() == 0) delete p;
    }

    T *m_p = nullptr;
};

// The answer of every state function.
struct trigger {
    bool done = false;     // finished: the runner removes the machine
    bool runAgain = false; // call the machine again at once, in the same pass
    std::vector<socketOps::tSOCKET> readSockets;
    std::vector<socketOps::tSOCKET> writeSockets;
    // The longest the runner may sleep before this machine's next slice, in
    // milliseconds, when none of its sockets becomes ready sooner (a time-out of its
    // own). -1: no limit; a waiting answer without sockets then waits for the runner to
    // be woken. 0: the machine asks to be polled at short intervals.
    int32_t waitMs = -1;

    trigger() = default;
    trigger(bool done_, bool runAgain_) : done(done_), runAgain(runAgain_) {}
};

// The message every state function receives (each machine names it message_t).
struct fsmMessage {
    enum : int32_t {
        exitState = 0,  // the state is being left
        enterState = 1, // the state has just become current
        timeSlice = 2,  // do one step of work
        stop = 3        // the server is stopping (listeners only)
    };
    int32_t type;
};

// T plus its current state. The constructor forwards to T and sets T::initialState()
// without any enterState message.
template <class T, class TRIGGER>
class fsm : public T {
public:
    typedef typename T::message_t message_t;
    typedef TRIGGER (T::*state_t)(const message_t &);

    template <class... A>
    explicit fsm(A &&...args) : T(std::forward<A>(args)...), m_state(T::initialState()) {}

    TRIGGER dispatch(const message_t &m) { return (this->*m_state)(m); }

    // Leaving a state sends it exitState, entering the new one sends enterState; both
    // answers are discarded. A transition to the current state does nothing.
    void stateTransition(state_t newState) {
        if (newState == m_state) return;
        message_t m{};
        m.type = message_t::exitState;
        (this->*m_state)(m);
        m_state = newState;
        m.type = message_t::enterState;
        (this->*m_state)(m);
    }

    state_t currentState() const { return m_state; }

private:
    state_t m_state;
};

// Called by a state function of T: moves the fsm that T is part of to a new state.
// T must live inside an fsm<T, TRIGGER> (as every machine built by
// refCountedTimeSlicer does).
template <class T, class TRIGGER>
void stateTransition(T &machine, TRIGGER (T::*newState)(const typename T::message_t &)) {
    static_cast<fsm<T, TRIGGER> &>(machine).stateTransition(newState);
}

// A shared machine: the fsm with a reference count.
template <class T, class TRIGGER>
class refCountedTimeSlicer : public fsm<T, TRIGGER>, public refCountBaseMT {
public:
    typedef typename T::message_t message_t;

    template <class... A>
    explicit refCountedTimeSlicer(A &&...args) : fsm<T, TRIGGER>(std::forward<A>(args)...) {}
    ~refCountedTimeSlicer() override = default;

    TRIGGER timeSlice() {
        message_t m{};
        m.type = message_t::timeSlice;
        return this->dispatch(m);
    }
    TRIGGER stop() {
        message_t m{};
        m.type = message_t::stop;
        return this->dispatch(m);
    }
};

// What a pass learnt about the sleep that may follow it.
struct sliceSummary {
    bool unfinished = false; // a machine used up its slices and still asks to run again
    int32_t waitMs = -1;     // the smallest waitMs of the waiting answers; -1: none
};

// One runner pass over a list of machines: each gets a time slice; an answer with
// runAgain is followed at once by another slice of the same machine (at most
// maxSlices slices per machine when maxSlices > 0; a machine that used them all
// contributes no sockets). The sockets of the waiting answers are appended to the two
// vectors. Machines that answered done get no further slice and are removed after the
// walk, highest position first, which deletes those nobody else holds.
template <class M>
void timeSliceMachines(std::vector<refPtr<M>> &machines, std::vector<socketOps::tSOCKET> &readSockets,
                       std::vector<socketOps::tSOCKET> &writeSockets, int maxSlices = 0,
                       sliceSummary *summary = nullptr) {
    std::vector<size_t> finished;
    for (size_t i = 0; i < machines.size(); ++i) {
        // Hold the machine for the slice: a state may reach code that drops list entries.
        refPtr<M> m = machines[i];
        for (int slices = 1;; ++slices) {
            trigger t = m->timeSlice();
            if (t.done) {
                finished.push_back(i);
                break;
            }
            if (t.runAgain) {
                if (maxSlices > 0 && slices >= maxSlices) {
                    if (summary) summary->unfinished = true;
                    break;
                }
                continue;
            }
            if (summary && t.waitMs >= 0 && (summary->waitMs < 0 || t.waitMs < summary->waitMs))
                summary->waitMs = t.waitMs;
            readSockets.insert(readSockets.end(), t.readSockets.begin(), t.readSockets.end());
            writeSockets.insert(writeSockets.end(), t.writeSockets.begin(), t.writeSockets.end());
            break;
        }
    }
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) machines.erase(machines.begin() + *it);
}

// Waits until one of the sockets is ready for reading (read vector) or writing (write
// vector), or has an error or hang-up, at most timeoutMs milliseconds (-1: no limit).
// With both vectors empty it only sleeps for the time-out. Negative descriptors are
// skipped. Returns poll's result; callers look at their sockets themselves afterwards.
int waitForSockets(const std::vector<socketOps::tSOCKET> &readSockets,
                   const std::vector<socketOps::tSOCKET> &writeSockets, int timeoutMs = -1);
