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

lockedRingBuffer::lockedRingBuffer(uint32_t size)
    : m_size(checkedRingSize(size)), m_mask(size - 1) {
    m_data.reset(new uint8_t[size]);
}

uint32_t lockedRingBuffer::write(const void *data, uint32_t length) {
    stackLock sl(m_lock);
    uint32_t count = std::min(length, space());
    const uint8_t *src = static_cast<const uint8_t *>(data);
    uint32_t index = m_writePos & m_mask;
    uint32_t first = std::min(count, m_size - index);
    if (first) std::memcpy(m_data.get() + index, src, first);
    if (count > first) std::memcpy(m_data.get(), src + first, count - first);
    m_writePos += count;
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
    m_writePos = m_readPos = 0;
    roomMade();
}

void lockedRingBuffer::roomMade() {
    // Signalling costs a system call; readers that nobody waits for skip it.
    if (m_spaceWaiters) m_spaceCond.broadcast();
}

bool lockedRingBuffer::waitForSpace(uint32_t n, int ms) {
    stackLock sl(m_lock);
    if (space() >= n) return true;
    if (ms <= 0) return false;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadline = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + ms;
    ++m_spaceWaiters;
    bool ok = false;
    try {
        for (;;) {
            if (space() >= n) {
                ok = true;
                break;
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t left = deadline - (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
            if (left <= 0) break;
            m_spaceCond.timedWait(m_lock, static_cast<int>(left));
        }
    } catch (...) {
        --m_spaceWaiters;
        throw;
    }
    --m_spaceWaiters;
    return ok;
}

void lockedRingBuffer::presetPositions(uint32_t pos) {
    stackLock sl(m_lock);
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
