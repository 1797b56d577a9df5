/*
 * Runs one DJ connection as a state machine over framed messages. stateGETPACKET gathers a whole
 * frame in m_packet and turns its type into a state; that state's handler reads the payload, then
 * either queues a reply or passes audio or a title on. A reply goes out through stateSENDREPLY,
 * which then enters m_nextState, so a refusal reaches the peer before KILL. CIPHER and the login
 * come first, and the other message handlers begin with mayContinue, which needs a granted login
 * and the manager's consent. A handler must release its frame through getPayload or
 * getPayloadText, or stateGETPACKET would deliver the same frame again.
 */
#include "sources/dj/dj_protocol_vesp.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "metadata/metadata_item.h"
#include "metadata/source_id.h"
#include "outputs/source_and_endpoint_manager.h"
#include "sources/dj/dj_archive.h"
#include "sources/dj/dj_cipher.h"
#include "sources/dj/dj_manager.h"

namespace {

const char *const kTag = "[DJPROTOCOLVESP] ";
// Lines a peer causes, limited per address (beside each connection's own limit), a
// logged-in DJ's as much as a stranger's: a DJ can send any message any number of times.
const Vantor_logger::peerLineKind kConnectionErrors{"[DJPROTOCOLVESP] ", "connection errors"};
const Vantor_logger::peerLineKind kFailedLogins{"[DJPROTOCOLVESP] ", "failed logins"};
const Vantor_logger::peerLineKind kProtocolErrors{"[DJPROTOCOLVESP] ", "protocol errors"};
const Vantor_logger::peerLineKind kDebugLines{"[DJPROTOCOLVESP] ", "debug lines"};
const Vantor_logger::peerLineKind kSetUpLines{"[DJPROTOCOLVESP] ", "set-up lines"};
const Vantor_logger::peerLineKind kTitleLines{"[DJPROTOCOLVESP] ", "title lines"};

// EINTR counts as "not now" too: the step ends and the read is tried again at the next one,
// instead of the connection being dropped for an interrupted call.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Big-endian, so the bytes 1 and 2 give 258. The caller must have checked that two bytes are
// there.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The text is whatever the peer sent, so callers test the number of fields before they index into
// the result.
std::vector<std::string> fieldsOf(const std::string &text, char sep) {
    std::vector<std::string> f;
    tokenizeByChar(f, text, sep);
    return f;
}

// As atoi reads: blanks, an optional sign, decimal digits; the value saturates at the
// 32-bit range, and is then taken as unsigned, as the sizes are compared.
uint32_t sizeField(const std::string &s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    // One sign at most is taken: "--5" stops at the second '-' with no digits read and gives 0, as
    // does text without any number.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Clamping in every round keeps v * 10 far from overflowing 64 bits, however many digits
        // come. The limit is one above INT32_MAX so that -2147483648 can still be reached; a
        // positive value of that size is brought down after the sign is applied.
        if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    // A negative number turns into a very large one: "-1" becomes 4294967295, which loses in the
    // std::min and wins in the std::max of stateMAX_PAYLOAD_SIZE.
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// The type of the audio in a message of that type, for a 2.0 DJ that never names it.
std::string contentTypeOfAudio(uint16_t type) {
    // VLB audio has no name here, so the empty result leaves the connection's content type
    // unknown.
    if (type == vespType::MP3_DATA) return "mp3";
    if (type == vespType::AACP_DATA) return "aacp";
    return "";
}

} // namespace

// Maps the message type on the wire to a state number. A type left out is logged and dropped by
// stateGETPACKET; a type added here also needs a handler for its state in m_states.
vespPacketBuffer::vespPacketBuffer() {
    using S = djProtocolVesp;
    types = {{vespType::AUTHENTICATIONREQUEST, S::AUTHENTICATIONREQUEST},
             {vespType::CIPHER, S::CIPHER},
             {vespType::BROADCASTSETUP, S::BROADCASTSETUP},
             {vespType::MSGMIMETYPE, S::MSGMIMETYPE},
             {vespType::NEGOTIATEBUFFERSIZE, S::NEGOTIATEBUFFERSIZE},
             {vespType::ICYNAME, S::ICYNAME},
             {vespType::ICYGENRE, S::ICYGENRE},
             {vespType::ICYURL, S::ICYURL},
             {vespType::ICYPUB, S::ICYPUB},
             {vespType::MAX_PAYLOAD_SIZE, S::MAX_PAYLOAD_SIZE},
             {vespType::STANDBY, S::STANDBY},
             {vespType::FLUSHCACHEDMETADATA, S::FLUSHCACHEDMETADATA},
             {vespType::LISTENERAUTHENTICATION, S::LISTENERAUTHENTICATION},
             {vespType::TERMINATE, S::TERMINATE},
             {vespType::FILETRANSFERBEGIN, S::FILETRANSFERBEGIN},
             {vespType::METADATAXML, S::METADATAXML},
             {vespType::METADATAXMLNEW, S::METADATAXMLNEW},
             {vespType::MP3_DATA, S::AUDIODATA_MP3},
             {vespType::AACP_DATA, S::AUDIODATA_AAC},
             {vespType::VLB_DATA, S::AUDIODATA_VLB}};
}

// The cipher key is taken once per connection, so the key sent in the CIPHER reply is also the one
// that decodes the login. m_acceptTime copies m_lastActivity, which therefore has to be declared
// before it in the class, as members are initialised in declaration order.
djProtocolVesp::djProtocolVesp(const std::string &remoteAddress, unsigned remotePort)
    : m_packet(std::make_unique<vespPacketBuffer>()), m_cipherKey(djCipherKey(gConfig)),
      m_remoteAddress(remoteAddress), m_remotePort(remotePort), m_lastActivity(clock::now()),
      m_acceptTime(m_lastActivity) {
    using S = djProtocolVesp;
    // The three audio states share one handler, which looks at the type in the frame header where
    // the difference matters.
    m_states = {{EMPTY, &S::stateEMPTY},
                {KILL, &S::stateKILL},
                {GETPACKET, &S::stateGETPACKET},
                {SENDREPLY, &S::stateSENDREPLY},
                {AUTHENTICATIONREQUEST, &S::stateAUTHENTICATIONREQUEST},
                {CIPHER, &S::stateCIPHER},
                {BROADCASTSETUP, &S::stateBROADCASTSETUP},
                {NEGOTIATEBUFFERSIZE, &S::stateNEGOTIATEBUFFERSIZE},
                {STANDBY, &S::stateSTANDBY},
                {FLUSHCACHEDMETADATA, &S::stateFLUSHCACHEDMETADATA},
                {LISTENERAUTHENTICATION, &S::stateLISTENERAUTHENTICATION},
                {MAX_PAYLOAD_SIZE, &S::stateMAX_PAYLOAD_SIZE},
                {MSGMIMETYPE, &S::stateMSGMIMETYPE},
                {TERMINATE, &S::stateTERMINATE},
                {ICYNAME, &S::stateICYNAME},
                {ICYGENRE, &S::stateICYGENRE},
                {ICYURL, &S::stateICYURL},
                {ICYPUB, &S::stateICYPUB},
                {METADATAXML, &S::stateMETADATAXML},
                {METADATAXMLNEW, &S::stateMETADATAXMLNEW},
                {FILETRANSFERBEGIN, &S::stateFILETRANSFERBEGIN},
                {AUDIODATA_MP3, &S::stateAUDIODATA},
                {AUDIODATA_AAC, &S::stateAUDIODATA},
                {AUDIODATA_VLB, &S::stateAUDIODATA}};
}

// stateKILL holds the whole clean-up (recording, count of suppressed lines, done()), so the
// destructor hands over that handler instead of repeating its steps.
djProtocolVesp::~djProtocolVesp() {
    djFinalKill(*this, &djProtocolVesp::stateKILL, std::string(kTag) + "~djProtocolVesp() - ");
}

// Handlers report socket errors and time-outs by throwing, and KILL is the state given to
// djDispatch for ending the connection.
stepResult djProtocolVesp::step(socketOps::tSOCKET s) {
    return djDispatch(*this, m_states, m_state, KILL, kTag, s, m_remoteAddress, kConnectionErrors);
}

// ---- Helpers

bool djProtocolVesp::expired(clock::time_point from) { return djTimedOut(from); }

// Names and payloads come from the peer and can be long; this bounds what one of them adds to a
// log line.
std::string djProtocolVesp::peerText(const std::string &s) {
    return s.size() > kMaxLoggedText ? s.substr(0, kMaxLoggedText) : s;
}

void djProtocolVesp::debugLine(const char *text) {
    if (gConfig.djdebug()) DLOG(std::string(kTag) + text);
}

// Counts lines in windows of one second, each opened by the first line after the previous window
// ran out. With a limit of N, a burst of N + 3 lines writes N and counts 3; the next line that
// passes is preceded by a note about those 3.
bool djProtocolVesp::peerLines::pass() {
    const clock::time_point now = clock::now();
    // m_inWindow is 0 before the first line, when m_windowStart holds no time worth comparing.
    if (m_inWindow == 0 || now - m_windowStart >= std::chrono::seconds(1)) {
        m_windowStart = now;
        m_inWindow = 0;
    }
    if (m_inWindow >= kPeerLinesPerSecond) {
        ++m_suppressed;
        return false;
    }
    ++m_inWindow;
    flush();
    return true;
}

// Also called from stateKILL, since a connection that ends during a burst has no later line to
// bring the count out.
void djProtocolVesp::peerLines::flush() {
    if (m_suppressed == 0) return;
    PEER_ELOG(m_address, kProtocolErrors,
              std::string(kTag) + std::to_string(m_suppressed) + " more lines of this connection were suppressed");
    m_suppressed = 0;
}

void djProtocolVesp::peerLines::error(const std::string &line) {
    if (pass()) PEER_ELOG(m_address, kProtocolErrors, std::string(kTag) + line);
}

void djProtocolVesp::peerLines::debug(const std::string &line) {
    // djdebug is tested before pass(), so with debugging off these lines do not use up the
    // allowance that error lines share.
    if (gConfig.djdebug() && pass()) PEER_DLOG(m_address, kDebugLines, std::string(kTag) + line);
}

void djProtocolVesp::formMessage(const uint8_t *payload, uint32_t length, uint16_t type, std::vector<uint8_t> &out) {
    const std::string frame = vespFormMessage(type, payload, length);
    out.insert(out.end(), frame.begin(), frame.end());
}

// Expects a complete frame. A reset only marks the buffer as free: the bytes stay, and the
// returned pointer remains good until readUntil stores the next frame over them. That is why
// handlers may reset first and parse afterwards. An excessive length is reported as 0.
const uint8_t *djProtocolVesp::getPayload(bool reset, uint32_t &length) {
    if (reset) m_packet->fill = 0;
    length = vespHeaderLength(m_packet->data);
    if (length > kVespMaxPayload) length = 0;
    return m_packet->data + kVespHeaderSize;
}

// Zero bytes at the end are padding or a C terminator and are cut, so "2.1" followed by two zeros
// compares equal to "2.1". A payload of zeros alone gives an empty string.
std::string djProtocolVesp::getPayloadText(bool reset) {
    uint32_t length = 0;
    const uint8_t *p = getPayload(reset, length);
    while (length > 0 && p[length - 1] == 0) --length;
    return std::string(reinterpret_cast<const char *>(p), length);
}

// The text travels with its terminating zero, so "ACK" is a payload of 4 bytes. The reset discards
// anything still queued: there is room for one reply at a time.
void djProtocolVesp::sendReply(uint16_t type, const std::string &text) {
    std::vector<uint8_t> frame;
    std::string payload = text;
    payload += '\0';
    formMessage(reinterpret_cast<const uint8_t *>(payload.data()), static_cast<uint32_t>(payload.size()), type, frame);
    m_sendBuffer.reset();
    m_sendBuffer.writeTHROW(frame.data(), static_cast<uint32_t>(frame.size()), true);
}

// Only queues the reply and names the state that follows it. The handler should return afterwards,
// because m_state is already SENDREPLY and changing it would keep the reply from being sent.
void djProtocolVesp::reply(stepResult &r, uint16_t type, const std::string &text, int next) {
    sendReply(type, text);
    m_state = SENDREPLY;
    m_nextState = next;
    r.waitWrite();
    markActive();
}

// On true m_state is untouched and the handler has to choose the next state itself. On false the
// state is already KILL and the handler must return at once, without a reply.
bool djProtocolVesp::mayContinue(stepResult &r, const char *debugText, const std::string &contentType) {
    if (debugText) debugLine(debugText);
    r.clear();
    if (!m_registeredActive) {
        // Only a granted login may send anything else. The manager would say stop, with
        // a line of its own that no limit holds, for every stranger's connection.
        m_peerLines.error("Message of type " + std::to_string(vespHeaderType(m_packet->data)) +
                          " before a granted login - closing");
    } else if (requestContinuePermission(m_djName, m_djPassword, contentType) == djManager::kGranted) {
        return true;
    }
    m_state = KILL;
    r.runAgain();
    markActive();
    return false;
}

// ---- The frame machinery

void djProtocolVesp::stateEMPTY(stepResult &r, socketOps::tSOCKET) {
    debugLine("State EMPTY");
    m_djName.clear();
    m_djPassword.clear();
    m_sendBuffer.reset();
    m_packet->fill = 0;
    m_nextState = EMPTY;
    m_state = GETPACKET;
    r.waitRead();
    markActive();
}

// Returns false when the socket has nothing more for now; the bytes so far stay in m_packet and
// the next step goes on from there. Only the missing part is asked for (want 6 with 2 held reads
// at most 4), so no byte of the following frame is taken. The caller must keep want within the
// buffer.
bool djProtocolVesp::readUntil(socketOps::tSOCKET s, uint32_t want) {
    while (m_packet->fill < want) {
        const ssize_t n = ::recv(s, m_packet->data + m_packet->fill, want - m_packet->fill, MSG_DONTWAIT);
        if (n < 0) {
            const int e = errno;
            if (wouldBlock(e)) return false;
            throw std::runtime_error("Socket error " + std::to_string(e));
        }
        // Once on air, a close is the DJ ending the broadcast.
        if (n == 0)
            throw std::runtime_error(m_registeredActive ? "Remote socket was closed by DJ " + peerText(m_djName)
                                                        : std::string("Remote socket was closed while waiting for password"));
        m_packet->fill += static_cast<uint32_t>(n);
        // Any received byte restarts the idle time-out, even one that is thrown away later; the
        // login and set-up deadlines run from fixed times instead.
        markActive();
    }
    return true;
}

// Can be left at any point for lack of data and entered again. What has been read is recorded in
// fill alone, so the stages already completed pass at once on the next step.
void djProtocolVesp::stateGETPACKET(stepResult &r, socketOps::tSOCKET s) {
    // Once on air, a kick or a stronger DJ reaches even a DJ that sends nothing.
    if (m_registeredActive && requestContinuePermission(m_djName, m_djPassword, typeForManager()) != djManager::kGranted) {
        m_state = KILL;
        r.runAgain();
        markActive();
        return;
    }
    // Counted from the accept: bytes, CIPHER and dropped frames do not extend it.
    if (!m_loginSeen && expired(m_acceptTime)) throw std::runtime_error("Timeout while waiting for authentication");
    // A second deadline runs from the grant until stateSTANDBY or stateAUDIODATA sets m_setupDone.
    // A DJ that logs in and then sends only small talk does not hold its place beyond it.
    if (m_registeredActive && !m_setupDone && djSetupOverdue(m_grantTime))
        throw std::runtime_error("Timeout while waiting to receive packet" + djSetupOverdueDetail("stream set-up"));
    if (expired(m_lastActivity)) throw std::runtime_error("Timeout while waiting to receive packet");

    // Counts the bytes thrown away in this step. At the limit the step ends with runAgain, so a
    // steady flow of junk cannot keep the loop going.
    uint32_t dropped = 0;
    for (;;) {
        // Looking for the sync byte, one byte at a time.
        while (m_packet->fill == 0) {
            if (!readUntil(s, 1)) {
                r.waitRead();
                return;
            }
            // The sync byte stays as data[0] with fill at 1, and the header read continues behind
            // it.
            if (m_packet->data[0] == kVespSync) break;
            m_packet->fill = 0;
            m_peerLines.debug("Searching for sync");
            if (++dropped >= kMaxDroppedPerStep) {
                r.runAgain();
                return;
            }
        }
        if (!readUntil(s, kVespHeaderSize)) {
            r.waitRead();
            return;
        }
        const uint32_t length = vespHeaderLength(m_packet->data);
        // The receive buffer holds no more; nothing is read past it.
        if (length > kVespMaxPayload) throw std::runtime_error("Payload is larger than allowed maximum");
        // A frame is 6 header bytes, the payload and one zero byte. With a payload of 10 that
        // makes 17 bytes, and the terminator is at index 16.
        if (!readUntil(s, length + 7)) {
            r.waitRead();
            return;
        }
        if (m_packet->data[length + 6] != 0) {
            m_peerLines.error("Message had invalid terminator, tossing and retrying");
            // The whole frame is dropped and its bytes are not searched for another sync byte; the
            // search resumes with the next byte from the socket.
            m_packet->fill = 0;
            dropped += length + 7;
            if (dropped >= kMaxDroppedPerStep) {
                r.runAgain();
                return;
            }
            continue;
        }
        const uint16_t type = vespHeaderType(m_packet->data);
        auto it = m_packet->types.find(type);
        if (it != m_packet->types.end()) {
            // fill is left as it is, since the frame now belongs to the handler of the new state.
            m_state = it->second;
            // Set by the arrival of a login frame, before it is judged: from here on the accept
            // deadline no longer applies, and the wait for the manager can take longer.
            if (m_state == AUTHENTICATIONREQUEST) m_loginSeen = true;
        } else {
            m_peerLines.error("No support for msg code " + std::to_string(type));
            // The state remains GETPACKET, so an unknown message costs the DJ nothing but the
            // message.
            m_packet->fill = 0;
        }
        r.runAgain();
        markActive();
        return;
    }
}

void djProtocolVesp::stateSENDREPLY(stepResult &r, socketOps::tSOCKET s) {
    debugLine("State SENDREPLY");
    if (expired(m_lastActivity)) throw std::runtime_error("Timeout int SENDREPLY");
    const int sent = m_sendBuffer.sendTo(s);
    // A dead socket polls writable: waiting for it would spin until the time-out.
    if (sent < 0) throw std::runtime_error("Socket error while sending reply");
    // Only real progress counts as activity, so a peer that does not read its reply runs into the
    // time-out above. A partly sent reply stays in m_sendBuffer and continues at the next step.
    if (sent > 0) markActive();
    if (m_sendBuffer.pending() == 0) {
        m_sendBuffer.reset();
        m_state = m_nextState;
        m_nextState = EMPTY;
        r.runAgain();
        markActive();
        return;
    }
    r.waitWrite();
}

// Drops whatever is still queued, so a refusal has to go out through stateSENDREPLY first, as
// reply() with KILL as the next state arranges.
void djProtocolVesp::stateKILL(stepResult &r, socketOps::tSOCKET) {
    debugLine("State KILL");
    m_state = EMPTY;
    m_sendBuffer.reset();
    closeArchive();
    m_peerLines.flush();
    done();
    m_djName.clear();
    m_djPassword.clear();
    r.done();
    markActive();
}

// ---- The login

void djProtocolVesp::stateCIPHER(stepResult &r, socketOps::tSOCKET) {
    debugLine("State CIPHER");
    r.clear();
    const std::string text = getPayloadText(true);
    const std::vector<std::string> f = fieldsOf(text, ':');
    const std::string version = f.empty() ? "2" : f[0];
    // Only a lone "2.1" is accepted, and from then on the login's name and password are decoded.
    // "2.0" gets "NAK:2.0:Version Error", and "2.1:x", having two fields, gets "NAK:2.1:Parse
    // Error".
    if (f.size() == 1 && f[0] == "2.1") {
        m_cipherAgreed = true;
        reply(r, vespType::CIPHER, "ACK:" + m_cipherKey, GETPACKET);
    } else if (f.size() == 1) {
        PEER_WLOG(m_remoteAddress, kFailedLogins, std::string(kTag) + "Cipher request version error (" + peerText(text) + ")");
        reply(r, vespType::CIPHER, "NAK:" + version + ":Version Error", KILL);
    } else {
        PEER_WLOG(m_remoteAddress, kFailedLogins, std::string(kTag) + "Cipher request parse error (" + peerText(text) + ")");
        reply(r, vespType::CIPHER, "NAK:" + version + ":Parse Error", KILL);
    }
}

void djProtocolVesp::stateAUTHENTICATIONREQUEST(stepResult &r, socketOps::tSOCKET) {
    debugLine("State AUTHENTICATIONREQUEST");
    r.clear();
    // The frame stays in the buffer: a later retry parses the same payload again.
    const std::vector<std::string> f = fieldsOf(getPayloadText(true), ':');
    const std::string version = f.empty() ? "2" : f[0];
    // The fields used are the version first, the name third and the password fourth. An extra ':'
    // inside the password makes a fifth field and the login is refused as malformed.
    if (f.size() != 4) {
        // The payload holds the credentials: only its shape is logged.
        PEER_WLOG(m_remoteAddress, kFailedLogins, std::string(kTag) + "Authentication string parse error (" + std::to_string(f.size()) + " fields)");
        reply(r, vespType::AUTHENTICATIONREQUEST, "NAK:" + version + ":ParseError", KILL);
        return;
    }

    // A second login on a connection already on air would have the manager wait for
    // this very connection to stop (or register another name on it): refused.
    if (m_registeredActive) {
        PEER_WLOG(m_remoteAddress, kFailedLogins, std::string(kTag) + "Login denied from " + peerText(m_djName));
        reply(r, vespType::AUTHENTICATIONREQUEST, "NAK:" + version + ":Deny", KILL);
        return;
    }

    const clock::time_point now = clock::now();
    // Waiting for the manager's answer is not silence of the DJ, so it must not count towards the
    // idle time-out.
    markActive();
    if (!djAskDue(m_asked, m_lastAsk, now, kRetryMicroseconds, r)) return; // one request per half second

    std::string name = f[2], password = f[3];
    if (m_cipherAgreed) {
        name = decodeCredential(name, m_cipherKey);
        password = decodeCredential(password, m_cipherKey);
    }
    const int answer = requestRunPermission(name, password, m_remoteAddress, m_remotePort, m_archive);
    // Overwrites this copy before the string is released, so that it does not leave the password
    // in freed memory.
    password.assign(password.size(), '\0');
    // m_state stays AUTHENTICATIONREQUEST, so after the pause this handler runs again and parses
    // the same frame. No reply is sent until the manager has decided.
    if (answer == djManager::kNotYet) {
        r.runAgain();
        r.m_timeoutSeconds = 0;
        r.m_timeoutMicroseconds = kRetryMicroseconds;
        return;
    }
    if (answer == djManager::kGranted) {
        // Decides later whether a missing MIME type is an error (2.1) or is filled in from the
        // audio messages (other versions).
        m_is21 = version == "2.1";
        m_grantTime = now;
        ILOG(std::string(kTag) + "DJ " + peerText(m_djName) + " Connected version " + peerText(version));
        reply(r, vespType::AUTHENTICATIONREQUEST, "ACK:" + version + ":Allow", GETPACKET);
    } else {
        PEER_WLOG(m_remoteAddress, kFailedLogins, std::string(kTag) + "Login denied from " + peerText(m_djName));
        reply(r, vespType::AUTHENTICATIONREQUEST, "NAK:" + version + ":Deny", KILL);
    }
}

// ---- Set-up messages

void djProtocolVesp::stateBROADCASTSETUP(stepResult &r, socketOps::tSOCKET) {
    if (!mayContinue(r, "State BROADCASTSETUP", typeForManager())) return;
    const std::string text = getPayloadText(true);
    // Only the number of fields is checked. The values are logged and nothing later depends on
    // them.
    if (fieldsOf(text, ':').size() == 2) {
        PEER_ILOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Bitrate for " + peerText(m_djName) + " is " + peerText(text));
        reply(r, vespType::BROADCASTSETUP, "ACK", GETPACKET);
    } else {
        PEER_WLOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Bitrate parse error (" + peerText(text) + ")");
        reply(r, vespType::BROADCASTSETUP, "NAK:Parse error", KILL);
    }
}

void djProtocolVesp::stateNEGOTIATEBUFFERSIZE(stepResult &r, socketOps::tSOCKET) {
    if (!mayContinue(r, "State NEGOTIATEBUFFERSIZE", typeForManager())) return;
    const std::string text = getPayloadText(true);
    const std::vector<std::string> f = fieldsOf(text, ':');
    if (f.size() == 2) {
        PEER_ILOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Buffer sizes for " + peerText(m_djName) + " are " + peerText(text));
        // Returns the DJ's first figure as the agreed one: "1024:256" is answered with "ACK:1024".
        // No buffer here changes its size.
        reply(r, vespType::NEGOTIATEBUFFERSIZE, "ACK:" + f[0], GETPACKET);
    } else {
        PEER_WLOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Negotiate buffer size parse error (" + peerText(text) + ")");
        reply(r, vespType::NEGOTIATEBUFFERSIZE, "NAK:Parse error", KILL);
    }
}

void djProtocolVesp::stateMAX_PAYLOAD_SIZE(stepResult &r, socketOps::tSOCKET) {
    if (!mayContinue(r, "State MAX_PAYLOAD_SIZE", typeForManager())) return;
    const std::string text = getPayloadText(true);
    const std::vector<std::string> f = fieldsOf(text, ':');
    if (f.size() != 2) {
        PEER_WLOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Max payload size parse error (" + peerText(text) + ")");
        reply(r, vespType::MAX_PAYLOAD_SIZE, "NAK:Parse error", KILL);
        return;
    }
    // Only negotiated: frames are still taken up to the receive buffer's limit.
    m_maxPayloadSize = std::min(sizeField(f[0]), m_maxPayloadSize);
    // Repeated requests can only narrow the range: the maximum goes down and the minimum goes up.
    // If the maximum stands at 8000, "4000:100" makes it 4000 and a later "6000:100" leaves it
    // there. The reply carries the resulting value, not the requested one.
    m_minPayloadSize = std::max(sizeField(f[1]), m_minPayloadSize);
    PEER_ILOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Payload sizes for " + peerText(m_djName) + " are " + std::to_string(m_maxPayloadSize) +
         "/" + std::to_string(m_minPayloadSize));
    reply(r, vespType::MAX_PAYLOAD_SIZE, "ACK:" + std::to_string(m_maxPayloadSize), GETPACKET);
}

