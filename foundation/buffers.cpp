/*
 * Moves bytes between one writer and one reader through a ring, and lets either side sleep until
 * the other has done enough. The public methods take m_lock and the private helpers rely on it
 * being held. Each wait first records what it wants, then goes through waitLocked; writes and
 * reads end in dataAdded or roomMade, which compare that record with the new state before they
 * signal. Fill limit, held bytes and drop mode change what counts as room, so their setters wake
 * sleepers too.
 */
#include "foundation/buffers.h"

#include <time.h>

namespace {
uint32_t checkedRingSize(uint32_t size) {
    // Positions map to indexes by a mask, which needs a power of two.
    if (size == 0 || (size & (size - 1)) != 0)
        throw std::logic_error("lockedRingBuffer size must be a power of two");
    return size;
}
} // namespace

// The size is checked while the members are initialized, so a refused size throws before any
// storage is allocated.
lockedRingBuffer::lockedRingBuffer(uint32_t size)
    : m_size(checkedRingSize(size)), m_mask(size - 1), m_fillLimit(size) {
    m_data.reset(new uint8_t[size]);
}

uint32_t lockedRingBuffer::write(const void *data, uint32_t length) {
    stackLock sl(m_lock);
    // Only the free space bounds a write. The fill limit is applied in waitForSpace, so a writer
    // that skips that wait can pass it.
    uint32_t count = std::min(length, space());
    const uint8_t *src = static_cast<const uint8_t *>(data);
    // The copy splits at the end of the storage: with size 16, m_writePos 30 and count 5, index is
    // 14, two bytes go to the end and three to the start.
    uint32_t index = m_writePos & m_mask;
    uint32_t first = std::min(count, m_size - index);
    if (first) std::memcpy(m_data.get() + index, src, first);
    if (count > first) std::memcpy(m_data.get(), src + first, count - first);
    m_writePos += count;
    if (count) dataAdded();
    return count;
}

uint32_t lockedRingBuffer::read(void *dest, uint32_t wanted) {
    stackLock sl(m_lock);
    uint32_t count = std::min(wanted, fill());
    uint8_t *dst = static_cast<uint8_t *>(dest);
    uint32_t index = m_readPos & m_mask;
    uint32_t first = std::min(count, m_size - index);
    if (first) std::memcpy(dst, m_data.get() + index, first);
    if (count > first) std::memcpy(dst + first, m_data.get(), count - first);
    m_readPos += count;
    if (count) roomMade();
    return count;
}

uint32_t lockedRingBuffer::peek(void *dest, uint32_t wanted, uint32_t offset) const {
    stackLock sl(m_lock);
    // Also keeps fill() - offset below from wrapping under zero.
    if (offset >= fill()) return 0;
    uint32_t count = std::min(wanted, fill() - offset);
    uint8_t *dst = static_cast<uint8_t *>(dest);
    uint32_t index = (m_readPos + offset) & m_mask;
    uint32_t first = std::min(count, m_size - index);
    if (first) std::memcpy(dst, m_data.get() + index, first);
    if (count > first) std::memcpy(dst + first, m_data.get(), count - first);
    return count;
}

uint32_t lockedRingBuffer::discard(uint32_t n) {
    stackLock sl(m_lock);
    uint32_t count = std::min(n, fill());
    // Bytes skipped this way leave m_discontinuities alone; only clear() and dropFor() count
    // there.
    m_readPos += count;
    if (count) roomMade();
    return count;
}

uint32_t lockedRingBuffer::lockedFill() const {
    stackLock sl(m_lock);
    return fill();
}

uint32_t lockedRingBuffer::lockedSpace() const {
    stackLock sl(m_lock);
    return space();
}

void lockedRingBuffer::clear() {
    stackLock sl(m_lock);
    // Has to come before the positions are zeroed, which makes fill() 0.
    if (fill() != 0) ++m_discontinuities;
    m_writePos = m_readPos = 0;
    roomMade();
}

void lockedRingBuffer::setFillLimit(uint32_t bytes) {
    stackLock sl(m_lock);
    m_fillLimit = bytes == 0 || bytes > m_size ? m_size : bytes;
    roomMade();
    dataAdded(); // a lower limit may make the ring full
}

uint32_t lockedRingBuffer::fillLimit() const {
    stackLock sl(m_lock);
    return m_fillLimit;
}

void lockedRingBuffer::setHeldBeyond(uint32_t bytes) {
    stackLock sl(m_lock);
    if (bytes == m_heldBeyond) return;
    const bool less = bytes < m_heldBeyond;
    m_heldBeyond = bytes;
    // Fewer held bytes raise limitNow(), which can only help a waiting writer; more lower it,
    // which can only complete a wait for a full ring. With a limit of 100, 30 held leave 70, and
    // 500 held leave 1.
    if (less) roomMade();
    else dataAdded(); // the ring may be full now
}

void lockedRingBuffer::setDropOldest(bool on) {
    stackLock sl(m_lock);
    m_dropOldest = on;
    // A writer waiting for room makes its own now.
    if (on && m_spaceWaiters) m_spaceCond.broadcast();
}

bool lockedRingBuffer::dropsOldest() const {
    stackLock sl(m_lock);
    return m_dropOldest;
}

uint64_t lockedRingBuffer::discontinuities() const {
    stackLock sl(m_lock);
    return m_discontinuities;
}

