#include "outputs/vesp2_broadcaster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/net/socket_ops.h"
#include "foundation/utilities.h"
#include "outputs/source_questions.h"
#include "outputs/stream_pacing.h"

std::atomic<int> vesp2Limits::connectTimeoutMs{30000};
std::atomic<int> vesp2Limits::replyTimeoutMs{30000};
std::atomic<int> vesp2Limits::sendStallMs{30000};

namespace {

// Peer texts (NAK reasons, unknown fields) reach the log and the admin API's status.
constexpr size_t kMaxPeerText = 512;
// The longest single socket wait, so that the stop flag is seen in time.
constexpr int kMaxWaitMs = 100;
// A payload size that leaves a title chunk room for data and keeps frames small in
// number; smaller grants end the connection.
constexpr long kMinPayloadGrant = 512;
constexpr size_t kMaxIcyText = 255;

std::string peerText(const std::string &s) { return s.size() > kMaxPeerText ? s.substr(0, kMaxPeerText) : s; }

bool isDottedQuad(const std::string &host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

void pollFor(int s, short events, int64_t ms) {
    pollfd p{s, events, 0};
    ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxWaitMs)));
}

std::string cutIcy(const std::string &s) { return s.size() > kMaxIcyText ? s.substr(0, kMaxIcyText) : s; }

} // namespace

vesp2Broadcaster::vesp2Broadcaster(const uniString::utf8 &serverAddress, int serverPort, int streamId,
                                   const uniString::utf8 &userId, const uniString::utf8 &authText,
                                   const uniString::utf8 &encoderType, int bitrate, bool sendRadioMetadata,
                                   bool sendNewMetadata, encoderOutputBuffer *outputBuffer, bool is21)
    : m_is21(is21), m_logPrefix("[VESP2] " + tos(rand()) + " "), m_serverAddress(serverAddress),
      m_serverPort(serverPort & 0xFFFF), m_streamId(streamId), m_userId(userId), m_authText(authText),
      m_encoderType(encoderType), m_bitrate(bitrate), m_sendRadioMetadata(sendRadioMetadata),
      m_sendNewMetadata(sendNewMetadata), m_outputBuffer(outputBuffer), m_receiveBuffer(new uint8_t[kVespMaxFrame]),
      m_maxPayload(kVespMaxPayload), m_audioTypeByEncoder(vespAudioTypeByEncoder()),
      m_mimeTypeByEncoder(vespMimeTypeByEncoder()) {
    setStatus("Disconnected");
}

vesp2Broadcaster::~vesp2Broadcaster() { closeStreamSocket(); }

void vesp2Broadcaster::pushMetadata(const metadataItem &item) { m_metadataQueue.push(item); }

void vesp2Broadcaster::pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) {
    m_metadataQueue.push(metadataItem(fileName, tags, dueTime));
}

metadataItem vesp2Broadcaster::lastMetadata() {
    stackLock sl(m_lastMetadataLock);
    return m_lastMetadata;
}

metadataDelay_t vesp2Broadcaster::metadataDelay() {
    return {m_sendBuffer.pending(), gConfig.vespmetadatafudgefactor()};
}

metadataDelay_t vesp2Broadcaster::bufferDelay() { return {m_sendBuffer.pending(), 0.0}; }

std::string vesp2Broadcaster::encodeCredential(const std::string &text) const {
    return vespEncodeCredential(m_cipherKey, text);
}

int vesp2Broadcaster::run() {
    ILOG(m_logPrefix + "giving replay gain calculator a head start");
    askSources().waitHeadStart();
    ILOG(m_logPrefix + "running");
    clearStates();
    pushState(&vesp2Broadcaster::stateStart);
    while (!getStopFlag()) {
        if (m_stateStack.empty()) pushState(&vesp2Broadcaster::stateStart);
        const state_t s = m_stateStack.back();
        popState();
        // No exception ends the thread: the endpoint would go silent and its full ring
        // hold back every other output. It costs the connection instead.
        std::string failure;
        try {
            (this->*s)();
        } catch (const std::exception &e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown exception";
        }
        if (failure.empty()) continue;
        try {
            disconnect(peerText(failure));
        } catch (...) {
            clearStates();
            pushState(&vesp2Broadcaster::stateStart);
            selectSleep(0, kMaxWaitMs * 1000);
        }
    }
    closeStreamSocket();
    return 0;
}

