/*
 * Exercises the reference-counted pointer, the message-driven state machine, the pass that runs a
 * list of machines, and the socket wait. The pointer tests read the object's own count and a
 * global tally of destructor runs. The machines are small fakes that write what they receive into
 * storage owned by the test. A pass calls each machine in list order, drops those that report done
 * and gathers the sockets the others wait on. The last test checks the wait itself on a real pipe.
 */
#include "foundation/net/state_machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Shared by the pointer tests, so each one sets it to zero first; objects still held when a test
// ends are deleted after its last check.
std::atomic<int> gDeleted{0};

struct counted : public refCountBaseMT {
    ~counted() override { ++gDeleted; }
};

TEST(RefPtr, CountsHoldersAndDeletesWithTheLast) {
    gDeleted = 0;
    // A new object starts at zero, not one: the first refPtr built from the raw pointer brings the
    // count to 1.
    counted *raw = new counted;
    EXPECT_EQ(raw->refCount(), 0u);
    {
        refPtr<counted> a(raw);
        EXPECT_EQ(raw->refCount(), 1u);
        refPtr<counted> b(a);
        EXPECT_EQ(raw->refCount(), 2u);
        // Assigning an object to its own holder must not let the count touch zero on the way, or
        // the object would be deleted while still in use.
        a = a; // self
        a = b; // same object
        EXPECT_EQ(raw->refCount(), 2u);
        refPtr<counted> c;
        c = b;
        EXPECT_EQ(raw->refCount(), 3u);
        c = refPtr<counted>(); // drops one
        EXPECT_EQ(raw->refCount(), 2u);
        // A move hands the reference over: the count stays 2, now held by a and moved, and b is
        // left empty.
        refPtr<counted> moved(std::move(b));
        EXPECT_EQ(raw->refCount(), 2u);
        EXPECT_FALSE(b);
        EXPECT_EQ(gDeleted, 0);
    }
    EXPECT_EQ(gDeleted, 1);

    // Reassigning the last holder deletes the old object and keeps the new one.
    refPtr<counted> p(new counted);
    counted *second = new counted;
    p = refPtr<counted>(second);
    EXPECT_EQ(gDeleted, 2);
    EXPECT_EQ(p.get(), second);
    EXPECT_EQ(second->refCount(), 1u);
}

struct node : public refCountBaseMT {
    refPtr<node> next;
    ~node() override { ++gDeleted; }
};

TEST(RefPtr, AssigningFromAMemberOfTheOldObjectIsSafe) {
    gDeleted = 0;
    refPtr<node> head(new node);
    head->next = refPtr<node>(new node);
    // The new object must be retained before the old head is released, because the old head's next
    // dies with it. The new node's count goes 1, 2 and back to 1.
    head = head->next; // the old head held the only other reference to the new one
    EXPECT_EQ(gDeleted, 1);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->refCount(), 1u);
}

