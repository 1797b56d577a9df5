// The one logger of the process: components queue messages, the logger thread hands
// them to every element (console, rotating file, in-memory for the admin API).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/threading.h"
#include "foundation/unicode.h"

namespace Vantor_logger {

// What a line caused by an outside peer is about (a failed login, a refused
// connection, a malformed request). Such lines are limited per source address and
// kind; the summary of those held back reads
// tag + N + " more " + what + " from " + address + " within a minute".
struct peerLineKind {
    const char *tag;  // "[DJPROTOCOLBEACON] "
    const char *what; // "failed logins"
};

class message {
public:
    using fields_t = std::map<uniString::utf8, uniString::utf8>;

    // Control kinds travel on the same queue as the log lines.
    static constexpr char endMarker = 0;
    static constexpr char rotateRequest = 1;

    message() : message(endMarker, fields_t()) {}
    static message rotate() { return message(rotateRequest, fields_t()); }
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

    // Marks the line as caused by the peer at address: the logger writes at most
    // peerLineLimiter::kLinesPerWindow of a kind from one address per window, and
    // peerLineLimiter::kLinesInAllPerWindow of all peers' lines together. The text gains
    // " (peer ADDRESS)" unless it names the address already, so that every limited line
    // says who caused it. Without an address (a caller that knows none) the line is not
    // limited.
    message &causedBy(const std::string &address, const peerLineKind &kind);
    const std::string &peerAddress() const { return m_peerAddress; }
    const peerLineKind *peerKind() const { return m_peerKind; } // null: not limited

private:
    char m_type;
    uniString::utf8 m_date;
    fields_t m_fields;
    std::string m_peerAddress;
    const peerLineKind *m_peerKind = nullptr;
};

// The limits on lines that outside peers cause, so that neither one peer nor many
// together can fill the disk. Per address and kind: in each window that opens with a
// line of that kind from that address, the first kLinesPerWindow lines pass; the rest
// are counted and summarised once the window is over. In all: what passes that (lines
// and summaries alike) shares one window of kLinesInAllPerWindow lines; beyond them
// lines are counted, and one summary says how many were held from how many addresses.
// Pure bookkeeping on a clock the caller passes (milliseconds).
class peerLineLimiter {
public:
    static constexpr int kLinesPerWindow = 20; // enough to see what a peer is doing
    // All peers together: ten peers' worth of lines, a few a second, however many
    // addresses a flood comes from.
    static constexpr int kLinesInAllPerWindow = 200;
    static constexpr int64_t kWindowMs = 60000; // one summary a minute per address and kind
    // Addresses and kinds followed at once; beyond, new addresses share one count under
    // kOtherAddresses, so that many addresses cannot grow the table without bound.
    static constexpr size_t kMaxTracked = 1024;
    static constexpr const char *kOtherAddresses = "other addresses";

    // holdFirst: the first held in its window (the next summary may be due sooner).
    enum verdict { write, hold, holdFirst };

    // Tests shorten the window.
    void setWindowMs(int64_t ms) { m_windowMs = ms; }

    // Whether a line of the kind from the address is written now. A window of that
    // address and kind that is over ends first; its summary goes to summaries.
    verdict pass(const std::string &address, const peerLineKind &kind, int64_t nowMs,
                 std::vector<message> &summaries);
    // Ends the windows that are over at nowMs: summaries of those that held lines.
    void takeDue(int64_t nowMs, std::vector<message> &summaries);
    // Ends every window (the logger stops).
    void takeAll(std::vector<message> &summaries);
    // When the first window that holds lines is over; -1 when none holds any.
    int64_t nextDueMs() const { return m_nextDue; }

private:
    struct window {
        const peerLineKind *kind;
        std::string address;
        int64_t start;
        int written;
        uint64_t held;
    };
    using key_t = std::pair<std::string, std::string>; // address, tag + what
    // The window of all peers' lines; open while start >= 0.
    struct sharedWindow {
        int64_t start = -1;
        int written = 0;
        uint64_t held = 0;             // lines held, those that held summaries told included
        std::set<std::string> from;    // addresses of the lines held, up to kMaxTracked
        uint64_t untrackedAddresses = 0; // lines held from addresses beyond those
    };
    // Whether a line (or a summary telling `lines` held ones) from address passes the
    // shared window at nowMs; a shared window that is over is summarised first.
    bool passInAll(const std::string &address, uint64_t lines, int64_t nowMs, std::vector<message> &summaries);
    void finishInAll(std::vector<message> &summaries);
    // The summary of a window that held lines, through the shared window.
    void finish(const window &w, int64_t nowMs, std::vector<message> &summaries);
    void recomputeNextDue();