void djProtocolVesp::stateMSGMIMETYPE(stepResult &r, socketOps::tSOCKET) {
    // The new type is not parsed yet.
    if (!mayContinue(r, "State MSGMIMETYPE", "")) return;
    const std::string text = getPayloadText(true);
    const std::vector<std::string> f = fieldsOf(text, '/');
    if (f.size() != 2) {
        PEER_WLOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Mime type parse error (" + peerText(text) + ")");
        reply(r, vespType::MSGMIMETYPE, "NAK:Parse error", KILL);
        return;
    }
    // The comparison is exact, so upper case or a parameter after the subtype is refused.
    if (f[0] != "audio" || (f[1] != "mpeg" && f[1] != "aacp" && f[1] != "aac")) {
        PEER_WLOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Unsupported mime type (" + peerText(text) + ")");
        reply(r, vespType::MSGMIMETYPE, "NAK:Unsupported mime type", KILL);
        return;
    }
    // "aac" and "aacp" are treated as one type from here on. This alone does not complete the
    // set-up; STANDBY or the first audio message does.
    m_contentType = f[1] == "mpeg" ? "mp3" : "aacp";
    PEER_ILOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Mime type for " + peerText(m_djName) + " is " + peerText(text));
    reply(r, vespType::MSGMIMETYPE, "ACK:Ok", GETPACKET);
}

