/*
 * Serves each level client from its own thread, which sends the response header and then one short
 * record per period. start registers a stream in gVuStreams, and pushLevels overwrites the stored
 * levels of each registered stream, so a record carries the latest block and those in between are
 * skipped. A thread cannot join itself, so at its end it closes its connection and enters itself
 * in gVuFinishedStreams; the next start, or vuShutdown, joins and deletes it.
 */
#include "audio/vu_meter_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/logger.h"
#include "foundation/net/socket_ops.h"

// Created in this order before main, destroyed in reverse.
Vantor_namespace::mutex gVuStreamLock;
Vantor_namespace::mutex gVuFinishedLock;
// Holds the streams from start until reapFinished, ended ones included.
std::set<vuMeterStream::impl *> gVuStreams;
std::set<vuMeterStream::impl *> gVuFinishedStreams;
bool gVuEnabled = false;

const char vuMeterStream::kResponseHeader[] = "HTTP/1.1 200 OK\r\nContent-Type: misc/bq-vu\r\n\r\n";

namespace {

constexpr int kStopCheckMs = 100;
// Keeps a run of refusals to one warning; the next request that finds room arms it again.
bool sTooManyLogged = false; // under gVuStreamLock

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void vuMeterStream::start(int period, int socket) {
    // Comes before the lock, which reapFinished takes itself, and before the count, so ended
    // streams give up their places.
    reapFinished();
    period = std::clamp(period, kMinPeriodMs, kMaxPeriodMs);
    stackLock l(gVuStreamLock);
    if (!gVuEnabled) {
        if (socket != -1) socketOps::close(socket);
        return;
    }
    if (socket == -1) return;
    if (gVuStreams.size() >= kMaxStreams) {
        if (!sTooManyLogged) WLOG("[VUMETERSTREAM] Too many VU level streams");
        sTooManyLogged = true;
        socketOps::close(socket);
        return;
    }
    sTooManyLogged = false;
    // The constructor can throw before it has taken the socket. The flag tells which side closes
    // it, since a second close could hit a descriptor already reused elsewhere.
    bool owned = false;
    try {
        std::unique_ptr<impl> s(new impl(period, socket));
        owned = true; // from here on the stream closes it
        s->start();
        // The thread may already have ended, but gVuStreamLock is held here, so reapFinished
        // cannot delete the stream before it is in the set.
        gVuStreams.insert(s.get());
        s.release();
    } catch (const std::exception &e) {
        ELOG(std::string("[VUMETERSTREAM] Could not start vuMeter stream because ") + e.what());
        if (!owned) socketOps::close(socket);
    } catch (...) {
        ELOG("[VUMETERSTREAM] Could not start vuMeter stream because of an unknown exception");
        if (!owned) socketOps::close(socket);
    }
}

// A stream holds its own lock while it builds a record, not while it sends, so a slow client does
// not hold up the caller.
void vuMeterStream::pushLevels(int left, int right) {
    stackLock l(gVuStreamLock);
    for (impl *s : gVuStreams) s->setLevels(left, right);
}

void vuMeterStream::stopAll() {
    stackLock l(gVuStreamLock);
    gVuEnabled = false;
    // All are told to stop before the first join, so they wind down side by side.
    for (impl *s : gVuStreams) s->stop();
    for (impl *s : gVuStreams) s->join();
}

void vuMeterStream::reapFinished() {
    stackLock l(gVuStreamLock);
    stackLock f(gVuFinishedLock);
    for (impl *s : gVuFinishedStreams) {
        // Entering the set was the thread's last step, so the join is short. The stream leaves
        // gVuStreams before the delete, or pushLevels would reach a dead object.
        s->join();
        gVuStreams.erase(s);
        delete s;
    }
    gVuFinishedStreams.clear();
}

void vuMeterStream::streamFinished(impl *stream) {
    stackLock f(gVuFinishedLock);
    gVuFinishedStreams.insert(stream);
}

std::vector<int> vuMeterStream::periods() {
    stackLock l(gVuStreamLock);
    std::vector<int> out;
    for (impl *s : gVuStreams) out.push_back(s->period());
    return out;
}

void vuEnable() {
    stackLock l(gVuStreamLock);
    gVuEnabled = true;
}

// stopAll has joined the threads, so each has entered the finished set and reapFinished can delete
// them all.
void vuShutdown() {
    vuMeterStream::stopAll();
    vuMeterStream::reapFinished();
}

// ---- one stream

vuMeterStream::impl::impl(int period, int socket) : m_period(period), m_client(-1) {
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) throw std::runtime_error("eventfd failed");
    m_client = socket;
}