TEST(RefPtr, CopiesOnManyThreadsKeepTheCountExact) {
    gDeleted = 0;
    refPtr<counted> shared(new counted);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread captures its own copy of the pointer. These copies are gone once the threads
        // are joined, which leaves the count at 1.
        threads.emplace_back([shared] {
            for (int i = 0; i < 20000; ++i) {
                refPtr<counted> a(shared);
                refPtr<counted> b;
                b = a;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(shared->refCount(), 1u);
    shared = refPtr<counted>();
    EXPECT_EQ(gDeleted, 1);
}

// A machine that records every message its states receive.
struct recorder {
    using message_t = fsmMessage;
    typedef trigger (recorder::*state_t)(const message_t &);
    static state_t initialState() { return &recorder::first; }

    explicit recorder(std::string *log) : m_log(log) {}

    // The log entry is the state name and the numeric message type, so "first:0" means that first
    // received type 0.
    void note(const char *state, const message_t &m) { *m_log += std::string(state) + ":" + std::to_string(m.type) + " "; }

    trigger first(const message_t &m) {
        note("first", m);
        if (m.type == message_t::timeSlice) {
            stateTransition(*this, &recorder::first); // to itself: nothing
            stateTransition(*this, &recorder::second);
            // The answer is not done but run again. It reaches the caller of timeSlice even though
            // the state has already changed to second.
            return trigger(false, true);
        }
        return trigger(true, false); // discarded by the transition
    }
    trigger second(const message_t &m) {
        note("second", m);
        if (m.type == message_t::timeSlice) return trigger(false, false);
        return trigger(true, true); // discarded as well
    }

    // Not owned; the string must outlive the machine.
    std::string *m_log;
};

TEST(Fsm, TransitionsSendExitThenEnterAndIgnoreTheirAnswers) {
    std::string log;
    refPtr<refCountedTimeSlicer<recorder, trigger>> m(new refCountedTimeSlicer<recorder, trigger>(&log));
    EXPECT_EQ(log, ""); // construction sends no enterState
    EXPECT_TRUE(m->currentState() == &recorder::first);

    trigger t = m->timeSlice();
    EXPECT_FALSE(t.done);
    EXPECT_TRUE(t.runAgain);
    // Three messages from one slice: the time slice itself (2), the exit to first (0) and the
    // enter to second (1). The transition of first to itself adds no entry.
    EXPECT_EQ(log, "first:2 first:0 second:1 ");
    EXPECT_TRUE(m->currentState() == &recorder::second);

    log.clear();
    t = m->stop();
    EXPECT_EQ(log, "second:3 ");
    EXPECT_TRUE(t.done); // the state's own answer counts
}

// A machine whose answers follow a script, one per time slice.
struct scripted {
    using message_t = fsmMessage;
    typedef trigger (scripted::*state_t)(const message_t &);
    static state_t initialState() { return &scripted::run; }

    scripted(int id, std::vector<trigger> script, std::vector<int> *calls)
        : m_id(id), m_script(std::move(script)), m_calls(calls) {}

    trigger run(const message_t &) {
        m_calls->push_back(m_id);
        // Past the end of the script the machine waits on socket 100 + m_id, so a call too many
        // would show up in the collected sockets as well as in the call list.
        if (m_next < m_script.size()) return m_script[m_next++];
        trigger t;
        t.readSockets.push_back(100 + m_id);
        return t;
    }

    int m_id;
    std::vector<trigger> m_script;
    size_t m_next = 0;
    std::vector<int> *m_calls;
};

typedef refCountedTimeSlicer<scripted, trigger> scriptedMachine;

// A negative number means no socket on that side.
trigger waitOn(int r, int w) {
    trigger t;
    if (r >= 0) t.readSockets.push_back(r);
    if (w >= 0) t.writeSockets.push_back(w);
    return t;
}

TEST(RunnerPass, RemovesFinishedHighestFirstAndCollectsWaitingSockets) {
    std::vector<int> calls;
    std::vector<refPtr<scriptedMachine>> list;
    trigger again(false, true);
    again.readSockets.push_back(999); // sockets of a run-again answer are not collected
    list.emplace_back(new scriptedMachine(0, std::vector<trigger>{waitOn(10, -1)}, &calls));
    list.emplace_back(new scriptedMachine(1, std::vector<trigger>{trigger(true, false)}, &calls));
    list.emplace_back(new scriptedMachine(2, std::vector<trigger>{again, again, waitOn(-1, 12)}, &calls));
    list.emplace_back(new scriptedMachine(3, std::vector<trigger>{trigger(true, true)}, &calls));
    list.emplace_back(new scriptedMachine(4, std::vector<trigger>{waitOn(14, 15)}, &calls));

    // The read list starts with an entry of its own to show that the pass appends and does not
    // clear.
    std::vector<socketOps::tSOCKET> r{1}, w;
    timeSliceMachines(list, r, w);
    // Machine 2 is run three times in a row before machine 3 gets its turn. Machine 3 answers done
    // and run again together and is still called once: done wins.
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 2, 2, 3, 4}));
    EXPECT_EQ(r, (std::vector<socketOps::tSOCKET>{1, 10, 14}));
    EXPECT_EQ(w, (std::vector<socketOps::tSOCKET>{12, 15}));
    // Machines 1 and 3 are gone and the rest keep their order. Removing index 1 first would move
    // machine 3 to index 2, which is why the order of removal matters.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->m_id, 0);
    EXPECT_EQ(list[1]->m_id, 2);
    EXPECT_EQ(list[2]->m_id, 4);
}

TEST(RunnerPass, SliceLimitStopsARunAgainMachineWithoutItsSockets) {
    std::vector<int> calls;
    trigger again(false, true);
    again.readSockets.push_back(7);
    std::vector<refPtr<scriptedMachine>> list;
    list.emplace_back(new scriptedMachine(0, std::vector<trigger>(10, again), &calls));
    std::vector<socketOps::tSOCKET> r, w;
    // The script holds ten run-again answers, but the limit of 5 ends the turn. The machine stays
    // in the list for a later pass.
    timeSliceMachines(list, r, w, 5);
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(list.size(), 1u);
}

TEST(WaitForSockets, WakesOnReadableAndWritableAndTimesOut) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Nothing to wait on: only the time-out.
    EXPECT_EQ(waitForSockets({}, {}, 10), 0);
    // The -1 entry neither counts as ready nor makes the call fail.
    EXPECT_EQ(waitForSockets({p[0], -1}, {}, 10), 0);
    // The write end of an empty pipe is writable at once.
    EXPECT_EQ(waitForSockets({p[0]}, {p[1]}, 5000), 1);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // The same descriptor given twice counts once.
    EXPECT_EQ(waitForSockets({p[0], p[0]}, {}, 5000), 1);
    close(p[0]);
    close(p[1]);
}

} // namespace
