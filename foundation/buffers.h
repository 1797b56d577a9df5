// The byte buffers through which audio and protocol bytes pass. Each allocates its
// storage once (at construction or resize) and never reallocates while in use.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/threading.h"

// A byte ring of power-of-two size under its own mutex: one writer thread and one
// reader thread at a time. Positions count every byte ever written or read and wrap
// at 2^32; bytes held is their difference, right across the wrap because the size
// divides 2^32.
//
// Both sides can block on the other: the writer until its block fits (waitForSpace),
// the reader until enough bytes are there (waitForData, waitUntilFull). Each is woken
// only when its wait is met (or at the stop flag), not by every move of the other
// side, so a writer that puts small blocks into a ring whose reader takes large
// portions sleeps once per portion. A fill limit below the size keeps a writer that
// waits from filling the ring past it: an encoder's ring is filled only a little ahead
// of what its broadcaster sends. What the reader passed on that has not reached its end
// yet (a socket's send queue) counts against the limit, and a ring whose reader is away
// can be told to throw its oldest bytes away instead of holding its writer.
class lockedRingBuffer {
public:
    // A size that is not a power of two is a std::logic_error.
    explicit lockedRingBuffer(uint32_t size);
    ~lockedRingBuffer() = default;
    lockedRingBuffer(const lockedRingBuffer &) = delete;
    lockedRingBuffer &operator=(const lockedRingBuffer &) = delete;

    // Stores min(length, space) bytes and returns that count; never waits for room.
    uint32_t write(const void *data, uint32_t length);
    // Takes min(wanted, fill) bytes and returns that count.
    uint32_t read(void *dest, uint32_t wanted);
    // Copies up to wanted bytes that lie offset bytes past the oldest one, without
    // taking them; returns the count.
    uint32_t peek(void *dest, uint32_t wanted, uint32_t offset) const;
    // Drops up to n of the oldest bytes; returns how many it dropped.
    uint32_t discard(uint32_t n);

    // Unlocked: only for use while the buffer's mutex is held.
    uint32_t fill() const { return m_writePos - m_readPos; }
    uint32_t space() const { return m_size - fill(); }

    uint32_t lockedFill() const;
    uint32_t lockedSpace() const;
    // Drops all content (a discontinuity when there was any).
    void clear();
    uint32_t size() const { return m_size; }

    // The most a waiting writer lets the ring hold: waitForSpace lets a block in only
    // when it fits under this (into an empty ring, a block larger than the limit). The
    // whole ring until set; values above the size (and 0) mean the whole ring.
    void setFillLimit(uint32_t bytes);
    uint32_t fillLimit() const;
    // Bytes the reader has passed on that have not reached their end yet (what the
    // kernel still holds of a connection): they count against the fill limit, so that
    // the ring and they together hold no more than it. A block still goes into an empty
    // ring.
    void setHeldBeyond(uint32_t bytes);
    // While on, a writer never waits: waitForSpace throws the oldest bytes away until
    // the block fits under the limit, so the ring holds the newest ones. For the ring of
    // an output that is not sending, whose encoder must not hold the others.
    void setDropOldest(bool on);
    bool dropsOldest() const;
    // How many times bytes went unread: thrown away by clear() or by the drop above. A
    // reader that finds it changed knows that the next byte does not follow the last one
    // it read.
    uint64_t discontinuities() const;
    // True when the ring is as full as its writer can make it now: it holds the limit,
    // or the writer waits because its block would pass it.
    bool writerHeld() const;

    // Waits at most ms milliseconds (-1: without limit; 0: only looks) until a block of
    // n bytes may be written: it fits under the fill limit and into the free space.
    // True when it may; false after the time and once the stop flag is set.
    bool waitForSpace(uint32_t n, int ms);
    // Waits at most ms milliseconds (-1: without limit; 0: only looks) until the ring
    // holds at least n bytes (n above the size counts as the size). True when it does;
    // false after the time, once the stop flag is set, and when wakeReader ends it.
    bool waitForData(uint32_t n, int ms);
    // The same until the ring is as full as its fill limit lets the writer make it: it
    // holds the limit, or the writer waits because its next block would pass it.
    bool waitUntilFull(int ms);
    // The same until either: it holds n bytes, or it is as full as the writer can make it.
    bool waitForDataOrFull(uint32_t n, int ms);
    // Ends the reader's waitForData or waitUntilFull now, or the next one it starts
    // when none runs, so that a reader waiting for audio also hears of other work.
    void wakeReader();

protected:
    // Lets a test start both positions anywhere, such as just below the 2^32 wrap.
    void presetPositions(uint32_t pos);

private:
    // What the reader waits for.
    enum class readerWants { bytes, full, bytesOrFull };

