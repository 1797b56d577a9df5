#include "foundation/logger.h"

#include <time.h>

std::atomic<loggerThread *> gLogger{nullptr};

namespace Vantor_logger {

message::message(char type, const fields_t &fields) : m_type(type), m_fields(fields) {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char buf[255];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    m_date = uniString::utf8(reinterpret_cast<const unsigned char *>(buf), n);
}

static message make(char type, const uniString::utf8 &text) {
    message::fields_t f;
    f[uniString::utf8("msg")] = text;
    return message(type, f);
}

message message::error(const uniString::utf8 &text) { return make('E', text); }
message message::info(const uniString::utf8 &text) { return make('I', text); }
message message::warning(const uniString::utf8 &text) { return make('W', text); }
message message::debug(const uniString::utf8 &text) { return make('D', text); }

void log(const message &m) {
    loggerThread *l = gLogger.load();
    if (l) l->log(m);
}

} // namespace Vantor_logger

void messageQueue::push(const Vantor_logger::message &m) {
    stackLock sl(m_mutex);
    m_queue.push_back(m);
    m_cond.signal();
}

Vantor_logger::message messageQueue::pop() {
    stackLock sl(m_mutex);
    while (m_queue.empty()) m_cond.wait(m_mutex);
    Vantor_logger::message m = m_queue.front();
    m_queue.pop_front();
    return m;
}

logger::~logger() {
    for (auto *e : m_elements) delete e;
}
