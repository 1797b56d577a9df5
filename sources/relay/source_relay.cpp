#include "sources/relay/source_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/net/socket_ops.h"
#include "foundation/threading.h"
#include "foundation/utilities.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/relay/relay_beacon1.h"
#include "sources/relay/relay_beacon2.h"
#include "sources/relay/relay_connection.h"

sourceRelay gSourceRelay;

namespace {
std::atomic<int> gWaitMs{15000};
std::atomic<int> gPauseMs{1000};
std::atomic<int> gHeadMs{sourceRelay::kHeadDeadlineMs};
std::atomic<int> gRateWindowMs{sourceRelay::kRateWindowMs};
std::atomic<int> gProvingMs{sourceRelay::kProvingMs};
// Counted for the whole process, so that no two activations share a number, whatever
// relay thread made them.
std::atomic<uint64_t> gActivations{0};

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A connection that failed for its audio: no data for the longest wait, too slow, or
// found unplayable by the decode thread. Its source must prove itself before it takes
// the air again.
struct relayAudioFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
} // namespace

void sourceRelay::setTimingsForTesting(int waitMs, int pauseMs, int headMs, int rateWindowMs, int provingMs) {
    gWaitMs = waitMs;
    gPauseMs = pauseMs;
    gHeadMs = headMs;
    gRateWindowMs = rateWindowMs;
    gProvingMs = provingMs;
}

class sourceRelay::impl : public Tthread<vthread_stub> {
public:
    impl() : m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (m_wakeFd < 0) throw std::runtime_error("sourceRelay eventfd " + socketOps::lastErrorText());
    }
    ~impl() override {
        requestStop();
        join();
        ::close(m_wakeFd);
    }

    int run() override;

    void requestStop() {
        m_stop = true;
        wake();
    }

    void enableRelayEvent(const std::string &url, int priority) {
        relayEvent e(url, priority);
        {
            stackLock l(m_stateLock);
            auto it = m_events.begin();
            while (it != m_events.end() && it->m_priority >= priority) ++it;
            m_events.insert(it, e);
        }
        wake();
    }

    void disableRelayEvent(const std::string &url, int priority) {
        relayEvent e(url, priority);
        bool found = false;
        {
            stackLock l(m_stateLock);
            for (auto it = m_events.begin(); it != m_events.end(); ++it)
                if (*it == e) {
                    m_events.erase(it);
                    found = true;
                    break;
                }
        }
        if (!found) WLOG("[SOURCERELAY] Could not disable relay event " + e.description());
        {
            // An event enabled again later starts afresh.
            stackLock l(m_stateLock);
            if (std::find(m_events.begin(), m_events.end(), e) == m_events.end())
                m_proving.erase(std::remove(m_proving.begin(), m_proving.end(), e), m_proving.end());
        }
        wake();
    }

    // A connection the decode thread failed reads as inactive at once: the playlist
    // takes over while the relay thread cleans it up.
    bool isRelayActive() {
        stackLock l(m_stateLock);
        return m_active && !m_failed;
    }

    bool getRelayInfo(std::string &contentType, uint32_t &bitrate, std::string &url) {
        stackLock l(m_stateLock);
        contentType = m_contentType;
        bitrate = m_bitrate;
        url = m_currentEvent.m_url;
        return m_active && !m_failed;
    }

    uint64_t activation() {
        stackLock l(m_stateLock);
        return m_activation;
    }

    void failConnection(const std::string &reason) {
        {
            stackLock l(m_stateLock);
            if (!m_active || m_failed) return;
            m_failed = true;
            m_failReason = reason;
        }
        wake();
    }

    // The decode thread attaches and detaches in every cycle: only a connection waiting
    // to become active is woken by it, so a pause after a failed attempt stays a pause.
    void setDecoderIdle(bool idle) {
        bool wanted;
        {
            stackLock l(m_decoderLock);
            m_decoderIdle = idle;
            wanted = m_awaitingDecoder;
        }
        if (idle && wanted) wake();
    }