bool lockedRingBuffer::writerHeld() const {
    stackLock sl(m_lock);
    return heldFull();
}

void lockedRingBuffer::dropFor(uint32_t n) {
    if (blockFits(n)) return;
    const uint32_t limit = limitNow();
    // With a limit of 100, 90 bytes held and n = 30, keep is 70 and the oldest 20 go. A block as
    // large as the limit or larger empties the ring, since blockFits lets it into an empty one.
    const uint32_t keep = n < limit ? limit - n : 0;
    if (fill() <= keep) return; // no room in the ring itself: a block of its whole size
    m_readPos += fill() - keep;
    ++m_discontinuities;
}

void lockedRingBuffer::roomMade() {
    // Signalling costs a system call: only a writer whose block now fits is woken.
    if (m_spaceWaiters > 1 || (m_spaceWaiters == 1 && blockFits(m_spaceWanted))) m_spaceCond.broadcast();
}

void lockedRingBuffer::dataAdded() {
    if (m_dataWaiters > 1 || (m_dataWaiters == 1 && readerSatisfied())) m_dataCond.broadcast();
}

template <class Done, class Blocking>
bool lockedRingBuffer::waitLocked(conditionVariable &cond, uint32_t &waiters, int ms, Done done, Blocking blocking) {
    // Tested before the stop flag, so a condition already met gives true even while stopping.
    if (done()) return true;
    if (ms == 0 || getStopFlag()) return false;
    // Fixed once, so that wake-ups which do not meet the condition cannot stretch the wait. Unused
    // when ms is negative.
    const struct timespec deadline = monotonicDeadline(ms > 0 ? ms : 0);
    // Counted before blocking() and the next test, because the other side signals only counted
    // waiters and heldFull() looks at m_spaceWaiters.
    ++waiters;
    bool ok = false;
    try {
        blocking();
        for (;;) {
            if ((ok = done())) break;
            // Under the lock: a stop set after this test wakes the wait below.
            if (getStopFlag()) break;
            if (ms < 0) {
                cond.wait(m_lock);
            } else if (!cond.waitUntil(m_lock, deadline)) {
                // The condition may have come true just as the time ran out.
                ok = done();
                break;
            }
        }
    } catch (...) {
        // A count left too high would make heldFull() and the wake tests see a waiter that is
        // gone.
        --waiters;
        throw;
    }
    --waiters;
    return ok;
}

bool lockedRingBuffer::waitForSpace(uint32_t n, int ms) {
    stackLock sl(m_lock);
    if (n > m_size) return false; // never fits
    m_spaceWanted = n;
    // A writer held by the limit is what a reader waiting for a full ring waits for.
    return waitLocked(
        m_spaceCond, m_spaceWaiters, ms,
        [&] {
            if (m_dropOldest) dropFor(n);
            return blockFits(n);
        },
        [&] {
            // Counting the writer in can make the ring "full" without a byte moving. With a limit
            // of 100, 90 held and a block of 30, the fill never reaches 100; without this signal
            // both sides would sleep.
            if (m_dataWaiters && m_readerWants != readerWants::bytes) m_dataCond.broadcast();
        });
}

bool lockedRingBuffer::readerWait(int ms) {
    bool woken = false;
    const bool ok = waitLocked(
        m_dataCond, m_dataWaiters, ms,
        [&] {
            // Tested before the wake flag, so data that arrives together with a wake is reported
            // as true.
            if (readerSatisfied()) return true;
            woken = m_readerWoken;
            return woken;
        },
        [] {});
    // Cleared however the wait ended, so one wakeReader() call affects at most one wait.
    m_readerWoken = false;
    return ok && !woken;
}

bool lockedRingBuffer::waitForData(uint32_t n, int ms) {
    stackLock sl(m_lock);
    m_dataWanted = std::min(n, m_size);
    m_readerWants = readerWants::bytes;
    return readerWait(ms);
}

bool lockedRingBuffer::waitUntilFull(int ms) {
    stackLock sl(m_lock);
    m_readerWants = readerWants::full;
    return readerWait(ms);
}

bool lockedRingBuffer::waitForDataOrFull(uint32_t n, int ms) {
    stackLock sl(m_lock);
    m_dataWanted = std::min(n, m_size);
    // Suits a portion above the fill limit: with n = 200 and a limit of 100, a waiting writer is
    // held before 200 bytes are there, and the full case ends the wait.
    m_readerWants = readerWants::bytesOrFull;
    return readerWait(ms);
}

void lockedRingBuffer::wakeReader() {
    stackLock sl(m_lock);
    // Set under the lock, so a wake cannot fall unnoticed between the reader's test and its sleep.
    m_readerWoken = true;
    if (m_dataWaiters) m_dataCond.broadcast();
}

void lockedRingBuffer::presetPositions(uint32_t pos) {
    stackLock sl(m_lock);
    // Equal positions mean an empty ring. From 0xFFFFFFF0, 32 bytes written take m_writePos to 16,
    // and the unsigned difference is still 32.
    m_writePos = m_readPos = pos;
}

void encoderOutputBuffer::setBitrate(double bitsPerSecond) {
    stackLock sl(m_bitrateLock);
    m_bitrate = bitsPerSecond;
}

double encoderOutputBuffer::bitrate() const {
    stackLock sl(m_bitrateLock);
    return m_bitrate;
}