// Shared by the four ICY messages. The value is logged and acknowledged but not kept.
void djProtocolVesp::icyState(stepResult &r, const char *debugText, const char *infoName, uint16_t type) {
    if (!mayContinue(r, debugText, typeForManager())) return;
    const std::string text = getPayloadText(true);
    PEER_ILOG(m_remoteAddress, kSetUpLines, std::string(kTag) + infoName + " for " + peerText(m_djName) + " is " + peerText(text));
    reply(r, type, "ACK", GETPACKET);
}

void djProtocolVesp::stateICYNAME(stepResult &r, socketOps::tSOCKET) {
    icyState(r, "State ICYNAME", "ICYNAME", vespType::ICYNAME);
}
void djProtocolVesp::stateICYGENRE(stepResult &r, socketOps::tSOCKET) {
    icyState(r, "ICYGENRE", "ICYGENRE", vespType::ICYGENRE);
}
void djProtocolVesp::stateICYURL(stepResult &r, socketOps::tSOCKET) {
    icyState(r, "ICYURL", "ICYURL", vespType::ICYURL);
}
void djProtocolVesp::stateICYPUB(stepResult &r, socketOps::tSOCKET) {
    icyState(r, "ICYPUB", "ICYPUB", vespType::ICYPUB);
}

void djProtocolVesp::stateSTANDBY(stepResult &r, socketOps::tSOCKET) {
    // With its type known the stream is set up, and the manager learns the type with
    // this very request. A 2.0 DJ has no MIME type message: its audio names the type.
    if (!m_contentType.empty()) m_setupDone = true;
    if (!mayContinue(r, "State STANDBY", typeForManager())) return;
    getPayloadText(true);
    // A 2.1 DJ has to name its type before this point, because stateAUDIODATA derives one only for
    // the other versions.
    if (m_contentType.empty() && m_is21) {
        PEER_WLOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Standby received but no decoder set.");
        reply(r, vespType::STANDBY, "NAK:Configuration Error", KILL);
        return;
    }
    PEER_ILOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "Ready to receive stream");
    reply(r, vespType::STANDBY, "ACK:Data transfer mode", GETPACKET);
}

