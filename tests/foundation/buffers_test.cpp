#include "foundation/buffers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i * 7);
    return v;
}

std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// Starts a ring's positions wherever a test needs them.
class presetRing : public lockedRingBuffer {
public:
    presetRing(uint32_t size, uint32_t pos) : lockedRingBuffer(size) { presetPositions(pos); }
};

TEST(LockedRingBuffer, SizeMustBeAPowerOfTwo) {
    for (uint32_t bad : {0u, 3u, 1000u, 262145u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(lockedRingBuffer r(bad), std::logic_error);
    }
    for (uint32_t good : {1u, 2u, 262144u, 1048576u}) {
        lockedRingBuffer r(good);
        EXPECT_EQ(r.size(), good);
        EXPECT_EQ(r.lockedSpace(), good);
        EXPECT_EQ(r.lockedFill(), 0u);
    }
}

TEST(LockedRingBuffer, ShortWritesAndReads) {
    lockedRingBuffer r(16);
    auto in = pattern(20);
    uint8_t out[32];
    EXPECT_EQ(r.read(out, 5), 0u); // empty
    EXPECT_EQ(r.write(in.data(), 20), 16u); // only the free amount
    EXPECT_EQ(r.write(in.data(), 1), 0u);   // full
    EXPECT_EQ(r.lockedFill(), 16u);
    EXPECT_EQ(r.lockedSpace(), 0u);
    EXPECT_EQ(r.read(out, 32), 16u);
    EXPECT_TRUE(std::equal(out, out + 16, in.begin()));
    r.write(in.data(), 9);
    r.clear();
    EXPECT_EQ(r.lockedFill(), 0u);
    EXPECT_EQ(r.lockedSpace(), r.size());
    EXPECT_EQ(r.read(out, 1), 0u);
}

// Ring positions start at `start`; each step writes `write` bytes then reads `read`.
TEST(LockedRingBuffer, WrapAroundOfStorageAndOfThePositions) {
    struct Case {
        const char *name;
        uint32_t start;
        std::vector<std::pair<uint32_t, uint32_t>> steps;
    } cases[] = {
        {"storage end", 0, {{10, 8}, {12, 14}}},
        {"positions cross 2^32 on write", 0xFFFFFFF8u, {{14, 2}, {4, 16}}},
        {"positions cross 2^32 on read", 0xFFFFFFFCu, {{3, 0}, {13, 16}}},
        {"many laps across 2^32", 0xFFFFFFE0u, {{16, 16}, {16, 9}, {9, 16}, {16, 16}, {7, 7}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        presetRing r(16, c.start);
        std::vector<uint8_t> written, read;
        uint8_t next = 1;
        for (auto [w, rd] : c.steps) {
            auto chunk = pattern(w, next);
            next = static_cast<uint8_t>(next + 31);
            uint32_t stored = r.write(chunk.data(), w);
            written.insert(written.end(), chunk.begin(), chunk.begin() + stored);
            std::vector<uint8_t> out(rd);
            uint32_t got = r.read(out.data(), rd);
            read.insert(read.end(), out.begin(), out.begin() + got);
            uint32_t held = static_cast<uint32_t>(written.size() - read.size());
            EXPECT_EQ(r.lockedFill(), held);
            EXPECT_EQ(r.lockedSpace(), 16u - held);
        }
        EXPECT_EQ(read, std::vector<uint8_t>(written.begin(), written.begin() + read.size()));
    }
}

TEST(LockedRingBuffer, OneWriterOneReaderLoseNothing) {
    lockedRingBuffer r(4096);
    constexpr size_t total = 1 << 20;
    auto in = pattern(total);
    std::vector<uint8_t> out;
    out.reserve(total);
    std::thread writer([&] {
        size_t done = 0;
        while (done < total) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(1500, total - done));
            if (r.lockedSpace() < n) {
                std::this_thread::yield();
                continue;
            }
            ASSERT_EQ(r.write(in.data() + done, n), n);
            done += n;
        }
    });
    uint8_t buf[1000];
    while (out.size() < total) {
        uint32_t n = r.read(buf, std::min<uint32_t>(sizeof buf, r.lockedFill()));
        out.insert(out.end(), buf, buf + n);
        if (n == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(out == in);
}

TEST(LockedRingBuffer, WaitForSpaceIsWokenByReadAndClear) {
    using clock = std::chrono::steady_clock;
    lockedRingBuffer r(1024);
    auto in = pattern(1024);
    EXPECT_TRUE(r.waitForSpace(1024, 0));
    ASSERT_EQ(r.write(in.data(), 1000), 1000u);
    EXPECT_TRUE(r.waitForSpace(24, 0));
    EXPECT_FALSE(r.waitForSpace(25, 0));
    auto t0 = clock::now();
    EXPECT_FALSE(r.waitForSpace(25, 30)) << "nobody reads: the time-out ends the wait";
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(25));
    EXPECT_FALSE(r.waitForSpace(1025, 10)) << "more than the ring holds never fits";

    // A waiter with a long limit returns as soon as a reader makes the room; reads
    // too small to make it do not end the wait.
    for (bool byClear : {false, true}) {
        SCOPED_TRACE(byClear ? "clear" : "read");
        r.clear();
        ASSERT_EQ(r.write(in.data(), 1024), 1024u);
        bool got = false;
        std::atomic<bool> returned{false};
        t0 = clock::now();
        std::thread waiter([&] {
            got = r.waitForSpace(500, 20000);
            returned = true;
        });
        uint8_t buf[512];
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(r.read(buf, 100), 100u);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(returned.load()) << "100 free bytes are not 500";
        if (byClear)
            r.clear();
        else
            EXPECT_EQ(r.read(buf, 400), 400u);
        waiter.join();
        EXPECT_TRUE(got);
        EXPECT_LT(clock::now() - t0, std::chrono::seconds(10)) << "woken, not timed out";
    }
}

// Peeks and discards from any position, across the storage end and the 2^32 wrap.
TEST(LockedRingBuffer, PeekAndDiscardTakeFromTheOldestBytes) {
    struct Case {
        const char *name;
        uint32_t start;
        uint32_t held;
        uint32_t peekOffset, peekWanted, peekGot;
        uint32_t discard, dropped;
    } cases[] = {
        {"inside the storage", 0, 10, 3, 4, 4, 2, 2},
        {"across the storage end", 12, 10, 2, 8, 8, 6, 6},
        {"across 2^32", 0xFFFFFFFAu, 12, 1, 20, 11, 20, 12},
        {"offset at the end", 0, 5, 5, 3, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        presetRing r(16, c.start);
        auto in = pattern(c.held, 9);
        ASSERT_EQ(r.write(in.data(), c.held), c.held);
        std::vector<uint8_t> out(32, 0);
        ASSERT_EQ(r.peek(out.data(), c.peekWanted, c.peekOffset), c.peekGot);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.peekGot, in.begin() + c.peekOffset));
        EXPECT_EQ(r.lockedFill(), c.held) << "peeking takes nothing";
        EXPECT_EQ(r.discard(c.discard), c.dropped);
        const uint32_t left = c.held - c.dropped;
        EXPECT_EQ(r.lockedFill(), left);
        ASSERT_EQ(r.read(out.data(), 32), left);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + left, in.begin() + c.dropped)) << "the oldest went";
    }
}

