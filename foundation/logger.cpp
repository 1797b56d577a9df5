/*
 * Carries log messages from the code that makes them to a set of output elements, through one
 * queue. The caller builds and stamps a message, Vantor_logger::log pushes it, and logger::run
 * pops it and lets dispatch hand it to the elements. Lines marked by causedBy first pass the
 * peerLineLimiter inside the queue, which relies on the queue's mutex and returns its summaries as
 * ordinary messages. Rotate requests and the end marker travel in the same queue, so they take
 * effect after the lines queued before them. The element list has no lock and must be complete
 * before run starts.
 */
#include "foundation/logger.h"

#include "foundation/utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

std::atomic<loggerThread *> gLogger{nullptr};

namespace Vantor_logger {

// The date is taken here, in the caller, so a line shows when it was made and not when the logger
// thread got round to writing it.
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
    // Loaded once, so that the null test and the call use the same pointer.
    loggerThread *l = gLogger.load();
    if (l) l->log(m);
}

// Control bytes would let logged outside text start lines of its own; TAB stays
// because the program's own texts use it as a separator.
static void appendEscaped(std::string &out, const uniString::utf8 &text) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        // The loop variable is unsigned, so UTF-8 bytes from 0x80 up pass unchanged instead of
        // comparing as negative and being escaped.
        if (c >= 0x20 || c == '\t') {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            // High half first, then low: byte 0x1B becomes the four characters \x1B.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
}

std::string formatLine(const message &m) {
    std::string line = m.date().hideAsString();
    line.push_back('\t');
    line.push_back(m.type());
    for (const auto &[key, value] : m.fields()) {
        if (key.empty()) continue;
        line.push_back('\t');
        appendEscaped(line, key);
        line.push_back(':');
        appendEscaped(line, value);
    }
    line.push_back('\n');
    return line;
}

void consoleLogger_element::log(const message &m) {
    const std::string line = formatLine(m);
    const int fd = m.type() == 'E' ? m_errFd : m_outFd;
    // A closed descriptor counts as a failed write. logger::dispatch catches the exception and
    // reports it to the elements.
    if (fd == -1 || ::write(fd, line.data(), line.size()) == -1)
        throw std::runtime_error("virtual void Vantor_logger::consoleLogger_element::log(const "
                                 "Vantor_logger::message&) Error writing to console");
}

uint32_t clock32ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened to 64 bits before multiplying, so that only the final cast cuts the value to 32
    // bits.
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

fileLogger_element::fileLogger_element(const std::string &name, const std::string &fileName, int intervalMs,
                                       int backups, clock_fn clock)
    : m_clock(clock), m_interval(intervalMs), m_backups(backups), m_fileName(fileName), m_name(name) {
    // Opened before rotating so that an unusable path makes the constructor throw; rotate then
    // closes this descriptor, shifts the existing file to the first backup and opens a new one.
    m_fd = openFile();
    if (m_fd == -1) throw std::runtime_error("logger could not open file " + fileName);
    // Every logger start begins a fresh file.
    m_lastRotation = m_clock();
    rotate();
}

fileLogger_element::~fileLogger_element() {
    if (m_fd != -1) ::close(m_fd);
}