// For messages that are acknowledged without looking at their content. The payload call is still
// needed, as it releases the frame.
void djProtocolVesp::okState(stepResult &r, const char *debugText, uint16_t type) {
    if (!mayContinue(r, debugText, typeForManager())) return;
    getPayloadText(true);
    reply(r, type, "ACK:Ok", GETPACKET);
}

void djProtocolVesp::stateFLUSHCACHEDMETADATA(stepResult &r, socketOps::tSOCKET) {
    okState(r, "State FLUSHCACHEDMETADATA", vespType::FLUSHCACHEDMETADATA);
}

void djProtocolVesp::stateLISTENERAUTHENTICATION(stepResult &r, socketOps::tSOCKET) {
    okState(r, "State LISTENERAUTHENTICATION", vespType::LISTENERAUTHENTICATION);
}

void djProtocolVesp::stateTERMINATE(stepResult &r, socketOps::tSOCKET) {
    if (!mayContinue(r, "State TERMINATE", typeForManager())) return;
    getPayloadText(true);
    ILOG(std::string(kTag) + "Terminate received from dj " + peerText(m_djName));
    // KILL follows only once the acknowledgement has been sent.
    reply(r, vespType::TERMINATE, "ACK:Ok", KILL);
}

void djProtocolVesp::stateFILETRANSFERBEGIN(stepResult &r, socketOps::tSOCKET) {
    if (!mayContinue(r, "State FILETRANSFERBEGIN", typeForManager())) return;
    getPayloadText(true);
    PEER_ILOG(m_remoteAddress, kSetUpLines, std::string(kTag) + "FILETRANSFERBEGIN for " + peerText(m_djName));
    // The file data that may follow is of a type GETPACKET drops.
    reply(r, vespType::FILETRANSFERBEGIN, "NAK:DJs may not update intro/backup files", GETPACKET);
}

