#include "sources/dj/dj_protocol_beacon.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <stdexcept>

#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "sources/dj/dj_archive.h"
#include "sources/dj/dj_manager.h"

namespace {

const char *const kTag = "[DJPROTOCOLBEACON] ";
// Lines a peer causes, limited per address, a logged-in DJ's as much as a stranger's.
const Vantor_logger::peerLineKind kConnectionErrors{"[DJPROTOCOLBEACON] ", "connection errors"};
const Vantor_logger::peerLineKind kFailedLogins{"[DJPROTOCOLBEACON] ", "failed logins"};
const Vantor_logger::peerLineKind kProbes{"[DJPROTOCOLBEACON] ", "probes"};
const Vantor_logger::peerLineKind kLostData{"[DJPROTOCOLBEACON] ", "lines about data arriving too fast"};

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Source clients probe the DJ port with this line before they log in.
const char kProbeLine[] = "!POKE";

// "PUT" or "SOURCE" when the line is an HTTP source client's request line
// ("PUT /mount HTTP/1.1"), else null: such a client logs in another way than this port.
const char *httpSourceMethod(const std::string &line) {
    for (const char *method : {"PUT", "SOURCE"}) {
        const std::string m = std::string(method) + " ";
        if (line.compare(0, m.size(), m) != 0) continue;
        const size_t target = line.find(' ', m.size());
        if (target != std::string::npos && target > m.size() && line.compare(target + 1, 5, "HTTP/") == 0)
            return method;
    }
    return nullptr;
}

// What an HTTP source client is told before the connection closes, so that it shows
// why instead of a bare disconnection.
const char kIcyLoginOnly[] =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "This port speaks the ICY source login: a line of login:password, then icy- header lines. "
    "It takes no HTTP PUT or SOURCE login.\r\n";

// The rest of an HTTP request that has already come is read away before the reply, so
// that closing with unread bytes does not reset the connection and lose the reply.
constexpr size_t kMaxDrainBytes = 65536; // more than any request head a client sends

void drainReadable(socketOps::tSOCKET s) {
    char scratch[4096];
    for (size_t total = 0; total < kMaxDrainBytes;) {
        const ssize_t n = ::recv(s, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) return;
        total += static_cast<size_t>(n);
    }
}

} // namespace

bool splitCredentials(const std::string &line, std::string &user, std::string &password) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    user = line.substr(0, colon);
    password = line.substr(colon + 1);
    return true;
}

djProtocolBeacon::djProtocolBeacon(const std::string &remoteAddress, unsigned remotePort)
    : m_remoteAddress(remoteAddress), m_remotePort(remotePort), m_stateTime(clock::now()),
      m_acceptTime(m_stateTime) {
    m_states[EMPTY] = &djProtocolBeacon::stateEMPTY;
    m_states[NEEDPASS] = &djProtocolBeacon::stateNEEDPASS;
    m_states[CHECKPASS] = &djProtocolBeacon::stateCHECKPASS;
    m_states[KILL] = &djProtocolBeacon::stateKILL;
    m_states[SENDREPLY] = &djProtocolBeacon::stateSENDREPLY;
    m_states[GETICY] = &djProtocolBeacon::stateGETICY;
    m_states[GETSTREAM] = &djProtocolBeacon::stateGETSTREAM;
}

djProtocolBeacon::~djProtocolBeacon() {
    djFinalKill(*this, &djProtocolBeacon::stateKILL, std::string(kTag) + "~djProtocolBeacon() - ");
}

stepResult djProtocolBeacon::step(socketOps::tSOCKET s) {
    return djDispatch(*this, m_states, m_state, KILL, kTag, s, m_remoteAddress, kConnectionErrors);
}

bool djProtocolBeacon::expired(clock::time_point from) { return djTimedOut(from); }

void djProtocolBeacon::debugState(const char *name) {
    if (gConfig.djdebug()) DLOG(std::string(kTag) + "State " + name);
}

void djProtocolBeacon::stateEMPTY(stepResult &r, socketOps::tSOCKET) {
    debugState("EMPTY");
    m_line.clear();
    m_buffer.reset();
    m_state = NEEDPASS;
    m_nextState = EMPTY;
    m_stateTime = clock::now();
    r.waitRead();
}