void vesp2Broadcaster::closeStreamSocket() {
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
        closeSocket(m_socket);
    }
    m_socket = -1;
}

void vesp2Broadcaster::disconnect(const std::string &reason) {
    setStatus(uniString::utf8("Disconnected - " + reason));
    ELOG(m_logPrefix + reason);
    clearStates();
    pushState(&vesp2Broadcaster::stateStart);
    ELOG(m_logPrefix + "Waiting 60 seconds");
    waitWhileStalled(this, 55, m_outputBuffer);
    waitForPrebuffer(this, 5, m_outputBuffer);
}

void vesp2Broadcaster::waitAndRetry(const std::string &warning, int stalledSeconds) {
    WLOG(m_logPrefix + warning);
    closeStreamSocket();
    clearStates();
    pushState(&vesp2Broadcaster::stateCreateSocket);
    waitWhileStalled(this, stalledSeconds, m_outputBuffer);
    waitForPrebuffer(this, 5, m_outputBuffer);
}

void vesp2Broadcaster::stateStart() {
    closeStreamSocket();
    pushState(&vesp2Broadcaster::stateCreateSocket);
}

void vesp2Broadcaster::stateCreateSocket() {
    ILOG(m_logPrefix + "Creating stream socket");
    closeStreamSocket();
    m_socket = socketOps::createTCPSocket();
    if (m_socket < 0) {
        // Waited out like a failed connect: the next attempt may find descriptors free.
        ELOG(m_logPrefix + "Error creating stream socket: " + socketOps::lastErrorText());
        waitAndRetry("Error connecting to stream host [waiting 60s]", 55);
        return;
    }
    std::string address = m_serverAddress.hideAsString();
    if (!isDottedQuad(address)) {
        ILOG(m_logPrefix + "Resolving stream host");
        std::string resolved;
        if (socketOps::resolve(resolved, address, 0) != 0 || resolved.empty()) {
            waitAndRetry("Error resolving stream host [waiting 30s]", 25);
            return;
        }
        address = resolved;
    }
    m_serverDottedAddress = address;
    pushState(&vesp2Broadcaster::stateConnect);
}

void vesp2Broadcaster::stateConnect() {
    ILOG(m_logPrefix + "Connecting to stream host");
    std::string reason;
    const int r = connectWithDeadline(m_socket, m_serverDottedAddress, m_serverPort, vesp2Limits::connectTimeoutMs,
                                      reason);
    if (r < 0) return; // the stop flag
    if (r != 2) {
        if (gConfig.vespdebug()) DLOG(m_logPrefix + "connect: " + reason);
        // A new socket and a fresh resolution next time: the address may have moved.
        waitAndRetry("Error connecting to stream host [waiting 60s]", 55);
        return;
    }
    setStatus("Negotiating");
    m_maxPayload = kVespMaxPayload;
    m_cipherKey.clear();
    pushState(m_is21 ? &vesp2Broadcaster::stateSendCipher : &vesp2Broadcaster::stateSendAuthentication);
}

void vesp2Broadcaster::beginRequest(state_t replyState) {
    m_receivedBytes = 0;
    pushState(replyState);
    pushState(&vesp2Broadcaster::readPacket);
    pushState(&vesp2Broadcaster::stateFlushSend);
    m_sendBuffer.reset();
    m_lastSendProgress = monotonicMs();
}