private:
    bool shouldStop() const { return getStopFlag() || m_stop; }

    bool connectionAborted(const relayEvent &key) {
        if (shouldStop()) return true;
        stackLock l(m_stateLock);
        return m_events.empty() || m_events.front() != key;
    }

    bool firstRelayEvent(relayEvent &out) {
        stackLock l(m_stateLock);
        if (m_events.empty()) return false;
        out = m_events.front();
        return true;
    }

    void setRelayActive(const relayEvent &event, const std::string &contentType, uint32_t bitrate) {
        stackLock l(m_stateLock);
        if (m_active) throw std::logic_error("setRelayActive Internal error, relay active");
        m_active = true;
        m_activation = ++gActivations;
        m_currentEvent = event;
        m_contentType = contentType;
        m_bitrate = bitrate;
    }

    void clearRelayActive() {
        stackLock l(m_stateLock);
        m_active = false;
        m_failed = false;
    }

    // Throws the failure the decode thread reported for the connection of key.
    void throwIfFailed(const relayEvent &key) {
        std::string reason;
        {
            stackLock l(m_stateLock);
            if (!m_failed) return;
            reason = m_failReason;
        }
        throw relayAudioFailure("No playable audio from " + key.description() + ": " + reason);
    }

    bool mustProve(const relayEvent &key) {
        stackLock l(m_stateLock);
        return std::find(m_proving.begin(), m_proving.end(), key) != m_proving.end();
    }
    // After a failure for its audio; true when the source was not on probation yet.
    bool startProving(const relayEvent &key) {
        stackLock l(m_stateLock);
        if (std::find(m_proving.begin(), m_proving.end(), key) != m_proving.end()) return false;
        m_proving.push_back(key);
        return true;
    }
    void proven(const relayEvent &key) {
        stackLock l(m_stateLock);
        m_proving.erase(std::remove(m_proving.begin(), m_proving.end(), key), m_proving.end());
    }

    static void closeSocket(int &socket) {
        if (socket != -1) socketOps::close(socket);
        socket = -1;
    }

    void wake() {
        uint64_t one = 1;
        ssize_t r = ::write(m_wakeFd, &one, sizeof one);
        (void)r;
    }
    void drainWake() {
        uint64_t v;
        ssize_t r = ::read(m_wakeFd, &v, sizeof v);
        (void)r;
    }

    // Sleeps up to ms, ending early when something changed (enable, disable, decoder
    // detached, stop).
    void pause(int ms) {
        if (shouldStop()) return;
        pollfd p{m_wakeFd, POLLIN, 0};
        if (::poll(&p, 1, ms) > 0) drainWake();
    }

    // Waits for the socket up to deadline (monotonic ms; 0: the peer wait from now);
    // every change in between runs the abort test (failing with "Connection aborted for "
    // + abortName) and the decoder's verdict. False on time-out.
    bool waitSocket(int socket, bool forRead, bool forWrite, const relayEvent &key, const std::string &abortName,
                    int64_t deadline = 0) {
        if (deadline == 0) deadline = nowMs() + gWaitMs;
        for (;;) {
            const int64_t left = deadline - nowMs();
            if (left <= 0) return false;
            pollfd p[2] = {{socket, short((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0)), 0},
                           {m_wakeFd, POLLIN, 0}};
            int r = ::poll(p, 2, int(left));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("poll " + socketOps::lastErrorText());
            }
            if (p[1].revents) {
                drainWake();
                if (connectionAborted(key)) throw std::runtime_error("Connection aborted for " + abortName);
                throwIfFailed(key);
            }
            if (p[0].revents) return true;
        }
    }

    void connectAndGreet(int &socket, const relayEvent &target, const relayEvent &key);
    std::string readResponse(int socket, const relayEvent &key);
    void connectionAttempt(int &socket, const relayEvent &key, relayStream &stream);
    // Streams until the connection fails (always by an exception); with provingMs, only
    // until it has streamed that long at its rate (its audio dropped meanwhile).
    void streamConnection(int socket, const relayEvent &key, const relayStream &info, int provingMs = 0);

    Vantor_namespace::mutex m_stateLock;
    std::list<relayEvent> m_events;
    std::unique_ptr<microRelay> m_relay;
    Vantor_namespace::mutex m_decoderLock;
    bool m_decoderIdle = true;
    bool m_awaitingDecoder = false; // a connected source waits for the decoder to detach
    std::atomic<bool> m_stop{false};
    relayEvent m_currentEvent;
    bool m_active = false;
    std::string m_contentType;
    uint32_t m_bitrate = 0;
    bool m_failed = false; // the decode thread found the active connection unplayable
    std::string m_failReason;
    uint64_t m_activation = 0; // the number of the last activation
    std::vector<relayEvent> m_proving; // sources whose next connection must prove itself
    const int m_wakeFd;
};