// A waiting writer's block must fit under the limit (an empty ring takes a larger one)
// and into the free space; a limit of 0 or above the size is the whole ring. The ring
// is full, for a reader waiting for that, at the limit or once the writer is held.
TEST(LockedRingBuffer, FillLimitHoldsTheWriter) {
    lockedRingBuffer r(1024);
    auto in = pattern(1024);
    EXPECT_EQ(r.fillLimit(), 1024u);
    r.setFillLimit(300);
    EXPECT_EQ(r.fillLimit(), 300u);
    struct step {
        uint32_t limit, write, read;
        uint32_t block;
        bool fits, full;
    } steps[] = {
        {300, 0, 0, 500, true, false},    // an empty ring takes a block larger than the limit
        {300, 100, 0, 200, true, false},  // exactly up to the limit
        {300, 0, 0, 201, false, true},    // one byte past it: held, so the ring counts as full
        {300, 200, 0, 1, false, true},    // at the limit
        {300, 200, 0, 1, false, true},    // above it (written without waiting)
        {300, 0, 201, 1, true, false},    // back below
        {0, 0, 0, 725, true, false},      // the whole ring: only the free space counts
        {0, 0, 0, 726, false, true},
    };
    for (const auto &s : steps) {
        r.setFillLimit(s.limit);
        ASSERT_EQ(r.write(in.data(), s.write), s.write);
        uint8_t out[1024];
        ASSERT_EQ(r.read(out, s.read), s.read);
        EXPECT_EQ(r.waitForSpace(s.block, 0), s.fits) << "fill " << r.lockedFill() << ", block " << s.block;
        bool full = false;
        std::thread writer([&] { r.waitForSpace(s.block, 100); });
        full = r.waitUntilFull(s.fits ? 50 : 5000);
        writer.join();
        EXPECT_EQ(full, s.full) << "fill " << r.lockedFill() << ", block " << s.block;
    }
    for (uint32_t whole : {0u, 5000u}) {
        r.setFillLimit(whole);
        EXPECT_EQ(r.fillLimit(), 1024u);
    }
}

