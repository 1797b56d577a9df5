// The one logger of the process: components queue messages, the logger thread hands
// them to every element (console, rotating file, in-memory for the admin API).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "foundation/threading.h"
#include "foundation/unicode.h"

namespace Vantor_logger {

class message {
public:
    using fields_t = std::map<uniString::utf8, uniString::utf8>;

    // Control kinds travel on the same queue as the log lines.
    static constexpr char endMarker = 0;
    static constexpr char rotateRequest = 1;

    message() : message(endMarker, fields_t()) {}
    message(char type, const fields_t &fields); // stamps the local date now

    static message error(const uniString::utf8 &text);
    static message info(const uniString::utf8 &text);
    static message warning(const uniString::utf8 &text);
    static message debug(const uniString::utf8 &text);
    static message error(const std::string &text) { return error(uniString::utf8(text)); }
    static message info(const std::string &text) { return info(uniString::utf8(text)); }
    static message warning(const std::string &text) { return warning(uniString::utf8(text)); }
    static message debug(const std::string &text) { return debug(uniString::utf8(text)); }
    static message error(const char *text) { return error(uniString::utf8(text)); }
    static message info(const char *text) { return info(uniString::utf8(text)); }
    static message warning(const char *text) { return warning(uniString::utf8(text)); }
    static message debug(const char *text) { return debug(uniString::utf8(text)); }

    char type() const { return m_type; }
    const uniString::utf8 &date() const { return m_date; }
    const fields_t &fields() const { return m_fields; }

private:
    char m_type;
    uniString::utf8 m_date;
    fields_t m_fields;
};

// The text of a message as the console and file elements write it:
// date TAB type, then TAB key ":" value per field with a non-empty key, then LF.
// Bytes below 0x20 other than TAB inside a field are escaped so that no text can
// forge a line of its own.
std::string formatLine(const message &m);

template <class M>
class logger_element {
public:
    virtual void hook1() = 0;
    virtual void log(const M &m) = 0;
    virtual void safeLog(const M &m) {
        try {
            log(m);
        } catch (...) {
        }
    }
    virtual void hook2() = 0;
    virtual void rotate() {}
    virtual ~logger_element() = default;
};

} // namespace Vantor_logger

class messageQueue {
public:
    void push(const Vantor_logger::message &m);
    Vantor_logger::message pop(); // waits while empty

private:
    std::deque<Vantor_logger::message> m_queue;
    Vantor_namespace::mutex m_mutex;
    conditionVariable m_cond;
};

class logger {
public:
    logger() = default;
    ~logger(); // deletes its elements
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    void log(const Vantor_logger::message &m) { m_queue.push(m); }
    // Before the logger thread starts only. The logger owns the element.
    void addElement(Vantor_logger::logger_element<Vantor_logger::message> *e) { m_elements.push_back(e); }
    int run();
    bool dispatch(const Vantor_logger::message &m);

private:
    std::vector<Vantor_logger::logger_element<Vantor_logger::message> *> m_elements;
    messageQueue m_queue;
};

using loggerThread = Tthread<logger>;

// Null while no logger exists; messages logged then are discarded.
extern std::atomic<loggerThread *> gLogger;

namespace Vantor_logger {
// Queues m on gLogger's logger, or drops it when there is none.
void log(const message &m);
} // namespace Vantor_logger

#define ELOG(x) ::Vantor_logger::log(::Vantor_logger::message::error(x))
#define WLOG(x) ::Vantor_logger::log(::Vantor_logger::message::warning(x))
#define ILOG(x) ::Vantor_logger::log(::Vantor_logger::message::info(x))
#define DLOG(x) ::Vantor_logger::log(::Vantor_logger::message::debug(x))