void vesp2Broadcaster::sendMessage(const void *data, uint32_t length, uint16_t type) {
    if (length > kVespMaxPayload)
        throw std::runtime_error(std::string("formMessage") + " message payload " + tos(length) + " is too big");
    uint8_t header[kVespHeaderSize];
    vespWriteHeader(header, type, static_cast<uint16_t>(length));
    m_sendBuffer.append(header, kVespHeaderSize);
    if (length) m_sendBuffer.append(data, length);
    const uint8_t terminator = 0;
    m_sendBuffer.append(&terminator, 1);
}

void vesp2Broadcaster::sendMessageWithNul(const std::string &text, uint16_t type) {
    std::string withNul = text;
    withNul.push_back('\0');
    sendMessage(withNul, type);
}

void vesp2Broadcaster::stateSendCipher() {
    beginRequest(&vesp2Broadcaster::stateCipherReply);
    sendMessage(std::string("2.1"), vespType::CIPHER);
}

bool vesp2Broadcaster::checkReply(vespReply &out, uint16_t expected, const char *step) {
    out = vespParseReply(m_receiveBuffer.get(), m_receivedBytes);
    if (out.type == expected) return true;
    disconnect("Unexpected message type (" + tos(out.type) + ") in " + step + " response.");
    return false;
}

void vesp2Broadcaster::stateCipherReply() {
    vespReply r;
    if (!checkReply(r, vespType::CIPHER, "cipher")) return;
    const auto &f = r.fields;
    if (f.size() < 2) return disconnect("Badly formed cipher response. Needs 2 fields, only " + tos(f.size()) +
                                        " received");
    if (f[0] == "NAK") return disconnect("Cipher response failed because " + peerText(f[1]));
    if (f[0] != "ACK") return disconnect("Unknown cipher response [" + peerText(f[0]) + "]");
    if (f[1].size() > 256) return disconnect("Cipher key is too long");
    m_cipherKey.assign(f[1].begin(), f[1].end());
    pushState(&vesp2Broadcaster::stateSendAuthentication);
}

void vesp2Broadcaster::stateSendAuthentication() {
    beginRequest(&vesp2Broadcaster::stateAuthenticationReply);
    std::string payload;
    if (m_is21) {
        ILOG(m_logPrefix + "Sending Vesper 2.1 authentication");
        payload = "2.1:" + tos(m_streamId) + ":" + encodeCredential(m_userId.hideAsString()) + ":" +
                  encodeCredential(m_authText.hideAsString());
    } else {
        ILOG(m_logPrefix + "Sending Vesper2 authentication");
        payload = "2:" + tos(m_streamId) + ":" + m_userId.hideAsString() + ":" + m_authText.hideAsString();
    }
    sendMessage(payload, vespType::AUTHENTICATIONREQUEST);
}

void vesp2Broadcaster::stateAuthenticationReply() {
    vespReply r;
    if (!checkReply(r, vespType::AUTHENTICATIONREQUEST, "authentication")) return;
    const auto &f = r.fields;
    if (f.size() < 3)
        return disconnect("Badly formed authentication response. Needs 3 fields, only " + tos(f.size()) +
                          " received");
    if (f[0] == "NAK") return disconnect("Authentication failed because " + peerText(f[1]));
    if (f[0] != "ACK") return disconnect("Unknown authentication response [" + peerText(f[0]) + "]");
    pushState(m_is21 ? &vesp2Broadcaster::stateSendMimeType : &vesp2Broadcaster::stateSendBroadcastSetup);
}

void vesp2Broadcaster::stateSendMimeType() {
    beginRequest(&vesp2Broadcaster::stateMimeTypeReply);
    ILOG(m_logPrefix + "Mime type");
    std::string mime;
    const auto i = m_mimeTypeByEncoder.find(m_encoderType);
    if (i == m_mimeTypeByEncoder.end())
        ELOG(m_logPrefix + "No mime type for encoder " + peerText(m_encoderType.hideAsString()));
    else
        mime = i->second;
    sendMessageWithNul(mime, vespType::MSGMIMETYPE);
}