// Appends only, never follows a link and never writes into a fifo, device or
// directory that sits where the log file should be.
int fileLogger_element::openFile() const {
    // O_NONBLOCK keeps the open from hanging on a fifo that has no reader. O_NOFOLLOW refuses a
    // link only as the last part of the path.
    int fd = ::open(m_fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd == -1) return -1;
    struct stat st;
    // Checks the opened descriptor rather than the path, so the file tested is the file written.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode was needed only for the open; writes go back to blocking.
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string fileLogger_element::buildBackupName(const std::string &fileName, int n) {
    std::string number = "_";
    number.append(tos(n)).append(".");
    const size_t slash = fileName.rfind('/');
    const size_t dot = fileName.rfind('.');
    // A point before the last slash belongs to a directory. For "/var/log.d/app" and n = 2 the
    // point is at 8 and the slash at 10, so the result is "/var/log.d/app_2.", with the closing
    // point kept.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return fileName + number;
    const uniString::utf8 name(fileName);
    return stripExtension(name).hideAsString() + number + fileExtension(name).hideAsString();
}

void fileLogger_element::log(const message &m) {
    const uint32_t t = m_clock();
    const int32_t elapsed = static_cast<int32_t>(t - m_lastRotation);
    // The signed comparison catches a clock set back, and also the step past 0x7FFFFFFF: from
    // 0x7FFFFFF0 to 0x80000010 only 32 ms pass, but the new value is negative, so the file
    // rotates. Exactly m_interval is not yet enough.
    if (static_cast<int32_t>(t) < static_cast<int32_t>(m_lastRotation) || elapsed > m_interval) {
        // Set whether or not the reopen succeeds, so a failed one is not retried for each line. A
        // rotate request calls rotate directly and leaves this schedule alone.
        m_lastRotation = t;
        rotate();
    }
    const std::string line = formatLine(m);
    if (m_fd == -1 || ::write(m_fd, line.data(), line.size()) == -1)
        throw std::runtime_error("virtual void Vantor_logger::fileLogger_element::log(const "
                                 "Vantor_logger::message&) Error writing to log file " +
                                 m_fileName);
}

void fileLogger_element::rotate() {
    // A file lost by an earlier failed reopen is only tried again: nothing was
    // written since, so there is nothing to shift, and the log comes back on the next
    // rotation instead of staying closed for the rest of the run.
    if (m_fd == -1) {
        m_fd = openFile();
        return;
    }
    ::close(m_fd);
    m_fd = -1;
    // Runs from the oldest backup down so that each target is free before its source moves. With 3
    // backups, _3 is deleted, _2 becomes _3, _1 becomes _2 and the log becomes _1. With 0 backups
    // nothing moves and the same file is opened again for appending.
    for (int k = m_backups; k >= 1; --k) {
        const std::string target = buildBackupName(m_fileName, k);
        ::unlink(target.c_str());
        const std::string source = k == 1 ? m_fileName : buildBackupName(m_fileName, k - 1);
        ::rename(source.c_str(), target.c_str());
    }
    // On failure m_fd stays -1 and log throws until a later rotation opens the file.
    m_fd = openFile();
}

namespace {
bool addressChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

// Whether text holds address as a word of its own (127.0.0.1 is not named by
// 127.0.0.10, nor by 127.0.0.1 inside a host name); a port after it, or a point that
// only ends a sentence, still counts.
bool namesAddress(const std::string &text, const std::string &address) {
    for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1)) {
        const size_t end = at + address.size();
        const bool before = at > 0 && addressChar(text[at - 1]);
        // A point directly after the address extends it only if another address character follows:
        // "127.0.0.1." at the end of a text matches, "127.0.0.1.example" does not. A colon is no
        // address character, which is how a port is let through.
        const bool after = end < text.size() && addressChar(text[end]) &&
                           !(text[end] == '.' && (end + 1 == text.size() || !addressChar(text[end + 1])));
        if (!before && !after) return true;
    }
    return false;
}
} // namespace

message &message::causedBy(const std::string &address, const peerLineKind &kind) {
    if (address.empty()) return *this;
    m_peerAddress = address;
    // Only the pointer is kept, and it is read again when a summary is made, so kind must outlive
    // the message and the limiter's windows.
    m_peerKind = &kind;
    uniString::utf8 &text = m_fields[uniString::utf8("msg")];
    if (!namesAddress(text.hideAsString(), address)) text = uniString::utf8(text.hideAsString() + " (peer " + address + ")");
    return *this;
}

// Applies the two limits in turn: the window of this address and kind, then the window shared by
// all peers. Of 25 lines from one address in one window, the first 20 go on to the shared window,
// the 21st returns holdFirst and the last four return hold.
peerLineLimiter::verdict peerLineLimiter::pass(const std::string &address, const peerLineKind &kind, int64_t nowMs,
                                               std::vector<message> &summaries) {
    // Keyed by the text and not by the pointer, so two peerLineKind objects with equal text share
    // a window.
    const std::string kindKey = std::string(kind.tag) + kind.what;
    key_t key(address, kindKey);
    auto it = m_windows.find(key);
    if (it == m_windows.end() && m_windows.size() >= kMaxTracked) {
        // A full table is first cleared of windows that are over; only if that frees nothing does
        // a new address fall into the common entry of its kind.
        takeDue(nowMs, summaries);
        if (m_windows.size() >= kMaxTracked) {
            key = key_t(kOtherAddresses, kindKey);
            it = m_windows.find(key);
        }
    }
    if (it != m_windows.end() && nowMs - it->second.start >= m_windowMs) {
        // Copied because erase destroys the entry, while finish still needs its count and address.
        const window over = it->second;
        m_windows.erase(it);
        it = m_windows.end();
        finish(over, nowMs, summaries);
        // Must follow finish, which may add held lines to the shared window and so change what is
        // due next.
        recomputeNextDue();
    }
    if (it == m_windows.end()) it = m_windows.emplace(key, window{&kind, key.first, nowMs, 0, 0}).first;
    window &w = it->second;
    if (w.written < kLinesPerWindow) {
        // Counted even if the shared window then holds the line, so the address still uses up its
        // own share.
        ++w.written;
        if (passInAll(address, 1, nowMs, summaries)) return write;
        // passInAll has just added this line, so a count of 1 means it is the first one held in
        // the shared window and a summary time must be set.
        if (m_all.held > 1) return hold;
        const int64_t due = m_all.start + m_windowMs;
        if (m_nextDue < 0 || due < m_nextDue) m_nextDue = due;
        return holdFirst;
    }
    if (w.held++ > 0) return hold;
    const int64_t due = w.start + m_windowMs;
    if (m_nextDue < 0 || due < m_nextDue) m_nextDue = due;
    return holdFirst;
}