// ---- Audio and titles

void djProtocolVesp::stateAUDIODATA(stepResult &r, socketOps::tSOCKET) {
    // Done before mayContinue, so that the manager hears the type with the first audio message. An
    // empty result, as for VLB, leaves the set-up deadline running.
    if (m_contentType.empty() && !m_is21) m_contentType = contentTypeOfAudio(vespHeaderType(m_packet->data));
    if (!m_contentType.empty()) m_setupDone = true;
    if (!mayContinue(r, nullptr, typeForManager())) return;
    uint32_t length = 0;
    const uint8_t *p = getPayload(true, length);
    // Without a stream buffer nothing is taken, which is then reported like a full one. The part
    // that did not fit is not offered again.
    const uint32_t taken = gDjStreamBuffer ? gDjStreamBuffer->write(p, length) : 0;
    if (taken < length) m_peerLines.error("Data arriving too fast. Some has been lost");
    // The path stays set after a failed open and after a write error, so a connection tries to
    // record once and does not start a second file.
    if (m_archive && m_recording == -1 && m_recordingPath.empty()) openArchive();
    if (m_recording != -1) {
        std::string reason;
        // The recording gets the whole message, including any part the stream buffer had no room
        // for.
        if (!writeDjRecording(m_recording, p, length, reason)) {
            // Logged once: the recording ends here, the broadcast goes on.
            WLOG(std::string(kTag) + "Could not write recording " + m_recordingPath + ": " + reason);
            closeArchive();
        }
    }
    // Audio gets no reply, so the next frame is awaited directly.
    m_state = GETPACKET;
    r.waitRead();
    markActive();
}