void sourceRelay::impl::connectAndGreet(int &socket, const relayEvent &target, const relayEvent &key) {
    const bool debug = gConfig.sourcerelaydebug();
    if (debug) DLOG("[SOURCERELAY] Will attempt to connect to " + target.description());
    if (target.m_port < 1 || target.m_port > 65535)
        throw std::runtime_error("Bad port in url " + target.description());
    closeSocket(socket);
    socket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblockTHROW(socket, true);
    const std::string address = socketOps::resolveTHROW(target.m_host, int(target.m_port));
    if (socketOps::connect(socket, address, int(target.m_port)) != 0 && errno != EINPROGRESS)
        throw std::runtime_error(socketOps::lastErrorText());
    for (;;) {
        if (connectionAborted(key)) throw std::runtime_error("Connection aborted for " + target.description());
        std::string reason;
        int c = socketOps::checkConnect(socket, reason);
        if (c == 0) throw std::runtime_error(reason);
        if (c == 2) {
            if (debug) DLOG("[SOURCERELAY] Connected to " + target.description());
            break;
        }
        if (!waitSocket(socket, true, true, key, target.description()))
            throw std::runtime_error("Timeout while connecting");
    }
    const std::string request = relayBuildRequest(target);
    if (debug) DLOG("[SOURCERELAY] Sending HTTP greeting " + request);
    pendingSend send(request);
    for (;;) {
        if (socketOps::sendBuffer(socket, send)) {
            if (debug) DLOG("[SOURCERELAY] Greeting sent");
            return;
        }
        if (connectionAborted(key)) throw std::runtime_error("Connection aborted for " + target.description());
        if (!waitSocket(socket, false, true, key, target.description()))
            throw std::runtime_error("Timeout sending HTTP greeting");
    }
}

std::string sourceRelay::impl::readResponse(int socket, const relayEvent &key) {
    std::string response;
    const int64_t headDeadline = nowMs() + gHeadMs;
    const auto overdue = [] {
        return std::runtime_error("Timeout receiving HTTP response: the header block was not complete within " +
                                  tos(gHeadMs / 1000.0) + " s");
    };
    for (;;) {
        const size_t before = response.size();
        // One byte at a time: the stream's first bytes stay in the socket.
        receiveIntoString(socket, response, uint32_t(response.size() + 1));
        if (connectionAborted(key)) throw std::runtime_error("Connection aborted for " + key.description());
        if (response.size() >= 4 && response.compare(response.size() - 4, 4, "\r\n\r\n") == 0) return response;
        if (response.size() > kRelayResponseLimit)
            throw std::runtime_error("Response end not found within first 10k of data");
        // The whole block, however it trickles in.
        if (nowMs() >= headDeadline) throw overdue();
        if (response.size() != before) continue;
        const int64_t quietDeadline = nowMs() + gWaitMs;
        if (!waitSocket(socket, true, false, key, key.description(), std::min(quietDeadline, headDeadline))) {
            if (nowMs() >= headDeadline) throw overdue();
            throw std::runtime_error("Timeout receiving HTTP response");
        }
    }
}