    std::map<key_t, window> m_windows;
    sharedWindow m_all;
    int64_t m_nextDue = -1;
    int64_t m_windowMs = kWindowMs;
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

// Writes each line with one write(): errors to standard error, the rest to standard
// output. The name is kept for the owner's sake and never written.
class consoleLogger_element : public logger_element<message> {
public:
    explicit consoleLogger_element(const std::string &name, int outFd = 1, int errFd = 2)
        : m_outFd(outFd), m_errFd(errFd), m_name(name) {}
    void hook1() override {}
    void log(const message &m) override;
    void hook2() override {}

private:
    int m_outFd;
    int m_errFd;
    std::string m_name;
};

// Milliseconds of the wall clock, modulo 2^32. The file element compares it as a
// signed number, so setting the clock back (or the wrap every 49.7 days) rotates.
uint32_t clock32ms();

// An append-only log file, rotated when the element is made, when intervalMs have
// passed since the last rotation, when the clock went back and on a rotate request.
// Rotation keeps `backups` numbered copies (see buildBackupName).
class fileLogger_element : public logger_element<message> {
public:
    // Throws "logger could not open file " + fileName when the file cannot be opened
    // or is not a regular file.
    // The clock is only ever replaced by tests.
    using clock_fn = uint32_t (*)();
    fileLogger_element(const std::string &name, const std::string &fileName, int intervalMs, int backups,
                       clock_fn clock = clock32ms);
    ~fileLogger_element() override;
    fileLogger_element(const fileLogger_element &) = delete;
    fileLogger_element &operator=(const fileLogger_element &) = delete;

    void hook1() override {}
    void log(const message &m) override;
    void hook2() override {}
    void rotate() override;

    // stem "_" n "." extension, split at the last point of the file's own name: a
    // point in a directory name never moves a backup into another directory.
    static std::string buildBackupName(const std::string &fileName, int n);

private:
    int openFile() const;

    clock_fn m_clock;
    int m_fd = -1;
    uint32_t m_lastRotation = 0;
    int32_t m_interval;
    int32_t m_backups;
    std::string m_fileName;
    std::string m_name;
};

// Formats like printf into at most 1023 characters and logs them as an information
// message; returns the length kept. The daemon's exported printf calls it.
int vprintfToLog(const char *format, va_list args);

} // namespace Vantor_logger

// The last 100 messages for the admin API; what falls off the front is counted and
// reported once by the next takeMessages.
class apiLogger_element : public Vantor_logger::logger_element<Vantor_logger::message> {
public:
    static constexpr size_t maxMessages = 100;

    void hook1() override {}
    void log(const Vantor_logger::message &m) override;
    void hook2() override {}

    // Moves everything kept into out (replacing its content); when messages were
    // dropped, a warning "N messages skipped." comes first.
    void takeMessages(std::deque<Vantor_logger::message> &out);

private:
    Vantor_namespace::mutex m_mutex;
    std::deque<Vantor_logger::message> m_messages;
    int m_dropped = 0;
};

// The logger's queue. Lines caused by outside peers pass its peerLineLimiter on the
// way in; the summaries of held lines come out when their window is over (pop wakes
// for them), and all that are pending come out before the end marker.
class messageQueue {
public:
    void push(const Vantor_logger::message &m);
    Vantor_logger::message pop(); // waits while empty
    void setPeerLineWindowMs(int64_t ms);

private:
    std::deque<Vantor_logger::message> m_queue;
    Vantor_namespace::mutex m_mutex;
    conditionVariable m_cond;
    Vantor_logger::peerLineLimiter m_limiter;
};

class logger {
public:
    logger() = default;
    ~logger(); // deletes its elements
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    void log(const Vantor_logger::message &m) { m_queue.push(m); }
    // The window of the per-address limit on peers' lines (tests shorten it).
    void setPeerLineWindowMs(int64_t ms) { m_queue.setPeerLineWindowMs(ms); }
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
// Lines caused by the outside peer at address, limited per address and kind (a
// Vantor_logger::peerLineKind that outlives the logger, such as a constant).
#define PEER_ELOG(address, kind, x) \
    ::Vantor_logger::log(::Vantor_logger::message::error(x).causedBy((address), (kind)))
#define PEER_WLOG(address, kind, x) \
    ::Vantor_logger::log(::Vantor_logger::message::warning(x).causedBy((address), (kind)))
#define PEER_ILOG(address, kind, x) \
    ::Vantor_logger::log(::Vantor_logger::message::info(x).causedBy((address), (kind)))
#define PEER_DLOG(address, kind, x) \
    ::Vantor_logger::log(::Vantor_logger::message::debug(x).causedBy((address), (kind)))