bool peerLineLimiter::passInAll(const std::string &address, uint64_t lines, int64_t nowMs,
                                std::vector<message> &summaries) {
    if (m_all.start >= 0 && nowMs - m_all.start >= m_windowMs) finishInAll(summaries);
    if (m_all.start < 0) m_all.start = nowMs;
    if (m_all.written < kLinesInAllPerWindow) {
        ++m_all.written;
        return true;
    }
    // A refused summary adds all the lines it stood for, not 1: one that told of 30 held lines
    // raises the count by 30. When it passes, it costs a single line of the quota.
    m_all.held += lines;
    // The set is capped to bound memory; past the cap, finishInAll can only say "more than" its
    // size.
    if (m_all.from.size() < kMaxTracked)
        m_all.from.insert(address);
    else if (!m_all.from.count(address))
        ++m_all.untrackedAddresses;
    return false;
}

// Pushes its summary directly, outside the quota it reports on, then resets start to -1 so that
// the next line opens a new shared window.
void peerLineLimiter::finishInAll(std::vector<message> &summaries) {
    if (m_all.held > 0) {
        const size_t n = m_all.from.size();
        const std::string from = m_all.untrackedAddresses > 0 ? "more than " + tos(n) + " addresses"
                                 : n == 1                   ? std::string("1 address")
                                                            : tos(n) + " addresses";
        summaries.push_back(message::warning(tos(m_all.held) + " more lines caused by outside peers from " + from +
                                             " within a minute"));
    }
    m_all = sharedWindow{};
}

void peerLineLimiter::finish(const window &w, int64_t nowMs, std::vector<message> &summaries) {
    if (w.held == 0) return;
    message m = message::warning(std::string(w.kind->tag) + tos(w.held) + " more " + w.kind->what + " from " +
                                 w.address + " within a minute");
    // If the shared window is full, this summary is dropped and its count lives on in the shared
    // one.
    if (passInAll(w.address, w.held, nowMs, summaries)) summaries.push_back(m);
}

void peerLineLimiter::recomputeNextDue() {
    // Windows that held nothing are left out, as they owe no summary and need no wake-up.
    m_nextDue = m_all.held > 0 ? m_all.start + m_windowMs : -1;
    for (const auto &[key, w] : m_windows)
        if (w.held > 0 && (m_nextDue < 0 || w.start + m_windowMs < m_nextDue)) m_nextDue = w.start + m_windowMs;
}

void peerLineLimiter::takeDue(int64_t nowMs, std::vector<message> &summaries) {
    std::vector<window> over;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (nowMs - it->second.start < m_windowMs) {
            ++it;
            continue;
        }
        over.push_back(it->second);
        it = m_windows.erase(it);
    }
    for (const window &w : over) finish(w, nowMs, summaries);
    // Comes after the finished windows, whose summaries may already have closed the old shared
    // window and opened one at nowMs; this covers the case where none did.
    if (m_all.start >= 0 && nowMs - m_all.start >= m_windowMs) finishInAll(summaries);
    recomputeNextDue();
}

void peerLineLimiter::takeAll(std::vector<message> &summaries) {
    // Nothing is left untold: the summaries still share the window that is open.
    const int64_t now = m_all.start >= 0 ? m_all.start : 0;
    // Using the shared window's own start as the time makes its age 0, so it cannot end midway.
    // Summaries beyond its quota are added to its count, which finishInAll then reports.
    for (const auto &[key, w] : m_windows) finish(w, now, summaries);
    m_windows.clear();
    finishInAll(summaries);
    m_nextDue = -1;
}

int vprintfToLog(const char *format, va_list args) {
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, format, args);
    if (n < 0) return n;
    // vsnprintf returns the length the full text would have had: 1500 is cut to 1023, the
    // characters actually in buf.
    if (n > static_cast<int>(sizeof buf) - 1) n = sizeof buf - 1;
    log(message::info(uniString::utf8(reinterpret_cast<const unsigned char *>(buf), static_cast<size_t>(n))));
    return n;
}

} // namespace Vantor_logger