void vesp2Broadcaster::stateMimeTypeReply() {
    vespReply r;
    if (!checkReply(r, vespType::MSGMIMETYPE, "mime type")) return;
    const auto &f = r.fields;
    if (f[0] == "NAK") return disconnect("Mime type failed because " + peerText(f.size() > 1 ? f[1] : ""));
    if (f[0] != "ACK") return disconnect("Unknown mime type response [" + peerText(f[0]) + "]");
    pushState(&vesp2Broadcaster::stateSendBroadcastSetup);
}

void vesp2Broadcaster::stateSendBroadcastSetup() {
    beginRequest(&vesp2Broadcaster::stateBroadcastSetupReply);
    ILOG(m_logPrefix + "Broadcast setup");
    sendMessageWithNul(tos(m_bitrate) + ":" + tos(m_bitrate), vespType::BROADCASTSETUP);
}

void vesp2Broadcaster::stateBroadcastSetupReply() {
    vespReply r;
    if (!checkReply(r, vespType::BROADCASTSETUP, "broadcast setup")) return;
    const auto &f = r.fields;
    if (f[0] == "NAK") return disconnect("Broadcast setup failed because " + peerText(f.size() > 1 ? f[1] : ""));
    if (f[0] != "ACK") return disconnect("Unknown broadcast setup response [" + peerText(f[0]) + "]");
    pushState(&vesp2Broadcaster::stateSendBufferSize);
}

void vesp2Broadcaster::stateSendBufferSize() {
    beginRequest(&vesp2Broadcaster::stateBufferSizeReply);
    ILOG(m_logPrefix + "Negotiating buffer sizes");
    sendMessageWithNul(tos(m_bitrate / 400) + ":0", vespType::NEGOTIATEBUFFERSIZE);
}

void vesp2Broadcaster::stateBufferSizeReply() {
    vespReply r;
    if (!checkReply(r, vespType::NEGOTIATEBUFFERSIZE, "negotiate buffer size")) return;
    const auto &f = r.fields;
    if (f.size() < 2)
        return disconnect("Badly formed negotiate buffer size response. Needs 2 fields, only 1 received");
    if (f[0] == "NAK") return disconnect("Buffer negotiation failed because " + peerText(f[1]));
    if (f[0] != "ACK") return disconnect("Unknown buffer negotiation response [" + peerText(f[0]) + "]");
    ILOG(m_logPrefix + "Negotiated buffer size is " + peerText(f[1]) + "KB");
    pushState(&vesp2Broadcaster::stateSendMaxPayload);
}

void vesp2Broadcaster::stateSendMaxPayload() {
    beginRequest(&vesp2Broadcaster::stateMaxPayloadReply);
    ILOG(m_logPrefix + "Negotiating payload sizes");
    m_maxPayload = kVespMaxPayload;
    sendMessageWithNul(tos(kVespMaxPayload) + ":0", vespType::MAX_PAYLOAD_SIZE);
}

void vesp2Broadcaster::stateMaxPayloadReply() {
    vespReply r;
    if (!checkReply(r, vespType::MAX_PAYLOAD_SIZE, "payload negotiation")) return;
    const auto &f = r.fields;
    if (f.size() < 2) return disconnect("Badly formed payload negotiation response. Needs 2 fields, only 1 received");
    if (f[0] == "NAK") return disconnect("Payload negotiation failed because " + peerText(f[1]));
    if (f[0] != "ACK") return disconnect("Unknown payload negotiation response [" + peerText(f[0]) + "]");
    // Plain decimal only; the bounds keep the frames within our buffers and leave a
    // title chunk room for its data.
    const std::string &grant = f[1];
    const bool digits = !grant.empty() && grant.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) return disconnect("Negotiated payload size too small");
    const std::string significant = grant.substr(std::min(grant.find_first_not_of('0'), grant.size()));
    if (significant.size() > 5 || std::atol(significant.c_str()) > static_cast<long>(kVespMaxPayload))
        return disconnect("Negotiated payload size larger than internal maximum");
    const long size = std::atol(significant.c_str());
    if (size < kMinPayloadGrant) return disconnect("Negotiated payload size too small");
    m_maxPayload = static_cast<int>(size);
    ILOG(m_logPrefix + "Negotiated payload size is " + tos(m_maxPayload));
    pushState(&vesp2Broadcaster::stateSendIcyName);
}