void djProtocolBeacon::stateNEEDPASS(stepResult &r, socketOps::tSOCKET s) {
    debugState("NEEDPASS");
    // Counted from the accept, not from the last byte, so that a slow peer cannot hold
    // a connection slot for ever.
    if (expired(m_acceptTime)) throw std::runtime_error("Timeout while waiting to receive password");
    if (m_line.size() > kMaxLoginLine) throw std::runtime_error("Password length has been exceeded");

    char c = 0;
    do {
        const ssize_t n = ::recv(s, &c, 1, 0);
        if (n < 0) {
            const int e = errno;
            if (wouldBlock(e)) {
                r.waitRead();
                return;
            }
            throw std::runtime_error("Socket error " + std::to_string(e));
        }
        if (n == 0) throw std::runtime_error("Remote socket was closed while waiting for password");
        m_stateTime = clock::now();
        if (c != '\r' && c != '\n') m_line += c;
        if (m_line.size() > kMaxLoginLine) throw std::runtime_error("Password length has been exceeded");
    } while (c != '\n');

    if (m_line == kProbeLine) {
        // Not a login: the client only checks that the port answers.
        PEER_ILOG(m_remoteAddress, kProbes,
                  std::string(kTag) + "Probe (" + kProbeLine + ") from " + m_remoteAddress + " - closing");
        m_line.clear();
        m_state = KILL;
        r.runAgain();
        return;
    }
    if (const char *method = httpSourceMethod(m_line)) {
        PEER_WLOG(m_remoteAddress, kConnectionErrors,
                  std::string(kTag) + "Received password is in wrong format: an HTTP source login (" + method +
                      ") from " + m_remoteAddress + "; this port speaks the ICY source login line (login:password)");
        m_line.clear();
        drainReadable(s);
        m_buffer.reset();
        m_buffer.writeString(kIcyLoginOnly, true);
        m_nextState = KILL;
        m_state = SENDREPLY;
        r.waitWrite();
        return;
    }
    if (!splitCredentials(m_line, m_login, m_password))
        throw std::runtime_error("Received password is in wrong format");
    m_line.clear(); // the password is not kept twice
    m_state = CHECKPASS;
    r.waitWrite();
}

void djProtocolBeacon::stateCHECKPASS(stepResult &r, socketOps::tSOCKET) {
    debugState("CHECKPASS");
    const clock::time_point now = clock::now();
    m_stateTime = now;
    if (!djAskDue(m_asked, m_lastAsk, now, kRetryMicroseconds, r)) return; // one request per half second

    const int answer = requestRunPermission(m_login, m_password, m_remoteAddress, m_remotePort, m_archive);
    if (answer == djManager::kNotYet) {
        r.runAgain();
        r.m_timeoutSeconds = 0;
        r.m_timeoutMicroseconds = kRetryMicroseconds;
        return;
    }
    m_buffer.reset();
    if (answer == djManager::kGranted) {
        ILOG(std::string(kTag) + "Connected");
        m_buffer.writeString("OK2\r\nicy-caps:11\r\n\r\n", true);
        m_nextState = GETICY;
        m_headerLines = 0;
        m_grantTime = now;
    } else {
        PEER_WLOG(m_remoteAddress, kFailedLogins, std::string(kTag) + "Login denied from " + m_login);
        m_buffer.writeString("invalid password\r\n", true);
        m_nextState = KILL;
    }
    m_state = SENDREPLY;
    r.waitWrite();
}

void djProtocolBeacon::stateSENDREPLY(stepResult &r, socketOps::tSOCKET s) {
    debugState("SENDREPLY");
    const int sent = m_buffer.sendTo(s);
    // A dead socket polls writable: waiting for it would spin until the time-out.
    if (sent < 0) throw std::runtime_error("Socket error while sending reply");
    if (sent > 0) m_stateTime = clock::now();
    if (m_buffer.pending() == 0) {
        m_buffer.reset();
        m_state = m_nextState;
        m_nextState = EMPTY;
        m_stateTime = clock::now();
        r.runAgain();
        return;
    }
    if (expired(m_stateTime)) throw std::runtime_error("Timeout error in stateSENDREPLY");
    r.waitWrite();
}