    // The fill limit less what is held beyond the ring, at least one byte.
    uint32_t limitNow() const { return m_fillLimit - std::min(m_heldBeyond, m_fillLimit - 1); }
    bool blockFits(uint32_t n) const {
        return space() >= n && (fill() + static_cast<uint64_t>(n) <= limitNow() || fill() == 0);
    }
    bool heldFull() const { return fill() >= limitNow() || (m_spaceWaiters > 0 && !blockFits(m_spaceWanted)); }
    bool readerSatisfied() const {
        switch (m_readerWants) {
        case readerWants::full: return heldFull();
        case readerWants::bytesOrFull: return fill() >= m_dataWanted || heldFull();
        default: return fill() >= m_dataWanted;
        }
    }
    // In drop mode: throws the oldest bytes away so that a block of n fits.
    void dropFor(uint32_t n);
    // Wake the side whose wait is now met; called with m_lock held.
    void roomMade();
    void dataAdded();
    // One wait on cond until done() or the stop flag, at most ms (-1: no limit);
    // called with m_lock held; blocking() runs once the wait has counted itself in.
    // done()'s last answer.
    template <class Done, class Blocking>
    bool waitLocked(conditionVariable &cond, uint32_t &waiters, int ms, Done done, Blocking blocking);
    bool readerWait(int ms);

    mutable Vantor_namespace::mutex m_lock;
    conditionVariable m_spaceCond;
    conditionVariable m_dataCond;
    // The stop flag ends both waits (made after, destroyed before, the lock and the
    // conditions).
    stopFlagWaker m_spaceAtStop{m_lock, m_spaceCond};
    stopFlagWaker m_dataAtStop{m_lock, m_dataCond};
    // What the waiting sides wait for; with more than one waiter on a side (outside the
    // ring's contract) every change wakes them.
    uint32_t m_spaceWaiters = 0;
    uint32_t m_spaceWanted = 0;
    uint32_t m_dataWaiters = 0;
    uint32_t m_dataWanted = 0;
    readerWants m_readerWants = readerWants::bytes;
    bool m_readerWoken = false;
    bool m_dropOldest = false;
    uint32_t m_heldBeyond = 0;
    uint64_t m_discontinuities = 0;
    std::unique_ptr<uint8_t[]> m_data;
    const uint32_t m_size;
    const uint32_t m_mask;
    uint32_t m_fillLimit;
    uint32_t m_writePos = 0;
    uint32_t m_readPos = 0;
};

// An encoder's output: the ring, and the measured bit rate of what is written into
// it under a lock of its own, so reading the rate never waits for a copy of audio.
class encoderOutputBuffer : public lockedRingBuffer {
public:
    explicit encoderOutputBuffer(uint32_t size) : lockedRingBuffer(size) {}

    void setBitrate(double bitsPerSecond);
    // -1.0 until the encoder has measured it.
    double bitrate() const;

private:
    mutable Vantor_namespace::mutex m_bitrateLock;
    double m_bitrate = -1.0;
};

// The lock policy of buffers that belong to one thread.
struct nullLock {
    void lock() {}
    void unlock() {}
};

// Holds a buffer's lock policy for one operation.
template <class Lock>
class bufferGuard {
public:
    explicit bufferGuard(Lock &l) : m_lock(l) { m_lock.lock(); }
    ~bufferGuard() { m_lock.unlock(); }
    bufferGuard(const bufferGuard &) = delete;
    bufferGuard &operator=(const bufferGuard &) = delete;

private:
    Lock &m_lock;
};