void vesp2Broadcaster::sendIcyText(const std::string &text, uint16_t type, const char *name, state_t reply) {
    beginRequest(reply);
    const std::string cut = cutIcy(text);
    ILOG(m_logPrefix + "Configuring " + name + " [" + cut + "]");
    sendMessage(cut, type);
}

void vesp2Broadcaster::icyReply(uint16_t expected, const char *name) {
    vespReply r;
    if (!checkReply(r, expected, name)) return;
    const auto &f = r.fields;
    if (f[0] == "NAK") {
        WLOG(m_logPrefix + name + " failed because " + peerText(f.size() > 1 ? f[1] : ""));
    } else if (f[0] != "ACK") {
        return disconnect(std::string("Unknown ") + name + " response [" + peerText(f[0]) + "]");
    }
    switch (expected) {
    case vespType::ICYNAME: pushState(&vesp2Broadcaster::stateSendIcyGenre); break;
    case vespType::ICYGENRE: pushState(&vesp2Broadcaster::stateSendIcyUrl); break;
    case vespType::ICYURL: pushState(&vesp2Broadcaster::stateSendIcyPub); break;
    default: pushState(&vesp2Broadcaster::stateSendFlushMetadata); break;
    }
}

void vesp2Broadcaster::stateSendIcyName() {
    sendIcyText(gConfig.streamtitle(), vespType::ICYNAME, "ICY-NAME", &vesp2Broadcaster::stateIcyNameReply);
}
void vesp2Broadcaster::stateIcyNameReply() { icyReply(vespType::ICYNAME, "ICY-NAME"); }
void vesp2Broadcaster::stateSendIcyGenre() {
    sendIcyText(gConfig.genre(), vespType::ICYGENRE, "ICY-GENRE", &vesp2Broadcaster::stateIcyGenreReply);
}
void vesp2Broadcaster::stateIcyGenreReply() { icyReply(vespType::ICYGENRE, "ICY-GENRE"); }
void vesp2Broadcaster::stateSendIcyUrl() {
    sendIcyText(gConfig.streamurl(), vespType::ICYURL, "ICY-URL", &vesp2Broadcaster::stateIcyUrlReply);
}
void vesp2Broadcaster::stateIcyUrlReply() { icyReply(vespType::ICYURL, "ICY-URL"); }

void vesp2Broadcaster::stateSendIcyPub() {
    beginRequest(&vesp2Broadcaster::stateIcyPubReply);
    const std::string pub = tos(gConfig._public());
    ILOG(m_logPrefix + "Configuring ICY-PUB [" + pub + "]");
    sendMessageWithNul(pub, vespType::ICYPUB);
}
void vesp2Broadcaster::stateIcyPubReply() { icyReply(vespType::ICYPUB, "ICY-PUB"); }

void vesp2Broadcaster::stateSendFlushMetadata() {
    beginRequest(&vesp2Broadcaster::stateFlushMetadataReply);
    ILOG(m_logPrefix + "Flush metadata");
    setStatus("Flush metadata");
    sendMessage(nullptr, 0, vespType::FLUSHCACHEDMETADATA);
}

void vesp2Broadcaster::stateFlushMetadataReply() {
    vespReply r;
    if (!checkReply(r, vespType::FLUSHCACHEDMETADATA, "metadata")) return;
    const auto &f = r.fields;
    if (f.size() < 2) return disconnect("Badly formed metadata response. Needs 2 fields, only 1 received");
    if (f[0] == "NAK") return disconnect("Metadata failed because " + peerText(f[1]));
    if (f[0] != "ACK") return disconnect("Unknown metadata response [" + peerText(f[0]) + "]");
    pushState(&vesp2Broadcaster::stateSendStandby);
}