void djProtocolBeacon::stateGETICY(stepResult &r, socketOps::tSOCKET s) {
    debugState("GETICY");
    if (requestContinuePermission(m_login, m_password, "") == djManager::kNotYet) {
        m_state = KILL;
        r.runAgain();
        return;
    }
    // However the lines trickle in, the whole block is due soon after the grant: the DJ
    // holds the air meanwhile.
    if (djSetupOverdue(m_grantTime))
        throw std::runtime_error("Timeout waiting for icy data" + djSetupOverdueDetail("header block"));
    if (expired(m_stateTime)) throw std::runtime_error("Timeout waiting for icy data");

    char c = 0;
    do {
        const ssize_t n = ::recv(s, &c, 1, 0);
        if (n < 0) {
            const int e = errno;
            if (wouldBlock(e)) {
                r.waitRead();
                return;
            }
            throw std::runtime_error("Socket error while waiting for icy data " + std::to_string(e));
        }
        if (n == 0) throw std::runtime_error("Remote socket closed while waiting for icy data");
        m_stateTime = clock::now();
        if (c != '\r' && c != '\n') m_buffer.writeTHROW(&c, 1, false);
    } while (c != '\n');

    m_stateTime = clock::now();
    if (m_buffer.size() > 0) {
        processIcyLine();
        m_buffer.reset();
        r.waitRead();
        return;
    }
    if (m_headerLines == 0) throw std::runtime_error("Empty icy data line");

    m_state = GETSTREAM;
    m_recordingPath = djArchiveFileName(m_login, m_decoderType);
    if (m_archive) openArchive();
    r.waitRead();
}

void djProtocolBeacon::processIcyLine() {
    if (++m_headerLines > kMaxHeaderLines) throw std::runtime_error("Too many icy header lines");
    std::string line;
    m_buffer.toString(line);
    line = toLower(line);
    static const std::string kType = "content-type:audio/";
    const size_t at = line.find(kType);
    if (at == std::string::npos) return;
    m_contentSubtype = line.substr(at + kType.size());
    if (m_contentSubtype == "mp3" || m_contentSubtype == "mpeg")
        m_decoderType = "mp3";
    else if (m_contentSubtype == "aac" || m_contentSubtype == "aacp")
        m_decoderType = "aac";
    else
        m_decoderType = m_contentSubtype;
}

void djProtocolBeacon::stateGETSTREAM(stepResult &r, socketOps::tSOCKET s) {
    if (!m_streaming) debugState("GETSTREAM");
    m_streaming = true;
    if (requestContinuePermission(m_login, m_password, m_contentSubtype) == djManager::kNotYet) {
        m_state = KILL;
        m_streaming = false;
        r.runAgain();
        return;
    }
    if (expired(m_stateTime)) throw std::runtime_error("Auto dump timeout receiving stream");

    uint8_t chunk[kStreamChunk];
    const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n < 0 && wouldBlock(errno)) {
        r.waitRead();
        return;
    }
    if (n == 0) {
        // The DJ's client closed the connection: the normal end of a show.
        ILOG(std::string(kTag) + "Source dropped connection. disconnecting. (" + m_login + " closed the connection)");
        m_state = KILL;
        m_streaming = false;
        r.runAgain();
        return;
    }
    if (n < 0) throw std::runtime_error("Source dropped connection. disconnecting.");

    m_stateTime = clock::now();
    const uint32_t len = static_cast<uint32_t>(n);
    const uint32_t taken = gDjStreamBuffer ? gDjStreamBuffer->write(chunk, len) : 0;
    if (taken < len) PEER_ELOG(m_remoteAddress, kLostData, std::string(kTag) + "Data arriving too fast. Some has been lost");
    writeArchive(chunk, static_cast<size_t>(n));
    r.waitRead();
}

void djProtocolBeacon::stateKILL(stepResult &r, socketOps::tSOCKET) {
    debugState("KILL");
    m_streaming = false;
    m_stateTime = clock::now();
    m_state = EMPTY;
    m_buffer.reset();
    closeArchive();
    m_line.clear();
    done();
    r.done();
}

void djProtocolBeacon::openArchive() {
    std::string reason;
    m_recording = openDjRecording(m_recordingPath, reason);
    if (m_recording == -1) WLOG(std::string(kTag) + "Could not open recording " + m_recordingPath + ": " + reason);
}

void djProtocolBeacon::writeArchive(const uint8_t *data, size_t n) {
    if (m_recording == -1) return;
    std::string reason;
    if (writeDjRecording(m_recording, data, n, reason)) return;
    // Logged once: the recording ends here, the broadcast goes on.
    WLOG(std::string(kTag) + "Could not write recording " + m_recordingPath + ": " + reason);
    closeArchive();
}

void djProtocolBeacon::closeArchive() {
    if (m_recording != -1) ::close(m_recording);
    m_recording = -1;
}
