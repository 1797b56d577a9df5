/*
 * Drives one connection at a time as a state machine on the thread that calls run(). After
 * connectToServer() has left an open socket, cycle() takes m_state through SENDPASS, SENDMSG,
 * GETREPLY, SENDINFO, SENDMSG again and then SENDSTREAM; a failure leads to KILL, which closes the
 * socket, waits and lets run() connect anew. Audio moves from the encoder's ring into
 * m_streamBuffer as the pacing clock grants credit, and from there to the socket. What the kernel
 * and that buffer still hold is reported back for the ring's limit and the title timing, so these
 * counts must be cleared whenever a connection ends.
 */
#include "outputs/beacon_stream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/net/socket_ops.h"
#include "foundation/threading.h"
#include "foundation/utilities.h"
#include "outputs/source_questions.h"
#include "outputs/stream_pacing.h"

std::atomic<int> beaconStreamLimits::replyTimeoutMs{30000};
std::atomic<int> beaconStreamLimits::connectTimeoutMs{30000};
std::atomic<int> beaconStreamLimits::sendStallMs{30000};

namespace {

// Holds one portion, which is at most about a second of audio: at 320 kbit/s that is 40,000 bytes.
constexpr uint32_t kStreamBufferSize = 262144;
// Outside text (reply lines) in the log is cut to this.
constexpr size_t kMaxLogged = 512;
// The longest single wait of a cycle, so that the stop flag is seen in time.
constexpr int kMaxCycleWaitMs = 100;

std::string cut(const std::string &s) { return s.size() > kMaxLogged ? s.substr(0, kMaxLogged) : s; }

// inet_pton returns 1 only for a complete IPv4 address, so a name such as "localhost" gives false
// and goes to the resolver.
bool isDottedQuad(const std::string &host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// One send() without SIGPIPE: bytes sent, 0 when the socket takes nothing now, -1 when
// the connection failed.
ssize_t sendSome(int s, const void *data, size_t length) {
    // Without this, a send of nothing would return 0 and fall through to -1, a lost connection.
    if (length == 0) return 0;
    ssize_t r = ::send(s, data, length, MSG_NOSIGNAL);
    if (r > 0) return r;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

// A negative time-out would make poll() wait without end, so a deadline already passed becomes 0.
// The result is not needed: the handlers try the socket themselves and see any error there.
void pollFor(int s, short events, int ms) {
    pollfd p{s, events, 0};
    ::poll(&p, 1, std::max(0, ms));
}

// Only s is lowered, so the prefix must be given in lower case.
bool startsWithNoCase(const std::string &s, const std::string &prefix) {
    return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

} // namespace

// The bit rate is in bits per second. The ring is not owned and must stay alive until run() has
// released it. m_aligner is built from m_frameKind, which therefore has to be declared before it.
beaconStream::beaconStream(const uniString::utf8 &host, int port, const uniString::utf8 &password, int bitrate,
                           const uniString::utf8 &encoderName, encoderOutputBuffer *outputBuffer)
    : m_logPrefix("[STREAM] " + tos(rand())), m_host(host), m_port(port), m_password(password),
      m_stateNames{{EMPTY, "EMPTY"},       {SENDPASS, "SENDPASS"},     {KILL, "KILL"},
                   {SENDMSG, "SENDMSG"},   {SENDSTREAM, "SENDSTREAM"}, {GETREPLY, "GETREPLY"},
                   {SENDINFO, "SENDINFO"}},
      m_streamBuffer(kStreamBufferSize), m_bitrate(bitrate), m_encoderName(encoderName),
      m_frameKind(streamFrameKindOf(encoderName.hideAsString())), m_ring(outputBuffer), m_stall(this, outputBuffer),
      m_aligner(m_frameKind) {
    setStatus("Disconnected");
}

// Touches the socket alone, as the ring may already be gone by now.
beaconStream::~beaconStream() { closeConnection(); }

// State changes go through here so that the base class's streaming flag follows m_state; the title
// sender relies on that flag. A new state also needs its name in m_stateNames.
void beaconStream::setState(int s) {
    m_state = s;
    setStreaming(s == SENDSTREAM);
    if (gConfig.beacondebug()) DLOG(m_logPrefix + " State Transition " + m_stateNames[s]);
}

// Options are read on each call, so a changed one reaches the server with the next connection. For
// 128000 bit/s, icy-prebuffer is 128000 / 8 * 4 = 64000 bytes, four seconds of audio, and icy-br
// is 128. The empty line at the end closes the block.
std::string beaconStream::headerBlock() const {
    std::string encoder = m_encoderName.hideAsString();
    if (encoder == "mp3") encoder = "mpeg";
    std::string h;
    h += "icy-name:" + gConfig.streamtitle() + "\r\n";
    h += "icy-genre:" + gConfig.genre() + "\r\n";
    h += "icy-url:" + gConfig.streamurl() + "\r\n";
    h += "icy-irc:" + gConfig.irc() + "\r\n";
    h += "icy-icq:" + gConfig.icq() + "\r\n";
    h += "icy-quill:" + gConfig.quill() + "\r\n";
    h += "icy-pub:" + tos(gConfig._public()) + "\r\n";
    h += "content-type:audio/" + encoder + "\r\n";
    h += "icy-prebuffer:" + tos((m_bitrate / 8) * 4) + "\r\n";
    h += "icy-br:" + tos(m_bitrate / 1000) + "\r\n";
    h += "\r\n";
    return h;
}

int beaconStream::run() {
    // Not sending until a connection streams: the encoder must not wait for it.
    m_stall.notStreaming();
    ILOG(m_logPrefix + " giving replay gain calculator a head start");
    askSources().waitHeadStart();
    ILOG(m_logPrefix + " running");
    setState(EMPTY);
    m_replyLines = 0;
    while (!getStopFlag()) {
        bool failed = true;
        try {
            connectToServer();
            // The attempt failed and has already done its waiting, or the thread is to stop. This
            // continue also skips the recovery below, which is for exceptions.
            if (m_socket < 0) continue;
            setState(SENDPASS);
            ILOG(m_logPrefix + " Connected to host server");
            while (m_socket >= 0 && !getStopFlag()) cycle();
            failed = false;
        } catch (const std::exception &e) {
            ELOG(m_logPrefix + " " + e.what());
        } catch (...) {
            ELOG(m_logPrefix + " Unknown exception");
        }
        // An exception costs the connection (or the attempt, after a step's pause),
        // never the run.
        if (!failed || getStopFlag()) continue;
        // Recovery builds log text and may throw in its turn. The last handler therefore only
        // closes the socket and sleeps a second, which keeps a repeated failure from spinning.
        try {
            if (m_socket >= 0) {
                doKill();
            } else {
                waitForPrebuffer(this, 1, m_ring);
            }
        } catch (...) {
            closeConnection();
            selectSleep(1, 0);
        }
    }
    closeConnection();
    connectionLost();
    // The encoder's ring may go once the thread has ended: the stall manager lets go of it.
    m_stall.release();
    return 0;
}

// May be called at any time, also twice. The -1 is what ends the inner loop of run().
void beaconStream::closeConnection() {
    if (m_socket >= 0) closeSocket(m_socket);
    m_socket = -1;
}

// m_kernelQueued and the ring's count are cleared together, because noteHeldBeyond() tells the
// ring only about changes. A count left over from the old socket would go on taking room from the
// ring's fill limit.
void beaconStream::connectionLost() {
    setStreaming(false);
    m_stall.notStreaming();
    m_kernelQueued = 0;
    m_ring->setHeldBeyond(0);
    setHeldBeyondRing(0);
}

// The two waits add up to the time named in the warning: 55 + 5 = 60 s, or 25 + 5 = 30 s. The
// connection is declared lost before them, so that the encoder is not held up meanwhile.
void beaconStream::connectFailed(const std::string &warning, const char *status, int stalledSeconds) {
    WLOG(m_logPrefix + warning);
    setStatus(status);
    closeConnection();
    connectionLost();
    waitWhileStalled(this, stalledSeconds, m_ring);
    waitForPrebuffer(this, 5, m_ring);
}

// The outcome is m_socket alone: open and connected, or -1 after a failure or a stop.
void beaconStream::connectToServer() {
    connectionLost();
    setStatus("Connecting");
    ILOG(m_logPrefix + " Creating stream socket");
    m_socket = socketOps::createTCPSocket();
    if (m_socket < 0) {
        ELOG(m_logPrefix + " Error creating stream socket: " + socketOps::lastErrorText());
        connectFailed(" Error connecting to stream host [waiting 60s]", "Error connecting to stream host", 55);
        return;
    }
    // Set before connecting, so that the bound holds from the first byte sent.
    boundSendQueue(m_socket, m_ring->fillLimit());
    std::string address = m_host.hideAsString();
    if (!isDottedQuad(address)) {
        ILOG(m_logPrefix + " Resolving stream host");
        std::string resolved;
        if (socketOps::resolve(resolved, address, 0) != 0 || resolved.empty()) {
            connectFailed(" Error resolving stream host [waiting 30s]", "Error resolving stream host", 25);
            return;
        }
        address = resolved;
    }
    std::string reason;
    // The source port is one above the endpoint's: 8000 in the options means 8001 here, while
    // titles go to 8000. A result of 2 means connected, a negative one that the stop flag ended
    // the attempt.
    const int r = connectWithDeadline(m_socket, address, m_port + 1, beaconStreamLimits::connectTimeoutMs, reason);
    if (r == 2) return;
    if (r < 0) { // the stop flag
        closeConnection();
        return;
    }
    connectFailed(" Error connecting to stream host [waiting 60s]", "Error connecting to stream host", 55);
}

// The tests are separate and in this order so that one cycle can pass through several states, for
// instance SENDPASS, SENDMSG and GETREPLY. SENDINFO goes back up to SENDMSG and so needs another
// cycle, which follows at once because reading the reply set m_runAgain. KILL comes last to catch
// a failure of any handler above it in the same cycle.
void beaconStream::cycle() {
    m_runAgain = false;
    if (m_state != EMPTY) {
        if (m_state == SENDPASS) doSendPass();
        if (m_state == SENDMSG) doSendMsg();
        if (m_state == GETREPLY) doGetReply();
        if (m_state == SENDINFO) doSendInfo();
        if (m_state == SENDSTREAM) doSendStream();
        if (m_state == KILL) doKill();
    }
    updateStall();
    if (!m_runAgain && !getStopFlag() && m_socket >= 0) waitForProgress();
}

void beaconStream::updateStall() {
    if (m_socket < 0 || m_state != SENDSTREAM) {
        m_stall.notStreaming();
        return;
    }
    // An empty buffer does not prove that the server is reading: the kernel may have swallowed the
    // whole portion, so its queue is looked at too.
    const bool held =
        m_streamBuffer.pending() > 0 || stallState::kernelHolds(m_kernelQueued, m_ring->fillLimit());
    // Back from a stall: the time away is not owed beyond what the ring holds.
    if (m_stall.streaming(held, msClock()))
        m_pacingStart = pacingStartAfterStall(msClock(), m_pacingStart, m_bytesLoaded, m_ring->bitrate(), m_bitrate,
                                              m_ring->lockedFill());
}

// The two counts differ. With 20,000 bytes in the kernel and 5,000 pending here, the ring is told
// 20,000 and the title timing 25,000.
void beaconStream::noteHeldBeyond() {
    const uint32_t queued = m_socket >= 0 ? sendQueueBytes(m_socket) : 0;
    if (queued != m_kernelQueued) {
        m_kernelQueued = queued;
        m_ring->setHeldBeyond(queued);
    }
    setHeldBeyondRing(queued + m_streamBuffer.pending());
}

void beaconStream::waitForProgress() {
    switch (m_state) {
    case GETREPLY:
        // The extra millisecond carries the wait past the deadline, since doGetReply() gives up
        // only when the clock is beyond it: with 40 ms left this waits up to 41 ms.
        pollFor(m_socket, POLLIN,
                static_cast<int>(std::min<int64_t>(kMaxCycleWaitMs, m_replyDeadline - monotonicMs() + 1)));
        break;
    case SENDMSG: pollFor(m_socket, POLLOUT, kMaxCycleWaitMs); break;
    case SENDSTREAM:
        if (m_streamBuffer.pending() > 0) {
            pollFor(m_socket, POLLOUT, kMaxCycleWaitMs);
        } else if (m_awaitingAudio) {
            // Woken by the encoder's next write (or the stop flag). Before the first
            // byte the pacing clock starts when the audio does, however long that took.
            m_awaitingAudio = false;
            m_ring->waitForDataOrFull(m_awaitBytes, m_awaitMs);
            if (m_totalSent == 0) restartPacing();
        } else {
            // No credit yet: sleep until there is, on the pacing clock.
            const int64_t mult = std::max<int64_t>(1, gTimeMultiplier.load());
            // The pacing wait counts msClock time and is divided by the multiplier to get the real
            // sleep; 250 ms at a multiplier of 10 becomes 26 ms. The added millisecond makes up
            // for the division rounding down, which would wake the thread before the credit is
            // there.
            sleepUnlessStopped(pacingWaitMs(msClock(), m_pacingStart, m_bytesLoaded, m_ring->bitrate(), m_bitrate) /
                                   mult +
                               1);
        }
        break;
    default: selectSleep(0, 10000); break;
    }
}

// A start in the past grants the head start as credit at once. Both values must change together,
// since credit is what the elapsed time allows less what was loaded.
void beaconStream::restartPacing() {
    m_pacingStart = msClock() - kPacingHeadStartMs;
    m_bytesLoaded = 0;
}

// Measures from m_lastProgress, so whoever begins a new send must set that first, or idle time
// before it would count as a stall. The failure is carried by the KILL state; callers need not
// look at the result.
bool beaconStream::sendStalled() {
    if (monotonicMs() - m_lastProgress < beaconStreamLimits::sendStallMs) return false;
    WLOG(m_logPrefix + " Stream host took nothing for " + tos(beaconStreamLimits::sendStallMs / 1000) + "s");
    setState(KILL);
    return true;
}

// The reply deadline starts here, so the time spent sending the password counts towards it.
void beaconStream::doSendPass() {
    setStatus("Negotiating");
    m_message = m_password.hideAsString() + "\r\n";
    m_messageSent = 0;
    m_lastProgress = monotonicMs();
    m_replyDeadline = m_lastProgress + beaconStreamLimits::replyTimeoutMs;
    setState(SENDMSG);
    m_nextState = GETREPLY;
}

// Sends the rest of m_message and keeps its place between cycles: if 25 of 40 bytes are taken, the
// next call offers the last 15. Only when all are gone does the state set by doSendPass() or
// doSendInfo() in m_nextState take over.
void beaconStream::doSendMsg() {
    const ssize_t r = sendSome(m_socket, m_message.data() + m_messageSent, m_message.size() - m_messageSent);
    if (r < 0) {
        setState(KILL);
        return;
    }
    if (r > 0) {
        m_messageSent += static_cast<size_t>(r);
        m_lastProgress = monotonicMs();
        m_runAgain = true;
    }
    if (m_messageSent < m_message.size()) {
        sendStalled();
        return;
    }
    m_message.clear();
    m_messageSent = 0;
    setState(m_nextState);
    m_nextState = EMPTY;
}

// Handles at most one line per call and keeps an unfinished one in m_replyLine for the next. The
// deadline is not moved by arriving bytes, so a server that trickles its reply cannot stretch the
// login.
void beaconStream::doGetReply() {
    if (monotonicMs() > m_replyDeadline) {
        WLOG(m_logPrefix + " No complete reply from server within " + tos(beaconStreamLimits::replyTimeoutMs / 1000) +
             "s");
        m_replyLines = 0;
        setState(KILL);
        return;
    }
    for (;;) {
        char c;
        const ssize_t r = ::recv(m_socket, &c, 1, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Servers close without a word on a password they refuse.
            if (m_replyLines == 0 && m_replyLine.empty())
                WLOG(m_logPrefix + " Server closed the connection after the password line, without a reply "
                                   "(likely a wrong password)");
            m_replyLines = 0;
            setState(KILL);
            return;
        }
        if (r < 0) return; // nothing yet
        m_runAgain = true;
        // Dropped, so lines ending in "\r\n" and in "\n" read alike.
        if (c == '\r') continue;
        if (c != '\n') {
            if (m_replyLine.size() >= beaconStreamLimits::kMaxReplyLine) {
                WLOG(m_logPrefix + " Reply line from server longer than " + tos(beaconStreamLimits::kMaxReplyLine) +
                     " bytes");
                m_replyLine.clear();
                m_replyLines = 0;
                setState(KILL);
                return;
            }
            m_replyLine += c;
            continue;
        }
        const std::string line = m_replyLine;
        m_replyLine.clear();
        if (line.empty()) {
            setState(SENDINFO);
            m_replyLines = 0;
            return;
        }
        // With 100 lines already counted, the next non-empty one gives 101 > 100 and fails the
        // login.
        if (!checkReplyLine(line) || m_replyLines + 1 > beaconStreamLimits::kMaxReplyLines) {
            if (m_replyLines + 1 > beaconStreamLimits::kMaxReplyLines)
                WLOG(m_logPrefix + " Reply from server has more than " + tos(beaconStreamLimits::kMaxReplyLines) +
                     " lines");
            m_replyLines = 0;
            setState(KILL);
            return;
        }
        ++m_replyLines;
        return;
    }
}

// The first line decides: it must contain "OK" in capitals, anywhere, so "OK2" passes and "invalid
// password" does not. Later lines are accepted whatever they say.
bool beaconStream::checkReplyLine(const std::string &line) {
    if (m_replyLines == 0) {
        if (line.find("OK") == std::string::npos) {
            WLOG(m_logPrefix + " Got response from server[" + cut(line) + "]");
            setState(KILL);
            return false;
        }
        ILOG(m_logPrefix + " Host server gave success (" + cut(line) + ")");
        ILOG(m_logPrefix + " Stream to " + m_host.hideAsString() + " established");
        return true;
    }
    if (startsWithNoCase(line, "icy-caps:")) return true; // recognised; nothing follows from it
    return true;
}

void beaconStream::doSendInfo() {
    m_message = headerBlock();
    m_messageSent = 0;
    m_lastProgress = monotonicMs();
    setState(SENDMSG);
    m_nextState = SENDSTREAM;
    // What is left of a portion from the last connection would start in the middle of a frame, so
    // it is discarded.
    m_streamBuffer.reset();
    const uint32_t dropped = catchUpToFillLimit(*m_ring, m_frameKind);
    if (dropped)
        ILOG(m_logPrefix + " Dropped " + tos(dropped) + " bytes of audio held while disconnected, to go on air live");
    // The last connection ended anywhere in a frame, and so may a catch-up that found none.
    if (dropped) m_aligner.ringTouched();
    m_aligner.newConnection();
    restartPacing();
    ILOG(m_logPrefix + " Sending stream information");
    setStatus("OK");
}

void beaconStream::doSendStream() {
    const bool debug = gConfig.beacondebug();
    // m_totalSent is not reset between connections, so this applies only until the first audio
    // byte of the whole run.
    if (m_totalSent == 0 && m_ring->lockedFill() == 0) restartPacing();
    // A new portion is loaded only once the last one has gone completely; otherwise the rest of it
    // is sent first.
    if (m_streamBuffer.pending() == 0) {
        // A server gone must not take a portion with it: the portion stays in the ring.
        if (peerConnectionState(m_socket) != 1) {
            WLOG(m_logPrefix + " Stream host closed the connection");
            setState(KILL);
            return;
        }
        noteHeldBeyond();
        const double measured = m_ring->bitrate();
        const pacingCredit p = computePacingCredit(msClock(), m_pacingStart, m_bytesLoaded, measured, m_bitrate);
        if (p.skew) {
            WLOG(m_logPrefix + " error: Timer skew negative!");
            restartPacing();
        } else if (p.credit > 0 && debug) {
            DLOG(m_logPrefix + " delta=" + tos(p.elapsed) + " " + "raw_credit=" + tos(p.raw) + " " +
                 "credit=" + tos(p.credit) + " " + "BPS=" + tos(p.elapsed > 0 ? 1000 * p.raw / p.elapsed : 0));
        }
        m_streamBuffer.reset();
        // m_awaitingAudio stays false here, which makes waitForProgress() sleep by the pacing
        // clock instead of waiting for the encoder.
        if (p.credit == 0) return;
        uint32_t waitFor = 1;
        int64_t waitMs = -1;
        if (!m_aligner.ready(*m_ring, monotonicMs(), waitFor, waitMs)) {
            m_awaitingAudio = true;
            m_awaitBytes = waitFor;
            // The cap only keeps a long wait within int; -1, no limit, passes through unchanged.
            m_awaitMs = static_cast<int>(std::min<int64_t>(waitMs, INT32_MAX));
            return;
        }
        if (debug)
            DLOG(m_logPrefix + " readavail=" + tos(m_ring->lockedFill()) + " writespace=" + tos(m_ring->lockedSpace()));
        // Portions of up to a second of what the encoder really makes (a VBR endpoint's
        // measured rate, not its level's nominal one).
        const uint32_t amount =
            static_cast<uint32_t>(std::min<int64_t>(p.credit, pacedBytesPerSecond(measured, m_bitrate)));
        const uint32_t moved = m_streamBuffer.fillFromRing(*m_ring, amount, true);
        if (debug) DLOG(m_logPrefix + " amt loaded=" + tos(moved));
        if (moved == 0) {
            m_awaitingAudio = true;
            m_awaitBytes = 1;
            m_awaitMs = -1;
            return;
        }
        // Counts what was really moved, so credit not used now remains. At 128 kbit/s a credit of
        // 40,000 bytes loads at most about 16,000, and later cycles can load the rest.
        m_bytesLoaded += moved;
        // The stall time of this portion begins now; the wait for credit or audio before it was
        // not the server's doing.
        m_lastProgress = monotonicMs();
        setHeldBeyondRing(m_kernelQueued + moved);
    }
    const int r = m_streamBuffer.sendTo(m_socket);
    if (r < 0) {
        setState(KILL);
        return;
    }
    if (r > 0) {
        addBytesSent(static_cast<uint64_t>(r));
        m_totalSent += static_cast<uint64_t>(r);
        m_lastProgress = monotonicMs();
        if (debug) DLOG(m_logPrefix + " bytes sent=" + tos(r));
        // What the server has not got yet: the kernel's queue and the rest of the portion.
        setHeldBeyondRing(sendQueueBytes(m_socket) + m_streamBuffer.pending());
        m_runAgain = true;
        return;
    }
    sendStalled();
}

// Also called by run() after an exception, so it clears half-done work from any state: a partial
// reply line would otherwise be put in front of the next server's answer. The two waits of 5 s
// make up the 10 s in the log, and the connection is marked lost before them so that the encoder
// runs on.
void beaconStream::doKill() {
    setStatus("Disconnected");
    WLOG(m_logPrefix + " Disconnecting from stream host [waiting 10s]");
    closeConnection();
    connectionLost();
    restartPacing();
    setState(EMPTY);
    m_message.clear();
    m_messageSent = 0;
    m_replyLine.clear();
    m_replyLines = 0;
    waitWhileStalled(this, 5, m_ring);
    waitForPrebuffer(this, 5, m_ring);
}