void apiLogger_element::log(const Vantor_logger::message &m) {
    stackLock sl(m_mutex);
    m_messages.push_back(m);
    // Drops the oldest first: the 101st message pushes out the first and sets m_dropped to 1.
    while (m_messages.size() > maxMessages) {
        m_messages.pop_front();
        ++m_dropped;
    }
}

void apiLogger_element::takeMessages(std::deque<Vantor_logger::message> &out) {
    stackLock sl(m_mutex);
    out.swap(m_messages);
    // After the swap this holds the caller's old content, which is discarded.
    m_messages.clear();
    if (m_dropped != 0) out.push_front(Vantor_logger::message::warning(tos(m_dropped) + " messages skipped."));
    m_dropped = 0;
}

namespace {
// Unlike the wall clock, this one does not jump when the time is set, so limiter windows keep
// their length. pop builds its wait deadlines from the same clock.
int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

void messageQueue::push(const Vantor_logger::message &m) {
    stackLock sl(m_mutex);
    if (const Vantor_logger::peerLineKind *kind = m.peerKind()) {
        std::vector<Vantor_logger::message> summaries;
        const int64_t dueBefore = m_limiter.nextDueMs();
        const auto verdict = m_limiter.pass(m.peerAddress(), *kind, monotonicMs(), summaries);
        // Summaries of a finished window go in ahead of the line that ended it, which keeps the
        // log in order.
        m_queue.insert(m_queue.end(), summaries.begin(), summaries.end());
        if (verdict != Vantor_logger::peerLineLimiter::write) {
            // A line held may set when the logger must wake for a summary.
            if (m_limiter.nextDueMs() != dueBefore || !summaries.empty()) m_cond.signal();
            return;
        }
    }
    m_queue.push_back(m);
    m_cond.signal();
}

void messageQueue::setPeerLineWindowMs(int64_t ms) {
    stackLock sl(m_mutex);
    m_limiter.setWindowMs(ms);
}

// Each pass collects due summaries, returns the front message if there is one, and otherwise
// sleeps until a push or the next summary time. The state is checked again after each wake-up, so
// waking early does no harm.
Vantor_logger::message messageQueue::pop() {
    stackLock sl(m_mutex);
    for (;;) {
        std::vector<Vantor_logger::message> summaries;
        const int64_t due = m_limiter.nextDueMs();
        // Tested only at the front, so lines queued before the marker are returned first. The
        // summaries then go in ahead of it, and when it reaches the front again takeAll has
        // nothing more to give.
        if (!m_queue.empty() && m_queue.front().type() == Vantor_logger::message::endMarker)
            m_limiter.takeAll(summaries); // nothing held is left untold
        else if (due >= 0 && monotonicMs() >= due)
            m_limiter.takeDue(monotonicMs(), summaries);
        m_queue.insert(m_queue.begin(), summaries.begin(), summaries.end());
        if (!m_queue.empty()) break;
        if (due < 0) {
            m_cond.wait(m_mutex);
        } else {
            timespec until{};
            // Splits milliseconds into seconds and nanoseconds: 61500 becomes 61 s and 500000000
            // ns.
            until.tv_sec = static_cast<time_t>(due / 1000);
            until.tv_nsec = static_cast<long>(due % 1000) * 1000000;
            m_cond.waitUntil(m_mutex, until);
        }
    }
    Vantor_logger::message m = m_queue.front();
    m_queue.pop_front();
    return m;
}

logger::~logger() {
    for (auto *e : m_elements) delete e;
}

// Returns 0 once the end marker is popped and -1 when an exception escapes pop or dispatch;
// dispatch itself absorbs only those derived from std::exception.
int logger::run() {
    try {
        while (dispatch(m_queue.pop())) {
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

bool logger::dispatch(const Vantor_logger::message &m) {
    if (m.type() == Vantor_logger::message::endMarker) return false;
    if (m.type() == Vantor_logger::message::rotateRequest) {
        for (auto *e : m_elements) e->rotate();
        return true;
    }
    for (auto *e : m_elements) {
        // Guarded per element, so that one failing output does not keep the line from the others.
        try {
            e->log(m);
        } catch (const std::exception &ex) {
            // The failing element is told too: its failure may have been passing.
            const auto report = Vantor_logger::message::error(ex.what());
            // safeLog swallows exceptions, so a report that fails cannot cause another report.
            // Elements later in the list receive the report before the line itself.
            for (auto *other : m_elements) other->safeLog(report);
        }
    }
    return true;
}