void sourceRelay::impl::streamConnection(int socket, const relayEvent &key, const relayStream &info,
                                         int provingMs) {
    const int windowMs = gRateWindowMs;
    const uint64_t start = m_relay->bytesReceived();
    const int64_t startMs = nowMs();
    relayRateJudge judge(info.m_bitrate, windowMs, kInputRingBytes, startMs);
    int64_t quietSince = startMs;
    for (;;) {
        if (connectionAborted(key)) throw std::runtime_error("Connection aborted for " + key.description());
        throwIfFailed(key);
        if (!judge.keepsUp(m_relay->bytesReceived() - start, nowMs()))
            throw relayAudioFailure("Data arriving too slowly from " + key.description() + ": " +
                                    std::to_string(judge.windowBytes()) + " bytes in " + tos(windowMs / 1000.0) +
                                    " s, at least " + std::to_string(judge.neededBytes()) + " needed");
        if (provingMs > 0 && judge.proven(provingMs)) return;
        relayAction a = m_relay->timeSlice(socket);
        if (a.m_failed) throw std::runtime_error(a.m_message);
        if (!a.m_wantsRead && !a.m_wantsWrite) continue;
        const int64_t quietDeadline = quietSince + gWaitMs;
        int64_t deadline = std::min(quietDeadline, judge.dueMs());
        if (provingMs > 0) deadline = std::min(deadline, startMs + provingMs);
        if (waitSocket(socket, a.m_wantsRead, a.m_wantsWrite, key, key.description(), std::max(deadline, nowMs() + 1))) {
            quietSince = nowMs();
        } else if (nowMs() >= quietDeadline) {
            throw relayAudioFailure("Timeout while waiting for data");
        }
    }
}

namespace {
// What relay servers answer, limited per server: a redirect loop must not flood the log.
const Vantor_logger::peerLineKind kResponseLines{"[SOURCERELAY] ", "response lines"};
} // namespace

void sourceRelay::impl::connectionAttempt(int &socket, const relayEvent &key, relayStream &stream) {
    relayEvent target = key;
    int redirects = 0;
    for (;;) {
        if (connectionAborted(key)) throw std::runtime_error("Connection aborted for " + key.description());
        connectAndGreet(socket, target, key);
        const std::string response = readResponse(socket, key);
        // A whole response once per attempt, and the one that is served: the hops of a
        // redirect chain say where they lead.
        if (redirects == 0) PEER_ILOG(target.m_host, kResponseLines, "[SOURCERELAY] " + relayRemoteText(response));
        relayResponse r = relayParseResponse(response);
        if (r.m_kind == relayResponse::success) {
            if (redirects > 0) PEER_ILOG(target.m_host, kResponseLines, "[SOURCERELAY] " + relayRemoteText(response));
            stream = relayChooseProtocol(r.m_headers);
            stream.m_host = target.m_host;
            return;
        }
        PEER_ILOG(target.m_host, kResponseLines, "[SOURCERELAY] Redirecting to " + relayRemoteText(r.m_location));
        if (++redirects > kRelayMaxRedirects) throw std::runtime_error("Too many redirects");
        target = relayEvent(r.m_location, target.m_priority);
        closeSocket(socket);
    }
}