// What the reader passed on (a socket's send queue) counts against the fill limit: a
// writer is held by the two together, let in again when the queue drains, and still
// gets a block into an empty ring.
TEST(LockedRingBuffer, HeldBeyondCountsAgainstTheLimit) {
    lockedRingBuffer r(1024);
    auto in = pattern(1024);
    r.setFillLimit(600);
    ASSERT_EQ(r.write(in.data(), 300), 300u);
    struct step {
        uint32_t beyond, block;
        bool fits, full;
    } steps[] = {
        {0, 300, true, false},   // 300 + 300 = the limit
        {100, 300, false, false}, // 100 beyond: only 200 more (no writer waits for it)
        {100, 200, true, false},
        {300, 1, false, true},   // ring and queue hold the limit
        {5000, 1, false, true},  // more beyond than the limit: the ring counts full
    };
    for (const auto &s : steps) {
        r.setHeldBeyond(s.beyond);
        EXPECT_EQ(r.waitForSpace(s.block, 0), s.fits) << "beyond " << s.beyond << ", block " << s.block;
        EXPECT_EQ(r.writerHeld(), s.full) << "beyond " << s.beyond;
    }
    // A writer held by the queue is woken as it drains.
    r.setHeldBeyond(300);
    bool fitted = false;
    std::thread writer([&] { fitted = r.waitForSpace(200, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.setHeldBeyond(0);
    writer.join();
    EXPECT_TRUE(fitted);
    uint8_t out[1024];
    r.read(out, 300);
    r.setHeldBeyond(5000);
    EXPECT_TRUE(r.waitForSpace(700, 0)) << "an empty ring takes a block whatever is held beyond";
}

// In drop mode a writer never waits: the oldest bytes go so that its block fits under
// the limit, the ring keeps the newest, and every drop counts as a discontinuity (as a
// clear of bytes does). A writer waiting when the mode is set is let in at once.
TEST(LockedRingBuffer, DropModeKeepsTheNewestBytes) {
    lockedRingBuffer r(1024);
    r.setFillLimit(600);
    auto in = pattern(1024);
    ASSERT_EQ(r.write(in.data(), 600), 600u);
    bool fitted = false;
    std::thread writer([&] { fitted = r.waitForSpace(200, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.discontinuities(), 0u);
    r.setDropOldest(true);
    writer.join();
    ASSERT_TRUE(fitted);
    ASSERT_EQ(r.write(in.data() + 600, 200), 200u);
    EXPECT_EQ(r.lockedFill(), 600u);
    EXPECT_EQ(r.discontinuities(), 1u);
    std::vector<uint8_t> held(600);
    ASSERT_EQ(r.peek(held.data(), 600, 0), 600u);
    EXPECT_TRUE(std::equal(held.begin(), held.end(), in.begin() + 200)) << "the newest 600 of 800";
    EXPECT_TRUE(r.waitForSpace(900, 0)) << "a block beyond the limit empties the ring";
    EXPECT_EQ(r.lockedFill(), 0u);
    EXPECT_EQ(r.discontinuities(), 2u);
    EXPECT_TRUE(r.waitForSpace(100, 0)) << "a block that fits drops nothing";
    EXPECT_EQ(r.discontinuities(), 2u);
    r.setDropOldest(false);
    ASSERT_EQ(r.write(in.data(), 600), 600u);
    EXPECT_FALSE(r.waitForSpace(1, 0)) << "held again";
    r.clear();
    r.clear(); // nothing to throw away
    EXPECT_EQ(r.discontinuities(), 3u);
}

// A reader waiting for more bytes or a full ring wakes at whichever comes first: the
// bytes, or a writer held by the limit without them.
TEST(LockedRingBuffer, WaitForDataOrFullEndsAtEither) {
    auto in = pattern(1024);
    {
        SCOPED_TRACE("the bytes come");
        lockedRingBuffer r(1024);
        bool got = false;
        std::thread reader([&] { got = r.waitForDataOrFull(100, 5000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        r.write(in.data(), 100);
        reader.join();
        EXPECT_TRUE(got);
    }
    {
        SCOPED_TRACE("the writer is held short of them");
        lockedRingBuffer r(1024);
        r.setFillLimit(300);
        r.write(in.data(), 250);
        const auto t0 = std::chrono::steady_clock::now();
        bool got = false;
        std::thread reader([&] { got = r.waitForDataOrFull(280, 5000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::thread writer([&] { r.waitForSpace(100, 200); });
        reader.join();
        writer.join();
        EXPECT_TRUE(got);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
}

namespace {

long voluntarySwitchesOfThisThread() {
    FILE *f = fopen("/proc/thread-self/status", "r");
    if (!f) return -1;
    char line[256];
    long n = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    fclose(f);
    return n;
}

// Runs wait() on a thread of its own while poke(i) runs 50 times on this one, 2 ms
// apart, then finish(); how often the waiting thread went to sleep, and what the wait
// gave.
struct waitResult {
    long sleeps = -1;
    bool result = false;
};
waitResult countSleeps(const std::function<bool()> &wait, const std::function<void(int)> &poke,
                       const std::function<void()> &finish) {
    waitResult out;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        const long before = voluntarySwitchesOfThisThread();
        waiting = true;
        out.result = wait();
        out.sleeps = voluntarySwitchesOfThisThread() - before;
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 50; ++i) {
        poke(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    finish();
    waiter.join();
    return out;
}

} // namespace

// A writer waiting for a block sleeps until the block fits, not once per read; a reader
// waiting for bytes sleeps until they are there, not once per write.
TEST(LockedRingBuffer, EachSideIsWokenOnlyWhenItsWaitIsMet) {
    auto in = pattern(1024);
    uint8_t out[1024];
    {
        SCOPED_TRACE("writer under a fill limit");
        lockedRingBuffer r(1024);
        r.setFillLimit(600);
        ASSERT_EQ(r.write(in.data(), 700), 700u);
        const waitResult w = countSleeps([&] { return r.waitForSpace(200, 20000); },
                                         [&](int) { r.read(out, 2); }, // 100 bytes in all: still at 600
                                         [&] { r.read(out, 200); });
        EXPECT_TRUE(w.result);
        EXPECT_LE(w.sleeps, 3) << "woken by reads that did not let the block in";
    }
    {
        SCOPED_TRACE("reader");
        lockedRingBuffer r(1024);
        const waitResult w = countSleeps([&] { return r.waitForData(600, 20000); },
                                         [&](int) { r.write(in.data(), 10); }, // 500 bytes in all
                                         [&] { r.write(in.data(), 100); });
        EXPECT_TRUE(w.result);
        EXPECT_LE(w.sleeps, 3) << "woken by writes that did not bring the bytes";
    }
}

// The stop flag ends both waits at once (and a wait begun with it set only looks);
// wakeReader ends the reader's wait in progress or its next one, without data.
TEST(LockedRingBuffer, StopFlagAndWakeReaderEndTheWaits) {
    using clock = std::chrono::steady_clock;
    lockedRingBuffer full(1024), empty(1024);
    auto in = pattern(1024);
    ASSERT_EQ(full.write(in.data(), 1024), 1024u);
    const struct {
        const char *name;
        std::function<bool()> wait;
        std::function<void()> end;
    } cases[] = {
        {"writer, stop flag", [&] { return full.waitForSpace(1, -1); }, [] { setStopFlag(true); }},
        {"reader, stop flag", [&] { return empty.waitForData(1, -1); }, [] { setStopFlag(true); }},
        {"reader, woken", [&] { return empty.waitForData(1, -1); }, [&] { empty.wakeReader(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setStopFlag(false);
        bool got = true;
        const auto t0 = clock::now();
        std::thread waiter([&] { got = c.wait(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.end();
        waiter.join();
        EXPECT_FALSE(got);
        EXPECT_LT(clock::now() - t0, std::chrono::seconds(5));
    }
    setStopFlag(true);
    EXPECT_FALSE(full.waitForSpace(1, -1)) << "stop flag already set";
    EXPECT_TRUE(full.waitForData(5000, -1)) << "met waits are met even then (more than the ring: all of it)";
    setStopFlag(false);
    empty.wakeReader();
    EXPECT_FALSE(empty.waitForData(1, 10000)) << "a wake with no wait running ends the next one";
    EXPECT_FALSE(empty.waitForData(1, 20)) << "and only that one: this one times out";
}

TEST(EncoderOutputBuffer, BitrateStartsUnmeasured) {
    encoderOutputBuffer b(262144);
    EXPECT_EQ(b.bitrate(), -1.0);
    b.setBitrate(128000.0);
    EXPECT_EQ(b.bitrate(), 128000.0);
    EXPECT_EQ(b.size(), 262144u);
}

TEST(CircularBuffer, AllOrNothing) {
    circularBuffer<nullLock> c(10);
    auto in = pattern(11);
    uint8_t out[11];
    c.writeTHROW(in.data(), 6);
    c.readTHROW(out, 4); // indexes now 6 and 4
    EXPECT_EQ(errorOf([&] { c.writeTHROW(in.data(), 9); }), "writeTHROW buffer overrun");
    EXPECT_EQ(c.fill(), 2u);
    EXPECT_EQ(errorOf([&] { c.readTHROW(out, 3); }), "readTHROW buffer underrun");
    EXPECT_EQ(c.fill(), 2u);
    c.writeTHROW(in.data(), 8); // exactly the free space, across the end
    EXPECT_TRUE(c.full());
    EXPECT_EQ(c.space(), 0u);
    c.readTHROW(out, 10);
    std::vector<uint8_t> expect{in[4], in[5]};
    expect.insert(expect.end(), in.begin(), in.begin() + 8);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10), expect);
    EXPECT_EQ(c.fill(), 0u);
    EXPECT_EQ(errorOf([&] { c.readTHROW(out, 1); }), "readTHROW buffer underrun");

    c.writeTHROW(in.data(), 5);
    c.resize(4);
    EXPECT_EQ(c.fill(), 0u);
    EXPECT_EQ(c.space(), 4u);
    EXPECT_EQ(errorOf([&] { c.writeTHROW(in.data(), 5); }), "writeTHROW buffer overrun");
    c.writeTHROW(in.data(), 4);
    EXPECT_TRUE(c.full());
}

TEST(LinearBuffer, WritesAndPositions) {
    linearBuffer<nullLock> b(8);
    EXPECT_EQ(b.writeTHROW("abcde", 5, false), 5u);
    EXPECT_EQ(errorOf([&] { b.writeTHROW("xyzw", 4, false); }), "writeTHROW overflow error.");
    EXPECT_EQ(b.size(), 5u);
    b.writeTHROW(std::string("fgh"), false); // exactly the space
    EXPECT_EQ(b.space(), 0u);
    EXPECT_EQ(errorOf([&] { b.writeString("i", false); }), "writeTHROW overflow error.");

    char out[8];
    EXPECT_EQ(b.peek(out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(b.pending(), 8u); // peek does not consume
    EXPECT_EQ(b.drainTo([](const uint8_t *, uint32_t n) { return std::min<uint32_t>(n, 6); }), 6u);
    EXPECT_EQ(b.pending(), 2u);
    std::string s = "old";
    b.toString(s);
    EXPECT_EQ(s, "gh");

    b.reset();
    EXPECT_EQ(b.write("0123456789", 10, false), 8u); // only the space
    EXPECT_EQ(b.write("x", 1, false), 0u);
    b.reset();
    b.writeString("abcd", false);
    b.drainTo([](const uint8_t *, uint32_t) { return 3u; });
    EXPECT_EQ(b.pending(), 1u);
    b.writeString("ef", true); // a new message: everything from the start is pending
    EXPECT_EQ(b.pending(), 6u);
    b.toString(s);
    EXPECT_EQ(s, "abcdef");
}

TEST(LinearBuffer, FillFromSourcesAndTheRing) {
    linearBuffer<Vantor_namespace::mutex> b(10);
    lockedRingBuffer ring(16);
    ring.write("0123456789ABCDEF", 16);
    EXPECT_EQ(b.fillFromRing(ring, 4, false), 4u);
    EXPECT_EQ(b.fillFromRing(ring, 100, false), 6u); // limited by the space
    EXPECT_EQ(ring.lockedFill(), 6u);
    std::string s;
    b.toString(s);
    EXPECT_EQ(s, "0123456789");

    b.reset();
    uint32_t offered = 0;
    EXPECT_EQ(b.fillFrom(
                  [&](uint8_t *to, uint32_t room) {
                      offered = room;
                      std::memcpy(to, "hey", 3);
                      return 3u;
                  },
                  false),
              3u);
    EXPECT_EQ(offered, 10u);
    // A source that claims more than it was offered cannot push the fill end out.
    EXPECT_EQ(b.fillFrom([](uint8_t *, uint32_t room) { return room + 5; }, false), 7u);
    EXPECT_EQ(b.space(), 0u);
    EXPECT_EQ(b.drainTo([](const uint8_t *, uint32_t n) { return n + 5; }), 10u);
    EXPECT_EQ(b.pending(), 0u);
}

class LinearBufferSend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        for (int &fd : fds)
            if (fd >= 0) close(fd);
    }
    int fds[2] = {-1, -1};
};

TEST_F(LinearBufferSend, NothingPendingSendsNothing) {
    linearBuffer<nullLock> b(16);
    EXPECT_EQ(b.sendTo(-1), 0); // a send on -1 would fail
    b.writeString("hi", false);
    EXPECT_EQ(b.sendTo(fds[0]), 2);
    EXPECT_EQ(b.pending(), 0u);
    EXPECT_EQ(b.sendTo(fds[0]), 0);
    char got[2];
    EXPECT_EQ(read(fds[1], got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
}

TEST_F(LinearBufferSend, PartialSendWouldBlockAndFailure) {
    constexpr uint32_t total = 1 << 20;
    linearBuffer<nullLock> b(total);
    auto in = pattern(total);
    b.writeTHROW(in.data(), total, false);
    int sent = b.sendTo(fds[0]);
    ASSERT_GT(sent, 0);
    ASSERT_LT(static_cast<uint32_t>(sent), total); // the socket takes only part
    EXPECT_EQ(b.pending(), total - sent);

    // Fill the socket until it would block: 0, nothing moves.
    int r;
    while ((r = b.sendTo(fds[0])) > 0) {
    }
    EXPECT_EQ(r, 0);
    uint32_t pendingBefore = b.pending();
    EXPECT_GT(pendingBefore, 0u);
    EXPECT_EQ(b.sendTo(fds[0]), 0);
    EXPECT_EQ(b.pending(), pendingBefore);

    // The peer goes away: -1, the bytes stay pending for a retry, and no SIGPIPE.
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(b.sendTo(fds[0]), -1);
    EXPECT_EQ(b.pending(), pendingBefore);
}

} // namespace