// A byte ring of any capacity whose operations move all the bytes asked for or throw
// and change nothing.
template <class Lock>
class circularBuffer {
public:
    explicit circularBuffer(uint32_t size) : m_data(new uint8_t[size]), m_capacity(size) {}
    circularBuffer(const circularBuffer &) = delete;
    circularBuffer &operator=(const circularBuffer &) = delete;

    // Throws "writeTHROW buffer overrun" when length is more than the free space.
    void writeTHROW(const void *data, uint32_t length) {
        bufferGuard<Lock> g(m_lock);
        if (m_capacity - m_fill < length) throw std::runtime_error(std::string("writeTHROW") + " buffer overrun");
        const uint8_t *src = static_cast<const uint8_t *>(data);
        uint32_t first = std::min(length, m_capacity - m_writeIndex);
        if (first) std::memcpy(m_data.get() + m_writeIndex, src, first);
        if (length > first) std::memcpy(m_data.get(), src + first, length - first);
        m_writeIndex = advance(m_writeIndex, length);
        m_fill += length;
    }

    // Throws "readTHROW buffer underrun" when length is more than the bytes held.
    void readTHROW(void *dest, uint32_t length) {
        bufferGuard<Lock> g(m_lock);
        if (m_fill < length) throw std::runtime_error(std::string("readTHROW") + " buffer underrun");
        uint8_t *dst = static_cast<uint8_t *>(dest);
        uint32_t first = std::min(length, m_capacity - m_readIndex);
        if (first) std::memcpy(dst, m_data.get() + m_readIndex, first);
        if (length > first) std::memcpy(dst + first, m_data.get(), length - first);
        m_readIndex = advance(m_readIndex, length);
        m_fill -= length;
    }

    uint32_t fill() const {
        bufferGuard<Lock> g(m_lock);
        return m_fill;
    }
    uint32_t space() const {
        bufferGuard<Lock> g(m_lock);
        return m_capacity - m_fill;
    }
    bool full() const {
        bufferGuard<Lock> g(m_lock);
        return m_fill == m_capacity;
    }

    // New storage of size bytes, empty. When the allocation fails the buffer keeps
    // its old storage and content.
    void resize(uint32_t size) {
        bufferGuard<Lock> g(m_lock);
        std::unique_ptr<uint8_t[]> fresh(new uint8_t[size]);
        m_data = std::move(fresh);
        m_capacity = size;
        m_writeIndex = m_readIndex = m_fill = 0;
    }

private:
    uint32_t advance(uint32_t index, uint32_t length) const {
        uint64_t i = static_cast<uint64_t>(index) + length;
        if (i >= m_capacity) i -= m_capacity;
        return static_cast<uint32_t>(i);
    }

    mutable Lock m_lock;
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_capacity;
    uint32_t m_writeIndex = 0;
    uint32_t m_readIndex = 0;
    uint32_t m_fill = 0;
};

// A flat byte buffer with a fill end and a read position: reset, write one or more
// pieces, then send or parse until nothing is pending. Every operation runs under the
// lock policy, so with a mutex as the policy each one is atomic.
template <class Lock>
class linearBuffer {
public:
    explicit linearBuffer(uint32_t capacity) : m_data(new uint8_t[capacity]), m_capacity(capacity) {}
    linearBuffer(const linearBuffer &) = delete;
    linearBuffer &operator=(const linearBuffer &) = delete;

    // Bytes written since the last reset, consumed ones included.
    uint32_t size() const {
        bufferGuard<Lock> g(m_lock);
        return m_fillEnd;
    }
    uint32_t space() const {
        bufferGuard<Lock> g(m_lock);
        return m_capacity - m_fillEnd;
    }
    uint32_t pending() const {
        bufferGuard<Lock> g(m_lock);
        return m_fillEnd - m_position;
    }
    void reset() {
        bufferGuard<Lock> g(m_lock);
        m_fillEnd = m_position = 0;
    }

