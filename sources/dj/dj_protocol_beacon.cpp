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
// Lines a peer causes before it is on air, limited per address.
const Vantor_logger::peerLineKind kConnectionErrors{"[DJPROTOCOLBEACON] ", "connection errors"};
const Vantor_logger::peerLineKind kFailedLogins{"[DJPROTOCOLBEACON] ", "failed logins"};

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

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
    if (n <= 0) throw std::runtime_error("Source dropped connection. disconnecting.");

    m_stateTime = clock::now();
    const uint32_t len = static_cast<uint32_t>(n);
    const uint32_t taken = gDjStreamBuffer ? gDjStreamBuffer->write(chunk, len) : 0;
    if (taken < len) ELOG(std::string(kTag) + "Data arriving too fast. Some has been lost");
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