void djProtocolVesp::openArchive() {
    // Every type other than "aacp", an unknown one included, is recorded under the mp3 name.
    m_recordingPath = djArchiveFileName(m_djName, m_contentType == "aacp" ? "aac" : "mp3");
    std::string reason;
    m_recording = openDjRecording(m_recordingPath, reason);
    if (m_recording == -1) WLOG(std::string(kTag) + "Could not open recording " + m_recordingPath + ": " + reason);
}

// May be called repeatedly: after a write error has closed the file, the call from stateKILL finds
// -1 and does nothing.
void djProtocolVesp::closeArchive() {
    if (m_recording != -1) ::close(m_recording);
    m_recording = -1;
}

void djProtocolVesp::stateMETADATAXML(stepResult &r, socketOps::tSOCKET) { metadataState(r, false); }
void djProtocolVesp::stateMETADATAXMLNEW(stepResult &r, socketOps::tSOCKET) { metadataState(r, true); }

// Joins a title from numbered fragments and relays it once complete. Both forms share m_fragments
// and m_lastMetadataId, and neither gets a reply.
void djProtocolVesp::metadataState(stepResult &r, bool newForm) {
    if (!mayContinue(r, newForm ? "State METADATAXMLNEW" : "State METADATAXML", typeForManager())) return;
    // Set before the checks, so each early return below drops only this message and the connection
    // goes on with the next frame.
    m_state = GETPACKET;
    r.waitRead();
    markActive();

    uint32_t length = 0;
    const uint8_t *p = getPayload(true, length);
    if (length < kVespChunkHeaderSize) return;
    const int id = be16(p);
    const uint32_t span = be16(p + 2), index = be16(p + 4);
    const std::string who = "DJ " + peerText(m_djName) + " sent metadata ";
    // The span is the DJ's own figure and sets the size of m_fragments, so it is bounded before
    // the resize.
    if (span < 1 || span > kMaxFragments) {
        m_peerLines.error(who + "with out of range span " + std::to_string(span));
        return;
    }
    if (index < 1 || index > kMaxFragments) {
        m_peerLines.error(who + "with out of range index " + std::to_string(index));
        return;
    }
    if (index > span) {
        m_peerLines.error(who + "index value greater than span " + std::to_string(span) + "/" + std::to_string(index));
        return;
    }
    // A different span, a new id or a slot already filled means another title, and what was
    // collected is discarded. The size test stands before the slot test because it guards that
    // access. After a completed title the slots stay filled, so a repeat with the same id starts
    // afresh and is relayed again.
    if (m_fragments.size() != span || id != m_lastMetadataId || index > m_fragments.size() || m_fragments[index - 1])
        m_fragments.clear();
    m_lastMetadataId = id;
    // After a clear this yields span empty slots; within the same title it changes nothing.
    m_fragments.resize(span);
    // Cannot go below zero, since shorter payloads were turned away above.
    uint32_t n = length - kVespChunkHeaderSize;
    while (n > 0 && p[kVespChunkHeaderSize + n - 1] == 0) --n;
    m_fragments[index - 1] =
        std::make_unique<std::string>(reinterpret_cast<const char *>(p + kVespChunkHeaderSize), n);
    std::string xml;
    // Joined by index, not by arrival: with a span of 3, fragments arriving as 1, 3, 2 return here
    // twice at an empty slot and are relayed in the order 1, 2, 3 on the third message.
    for (const auto &f : m_fragments) {
        if (!f) return;
        xml += *f;
    }

    PEER_ILOG(m_remoteAddress, kTitleLines, std::string(kTag) + "Relaying metadata for DJ " + peerText(m_djName));
    metadataItem item;
    item.m_xml = uniString::utf8(xml);
    // The text is passed on unparsed, and this flag is what tells the two XML forms apart
    // afterwards.
    if (newForm)
        item.fromMetadataXmlNew() = true;
    else
        item.fromMetadataXml() = true;
    sourceAndEndpointManager::setSourceMetadata(item, sourceID::dj(uniString::utf8(m_djName)), false);
}