int sourceRelay::impl::run() {
    ILOG("[SOURCERELAY] Thread starting");
    int socket = -1;
    for (;;) {
        if (shouldStop()) {
            closeSocket(socket);
            ILOG("[SOURCERELAY]  Thread exiting");
            return 0;
        }
        relayEvent key;
        while (!firstRelayEvent(key)) {
            if (shouldStop()) return 0;
            pause(gPauseMs);
        }
        // Changes until now are seen by this attempt; later ones wake its waits.
        drainWake();
        try {
            relayStream stream;
            connectionAttempt(socket, key, stream);
            if (stream.m_protocol == relayStream::vesper)
                m_relay = std::make_unique<relay_beacon2>(stream.m_parameter);
            else
                m_relay = std::make_unique<relay_beacon1>(stream.m_parameter);
            m_relay->setPeer(stream.m_host);
            if (mustProve(key)) {
                // Off air, its audio dropped, until it has shown that it streams.
                m_relay->dropAudio(true);
                streamConnection(socket, key, stream, gProvingMs);
                m_relay->dropAudio(false);
                proven(key);
                ILOG("[SOURCERELAY] " + key.description() + " streams at its rate again and takes the air");
            }
            for (;;) {
                if (connectionAborted(key)) throw std::runtime_error("Connection aborted for " + key.description());
                bool activated = false;
                {
                    // Held across the test and the activation, so the decode thread
                    // cannot attach in between.
                    stackLock d(m_decoderLock);
                    if (m_decoderIdle) {
                        setRelayActive(key, stream.m_contentType, stream.m_bitrate);
                        activated = true;
                    }
                    m_awaitingDecoder = !activated;
                }
                if (activated) {
                    // A decode thread waiting for an empty playlist serves the relay at once.
                    if (gPlaylistManager) gPlaylistManager->wakeEntryWait();
                    break;
                }
                pause(gPauseMs);
            }
            streamConnection(socket, key, stream);
        } catch (const relayAudioFailure &e) {
            ELOG("[SOURCERELAY] " + relayRemoteText(e.what()));
            // Taking the air at once would fail the same way again and again: the
            // listeners would hear a gap at every try.
            if (startProving(key))
                ILOG("[SOURCERELAY] " + key.description() + " takes the air again once a connection has streamed at its rate for " +
                     tos(gProvingMs / 1000.0) + " s");
        } catch (const std::exception &e) {
            ELOG("[SOURCERELAY] " + relayRemoteText(e.what()));
        } catch (...) {
            ELOG("[SOURCERELAY] Unknown exception");
        }
        {
            stackLock d(m_decoderLock);
            m_awaitingDecoder = false;
        }
        // The connection's leftovers (ring bytes, its stored title) go before the relay
        // reads as inactive: whoever sees it inactive never finds them.
        m_relay.reset();
        clearRelayActive();
        closeSocket(socket);
        pause(gPauseMs);
    }
}

void sourceRelay::start() {
    if (m_impl) return;
    auto *i = new impl;
    try {
        i->start();
    } catch (...) {
        delete i;
        throw;
    }
    m_impl = i;
}

void sourceRelay::stop() {
    if (!m_impl) return;
    delete m_impl; // stops, wakes and joins the thread
    m_impl = nullptr;
}

void sourceRelay::enableRelayEvent(const std::string &url, int priority) {
    if (m_impl)
        m_impl->enableRelayEvent(url, priority);
    else
        relayEvent(url, priority); // the same refusal of an empty URL
}

void sourceRelay::disableRelayEvent(const std::string &url, int priority) {
    if (m_impl)
        m_impl->disableRelayEvent(url, priority);
    else
        relayEvent(url, priority);
}

bool sourceRelay::isRelayActive() const { return m_impl && m_impl->isRelayActive(); }

bool sourceRelay::getRelayInfo(std::string &contentType, uint32_t &bitrate, std::string &url) const {
    if (!m_impl) return false;
    return m_impl->getRelayInfo(contentType, bitrate, url);
}

uint64_t sourceRelay::activation() const { return m_impl ? m_impl->activation() : 0; }

void sourceRelay::decoderAttached() {
    if (m_impl) m_impl->setDecoderIdle(false);
}

void sourceRelay::decoderDetached() {
    if (m_impl) m_impl->setDecoderIdle(true);
}

void sourceRelay::failConnection(const std::string &reason) {
    if (m_impl) m_impl->failConnection(reason);
}