void vesp2Broadcaster::stateSendStandby() {
    beginRequest(&vesp2Broadcaster::stateStandbyReply);
    ILOG(m_logPrefix + "Standby");
    setStatus("Standby");
    sendMessage(nullptr, 0, vespType::STANDBY);
}

void vesp2Broadcaster::stateStandbyReply() {
    vespReply r;
    if (!checkReply(r, vespType::STANDBY, "standby")) return;
    const auto &f = r.fields;
    if (f.size() < 2) return disconnect("Badly formed standby response. Needs 2 fields, only 1 received");
    if (f[0] == "NAK") return disconnect("Standby failed because " + peerText(f[1]));
    if (f[0] != "ACK") return disconnect("Unknown standby response [" + peerText(f[0]) + "]");
    const auto i = m_audioTypeByEncoder.find(uniString::utf8(toLower(m_encoderType.hideAsString())));
    if (i == m_audioTypeByEncoder.end())
        return disconnect("Could not find vesper type code for encoder type " +
                          peerText(m_encoderType.hideAsString()));
    m_audioType = i->second;
    pushState(&vesp2Broadcaster::stateStreaming);
    ILOG(m_logPrefix + "Streaming");
    setStatus("OK");
}

void vesp2Broadcaster::stateStreaming() {
    // For now the connection is only held: the encoder's output is let go so that this
    // endpoint never holds back the others, and a server that closes or fails is
    // noticed at once.
    pushState(&vesp2Broadcaster::stateStreaming);
    if (m_outputBuffer) m_outputBuffer->clear();
    pollFor(m_socket, POLLIN, kMaxWaitMs);
    uint8_t scratch[4096];
    const ssize_t r = ::recv(m_socket, scratch, sizeof scratch, MSG_DONTWAIT);
    if (r == 0) return disconnect("Server went away");
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return disconnect("Socket read error");
}

void vesp2Broadcaster::readPacket() {
    pushState(&vesp2Broadcaster::readPacket);
    const uint32_t wanted = vespStrictBytesWanted(m_receiveBuffer.get(), m_receivedBytes);
    if (wanted == 0) {
        popState();
        return;
    }
    const ssize_t r = ::recv(m_socket, m_receiveBuffer.get() + m_receivedBytes, wanted, MSG_DONTWAIT);
    if (r == 0) return disconnect("Server went away");
    if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return disconnect("Socket read error");
        const int64_t left = m_replyDeadline - monotonicMs();
        if (left <= 0) return disconnect("Timed out waiting for server reply");
        pollFor(m_socket, POLLIN, left);
        return;
    }
    m_receivedBytes += static_cast<uint32_t>(r);
}

void vesp2Broadcaster::stateFlushSend() {
    const int64_t now = monotonicMs();
    if (m_sendBuffer.pending() == 0) {
        m_replyDeadline = now + vesp2Limits::replyTimeoutMs;
        return;
    }
    const int r = m_sendBuffer.sendSome(m_socket);
    if (r < 0) return disconnect("Socket write error.");
    if (r > 0) {
        addBytesSent(static_cast<uint64_t>(r));
        m_totalSent += static_cast<uint64_t>(r);
        m_lastSendProgress = now;
    }
    if (m_sendBuffer.pending() == 0) {
        m_replyDeadline = monotonicMs() + vesp2Limits::replyTimeoutMs;
        return;
    }
    const int64_t left = m_lastSendProgress + vesp2Limits::sendStallMs - now;
    if (r == 0 && left <= 0) return disconnect("Socket write timed out.");
    pushState(&vesp2Broadcaster::stateFlushSend);
    if (r == 0) pollFor(m_socket, POLLOUT, left);
}
