/*
 * Hands service codes to the main loop oldest first, with push and pop each doing their whole work
 * under one lock.
 */
#include "foundation/message_queue.h"

mainMessageQueue *gMainMessageQueue = nullptr;

void mainMessageQueue::push(serviceMessageCode m) {
    stackLock sl(m_lock);
    setEvent();
    m_queue.push_back(m);
}

serviceMessageCode mainMessageQueue::pop() {
    stackLock sl(m_lock);
    serviceMessageCode r;
    if (!m_queue.empty()) {
        r = m_queue.front();
        m_queue.pop_front();
    }
    if (m_queue.empty()) resetEvent();
    return r;
}
