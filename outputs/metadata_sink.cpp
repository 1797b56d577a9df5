/*
 * Computes how long a title must still wait, and passes items from producers to a consumer, which
 * can peek at the front item and leave it queued until it pops it.
 */
#include "outputs/metadata_sink.h"

#include <time.h>

#include "outputs/stream_pacing.h"

int64_t msUntilTitleDue(const metadataItem &item) {
    if (item.m_dueMs == 0) return msUntilWallSecond(item.m_dueTime);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are cut to whole milliseconds: 12 s and 345678901 ns become 12345, leaving 155
    // for an item due at 12500.
    const int64_t left = item.m_dueMs - (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    return left > 0 ? left : 0;
}

void metadataQueue::push(const metadataItem &item) {
    stackLock sl(m_lock);
    m_items.push_back(item);
    m_cond.signal();
}

metadataItem metadataQueue::waitAndPop() {
    stackLock sl(m_lock);
    while (m_items.empty()) m_cond.wait(m_lock);
    metadataItem front = m_items.front();
    m_items.pop_front();
    return front;
}

bool metadataQueue::empty() const {
    stackLock sl(m_lock);
    return m_items.empty();
}

bool metadataQueue::waitForItem(int ms) {
    stackLock sl(m_lock);
    if (ms < 0) {
        while (m_items.empty() && !getStopFlag()) m_cond.wait(m_lock);
    } else if (m_items.empty()) {
        // A single wait without a loop, so a wake that brings no item can return false early.
        m_cond.timedWait(m_lock, ms);
    }
    return !m_items.empty();
}

bool metadataQueue::peek(metadataItem &out) const {
    stackLock sl(m_lock);
    if (m_items.empty()) return false;
    out = m_items.front();
    return true;
}

void metadataQueue::pop() {
    stackLock sl(m_lock);
    if (!m_items.empty()) m_items.pop_front();
}