// The thread polls m_wakeFd, so it must have ended before the descriptor is closed.
vuMeterStream::impl::~impl() {
    stop();
    join();
    if (m_client != -1) socketOps::close(m_client);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void vuMeterStream::impl::setLevels(int left, int right) {
    // One lock covers both, so a record cannot mix the left of one block with the right of
    // another.
    stackLock l(m_lock);
    m_left = left;
    m_right = right;
}

// The write cuts short a poll in sleepUntil. The counter is not read back, so m_wakeFd stays
// readable and a later poll returns at once too.
void vuMeterStream::impl::stop() {
    m_running = false;
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof one) < 0) {
        // Already signalled to the limit: the stream wakes anyway.
    }
}

bool vuMeterStream::impl::sleepUntil(int64_t deadline) {
    for (;;) {
        if (!m_running || getStopFlag()) return false;
        const int64_t left = deadline - nowMs();
        if (left <= 0) return true;
        // The client's side is watched too: a client that goes away is let go at once.
        pollfd p[2] = {{m_client, POLLIN | POLLRDHUP, 0}, {m_wakeFd, POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, kStopCheckMs)));
        if (r <= 0) continue;
        if (p[1].revents) return false;
        if (p[0].revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
        // Incoming bytes are read and dropped; left unread, they would make poll return at once
        // over and over.
        if (p[0].revents & POLLIN) {
            char scratch[512];
            const ssize_t n = ::recv(m_client, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        }
    }
}

int vuMeterStream::impl::run() {
    try {
        m_out.writeTHROW(kResponseHeader, sizeof kResponseHeader - 1, false);
        while (m_running && !getStopFlag()) {
            if (m_out.pending()) {
                // A socket that takes nothing ends the stream just as an error does; a stalled
                // client is not waited for.
                if (m_out.sendTo(m_client) <= 0) {
                    WLOG("[VUMETERSTREAM] Socket error");
                    m_running = false;
                }
                continue;
            }
            m_out.reset();
            if (!sleepUntil(nowMs() + m_period)) break;
            stackLock l(m_lock);
            // Both start at -1, so nothing is sent before the first levels arrive.
            if (m_left < 0 && m_right < 0) continue;
            // Left 40 and right 60 give A5 28 3C; with right at -1 the record is A5 28. vuLevel's
            // top of 102 stays below A5, so the mark cannot be taken for a level.
            uint8_t record[3] = {0xA5, 0, 0};
            uint32_t n = 1;
            if (m_left >= 0) record[n++] = static_cast<uint8_t>(m_left);
            if (m_right >= 0) record[n++] = static_cast<uint8_t>(m_right);
            m_out.write(record, n, false);
        }
    } catch (const std::exception &e) {
        ELOG(std::string("[VUMETERSTREAM] ") + e.what());
    } catch (...) {
        ELOG("[VUMETERSTREAM] Unknown exception");
    }
    // The connection goes with the thread, not at the next request.
    if (m_client != -1) {
        socketOps::close(m_client);
        // Keeps the destructor from closing it again.
        m_client = -1;
    }
    vuMeterStream::streamFinished(this);
    return 0;
}