    // Appends all length bytes or throws "writeTHROW overflow error." and changes
    // nothing. resetPosition makes everything from the start pending again (a new
    // message begins at the start of the storage).
    uint32_t writeTHROW(const void *data, uint32_t length, bool resetPosition) {
        bufferGuard<Lock> g(m_lock);
        if (m_capacity - m_fillEnd < length) throw std::runtime_error(std::string("writeTHROW") + " overflow error.");
        append(data, length, resetPosition);
        return length;
    }
    uint32_t writeTHROW(const std::string &s, bool resetPosition) {
        return writeTHROW(s.data(), checkedLength(s.size()), resetPosition);
    }
    uint32_t writeString(const char *s, bool resetPosition) {
        return writeTHROW(s, checkedLength(std::strlen(s)), resetPosition);
    }

    // Appends min(length, space) bytes and returns that count.
    uint32_t write(const void *data, uint32_t length, bool resetPosition) {
        bufferGuard<Lock> g(m_lock);
        uint32_t count = std::min(length, m_capacity - m_fillEnd);
        append(data, count, resetPosition);
        return count;
    }

    // Moves up to min(wanted, space) bytes out of the ring to the fill end.
    uint32_t fillFromRing(lockedRingBuffer &ring, uint32_t wanted, bool resetPosition) {
        bufferGuard<Lock> g(m_lock);
        uint32_t count = ring.read(m_data.get() + m_fillEnd, std::min(wanted, m_capacity - m_fillEnd));
        m_fillEnd += count;
        if (resetPosition) m_position = 0;
        return count;
    }

    // source(uint8_t *to, uint32_t room) stores up to room bytes and returns how many.
    template <class Source>
    uint32_t fillFrom(Source &&source, bool resetPosition) {
        bufferGuard<Lock> g(m_lock);
        uint32_t room = m_capacity - m_fillEnd;
        uint32_t count = std::min<uint32_t>(source(m_data.get() + m_fillEnd, room), room);
        m_fillEnd += count;
        if (resetPosition) m_position = 0;
        return count;
    }

    // sink(const uint8_t *from, uint32_t available) consumes up to available bytes and
    // returns how many; the position moves past them.
    template <class Sink>
    uint32_t drainTo(Sink &&sink) {
        bufferGuard<Lock> g(m_lock);
        uint32_t available = m_fillEnd - m_position;
        uint32_t count = std::min<uint32_t>(sink(static_cast<const uint8_t *>(m_data.get() + m_position), available),
                                            available);
        m_position += count;
        return count;
    }

    // Copies up to wanted pending bytes without consuming them.
    uint32_t peek(void *dest, uint32_t wanted) const {
        bufferGuard<Lock> g(m_lock);
        uint32_t count = std::min(wanted, m_fillEnd - m_position);
        if (count) std::memcpy(dest, m_data.get() + m_position, count);
        return count;
    }

    // The pending bytes as text (out is replaced).
    void toString(std::string &out) const {
        bufferGuard<Lock> g(m_lock);
        out.assign(reinterpret_cast<const char *>(m_data.get()) + m_position, m_fillEnd - m_position);
    }

    // One send() of the pending bytes. Returns the bytes sent (the position moves past
    // them); 0 when nothing is pending or the socket would block (EAGAIN, EWOULDBLOCK,
    // EINTR), the bytes staying pending; -1 when the send failed or moved no byte, the
    // position unchanged. A closed peer gives -1, never SIGPIPE.
    int sendTo(int socket) {
        bufferGuard<Lock> g(m_lock);
        uint32_t available = m_fillEnd - m_position;
        if (available == 0) return 0;
        size_t len = std::min<size_t>(available, INT_MAX);
        ssize_t r = ::send(socket, m_data.get() + m_position, len, MSG_NOSIGNAL);
        if (r > 0) {
            m_position += static_cast<uint32_t>(r);
            return static_cast<int>(r);
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        return -1;
    }

private:
    static uint32_t checkedLength(size_t n) {
        // Longer than any buffer can hold: let writeTHROW refuse it rather than wrap.
        return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    }

    void append(const void *data, uint32_t count, bool resetPosition) {
        if (count) std::memcpy(m_data.get() + m_fillEnd, data, count);
        m_fillEnd += count;
        if (resetPosition) m_position = 0;
    }

    mutable Lock m_lock;
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_capacity;
    uint32_t m_fillEnd = 0;
    uint32_t m_position = 0;
};
