/*
 * Sends one encoder's audio, titles and special files to a Vesper 2.0 or 2.1 server over a single
 * TCP connection. It runs as a stack of states: run() pops the top one and calls it, and a state
 * pushes whatever must follow, itself included when it is not finished. The handshake goes step by
 * step, each request being flushed, answered and checked before the next, until the streaming
 * state takes over and paces audio by credit. Titles and files reach it through queues whose
 * producers wake the streaming pass. A protocol or socket failure goes through disconnect(), which
 * rewinds the stack to the start and waits before the next attempt.
 */
#include "outputs/vesp2_broadcaster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/net/socket_ops.h"
#include "foundation/url.h"
#include "foundation/utilities.h"
#include "metadata/metadata_xml.h"
#include "outputs/source_questions.h"
#include "outputs/stream_pacing.h"

// A changed sendStallMs counts from the next pass on, even in a stall already running; the other
// two are read once, when a connect begins or when a request has been flushed.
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

// Only the full four part decimal form passes; anything else, a short form such as 10.1 included,
// goes to the resolver as a name.
bool isDottedQuad(const std::string &host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// The result of the poll is not needed: the callers try the socket again and check their own
// deadline on the next pass. A negative wait becomes 0.
void pollFor(int s, short events, int64_t ms) {
    pollfd p{s, events, 0};
    ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxWaitMs)));
}

std::string cutIcy(const std::string &s) { return s.size() > kMaxIcyText ? s.substr(0, kMaxIcyText) : s; }

// Titles that are later than this are no longer worth showing.
constexpr time_t kStaleTitleSeconds = 300;
// Documents in log lines.
constexpr size_t kMaxLoggedDocument = 512;
// A socket that takes nothing is looked at again after this long, and so is a file
// transfer waiting for its turn.
constexpr int kIdleStepMs = 10;
// otherWorkDueMs when nothing else waits: the streaming pass sleeps until the credit
// or the audio comes.
constexpr int64_t kNoWorkDue = INT32_MAX;
// While its encoder gives no audio, a streaming pass still looks this often whether the
// server has closed the connection.
constexpr int64_t kNoAudioCheckMs = 1000;

std::string cutDocument(const std::string &s) {
    return s.size() > kMaxLoggedDocument ? s.substr(0, kMaxLoggedDocument) : s;
}

} // namespace

// An unknown type throws. In specialFileCheck that happens before anything is sent, and costs only
// the queued entry.
std::string vespSpecialFileTypeName(int fileType) {
    switch (fileType) {
    case 0: return "backup";
    case 1: return "intro";
    default: throw std::runtime_error("Unknown special file type " + tos(fileType));
    }
}

// Works in whole seconds: a title due at 1000 waits at 999, goes out from 1000 to 1300 and is
// dropped from 1301 on.
vespTitleTiming vespTitleTimingAt(time_t due, time_t now) {
    if (due < now && now - due > kStaleTitleSeconds) return vespTitleTiming::drop;
    if (due > now) return vespTitleTiming::wait;
    return vespTitleTiming::send;
}

// Builds both forms of a title, whichever of them the endpoint will send. An item that already is
// a document in one form is passed on unchanged and converted to the other; a title, tags or a
// file name are turned into both.
vespTitleDocuments vespBuildTitleDocuments(const metadataItem &item) {
    vespTitleDocuments d;
    if (item.fromMetadataXml()) {
        d.songForm = item.m_xml.hideAsString();
        // Only the conversion is guarded: when it fails its form stays empty, and the form that
        // came with the item is kept.
        try {
            d.frameIdForm = songXmlToMetadataXml(item.m_xml).hideAsString();
        } catch (const std::exception &e) {
            ELOG(std::string("[VESP2] ") + "Could not parse 3902 metadata " + cutDocument(e.what()));
        } catch (...) {
            ELOG(std::string("[VESP2] ") + "Could not parse 3902 metadata due to unknown exception");
        }
    } else if (item.fromMetadataXmlNew()) {
        d.frameIdForm = item.m_xml.hideAsString();
        try {
            d.songForm = metadataXmlToSongXml(item.m_xml).hideAsString();
        } catch (const std::exception &e) {
            ELOG(std::string("[VESP2] ") + "Could not parse 3901 metadata " + cutDocument(e.what()));
        } catch (...) {
            ELOG(std::string("[VESP2] ") + "Could not parse 3901 metadata due to unknown exception");
        }
    } else if (item.plainTitle()) {
        // A plain title arrives URL encoded in the file name field. It is formatted with a fixed
        // pattern instead of the configured one, which is meant for file names.
        const uniString::utf8 title = urlDecodeLenient(item.m_fileName.hideAsString());
        d.frameIdForm = filenameToMetadataXml(title, "%N", "").hideAsString();
        d.songForm = filenameToSongXml(title, "%N").hideAsString();
    } else if (!item.m_tags.titleMissing() && gConfig.usemetadata()) {
        d.frameIdForm = metadataToXml(item.m_tags, item.m_extension).hideAsString();
        d.songForm = metadataToSongXml(item.m_tags).hideAsString();
    } else {
        const uniString::utf8 pattern(gConfig.metadatapattern());
        d.frameIdForm = filenameToMetadataXml(item.m_fileName, pattern, item.m_extension).hideAsString();
        d.songForm = filenameToSongXml(item.m_fileName, pattern).hideAsString();
    }
    return d;
}

// The output buffer is borrowed, not owned, and may be null; the methods check for that. The
// random number in the log prefix tells the lines of several broadcasters apart. The encoder name
// is put in lower case for streamFrameKindOf, which compares exactly.
vesp2Broadcaster::vesp2Broadcaster(const uniString::utf8 &serverAddress, int serverPort, int streamId,
                                   const uniString::utf8 &userId, const uniString::utf8 &authText,
                                   const uniString::utf8 &encoderType, int bitrate, bool sendRadioMetadata,
                                   bool sendNewMetadata, encoderOutputBuffer *outputBuffer, bool is21)
    : m_is21(is21), m_logPrefix("[VESP2] " + tos(rand()) + " "), m_serverAddress(serverAddress),
      m_serverPort(serverPort & 0xFFFF), m_streamId(streamId), m_userId(userId), m_authText(authText),
      m_encoderType(encoderType), m_bitrate(bitrate), m_sendRadioMetadata(sendRadioMetadata),
      m_sendNewMetadata(sendNewMetadata), m_outputBuffer(outputBuffer), m_receiveBuffer(new uint8_t[kVespMaxFrame]),
      m_maxPayload(kVespMaxPayload), m_audioTypeByEncoder(vespAudioTypeByEncoder()),
      m_mimeTypeByEncoder(vespMimeTypeByEncoder()), m_frameKind(streamFrameKindOf(toLower(encoderType.hideAsString()))),
      m_stall(this, outputBuffer), m_aligner(m_frameKind) {
    setStatus("Disconnected");
    resetCredit();
}

// Queued and already sent files both still belong to the broadcaster, so both lists are released,
// which closes the handles and deletes the files from disk.
vesp2Broadcaster::~vesp2Broadcaster() {
    closeStreamSocket();
    stackLock sl(m_specialFileLock);
    for (specialFileEntry &e : m_specialFileQueue) releaseSpecialFile(e);
    m_specialFileQueue.clear();
    for (auto &sent : m_sentSpecialFiles) releaseSpecialFile(sent.second);
    m_sentSpecialFiles.clear();
}

// Once queued, the handle and the named file belong to the broadcaster, which closes the one and
// deletes the other. When this throws or returns early, nothing has been taken over.
void vesp2Broadcaster::relaySpecialFile(FILE *file, const uniString::utf8 &fileName, int fileType) {
    if (!m_is21) throw std::runtime_error("Vesper 2.0 does not support special file relays");
    if (!file || fileName.empty()) {
        WLOG(m_logPrefix + "relaySpecialFile() got null file handle or empty name");
        return;
    }
    {
        stackLock sl(m_specialFileLock);
        m_specialFileQueue.push_back({file, fileName, fileType});
    }
    wakeStreaming();
}

void vesp2Broadcaster::clearSpecialFile(int fileType) {
    if (!m_is21) throw std::runtime_error("Vesper 2.0 does not support special file relays");
    {
        stackLock sl(m_specialFileLock);
        // A null handle marks a request to clear. It goes through the same queue as the files, so
        // a clear and a file of the same type reach the server in the order they were asked for.
        m_specialFileQueue.push_back({nullptr, uniString::utf8(), fileType});
    }
    wakeStreaming();
}

void vesp2Broadcaster::pushMetadata(const metadataItem &item) {
    // Queued before the wake-up, so that the pass it wakes finds the item.
    m_metadataQueue.push(item);
    wakeStreaming();
}

void vesp2Broadcaster::pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) {
    m_metadataQueue.push(metadataItem(fileName, tags, dueTime));
    wakeStreaming();
}

// Ends a wait for audio on the ring. A pass that sleeps for credit is not woken by this and finds
// the new work when that sleep ends.
void vesp2Broadcaster::wakeStreaming() {
    if (m_outputBuffer) m_outputBuffer->wakeReader();
}

metadataItem vesp2Broadcaster::lastMetadata() {
    stackLock sl(m_lastMetadataLock);
    return m_lastMetadata;
}

// The bytes not yet taken by the socket, with the configured correction beside them; bufferDelay
// gives the same bytes without it.
metadataDelay_t vesp2Broadcaster::metadataDelay() {
    return {m_sendBuffer.pending(), gConfig.vespmetadatafudgefactor()};
}

metadataDelay_t vesp2Broadcaster::bufferDelay() { return {m_sendBuffer.pending(), 0.0}; }

// Uses the key from the cipher reply, so the result is of use only after that reply has been
// handled on the current connection.
std::string vesp2Broadcaster::encodeCredential(const std::string &text) const {
    return vespEncodeCredential(m_cipherKey, text);
}

int vesp2Broadcaster::run() {
    // Not sending until a connection streams: the encoder must not wait for it.
    m_stall.notStreaming();
    ILOG(m_logPrefix + "giving replay gain calculator a head start");
    askSources().waitHeadStart();
    ILOG(m_logPrefix + "running");
    clearStates();
    pushState(&vesp2Broadcaster::stateStart);
    while (!getStopFlag()) {
        // A state that returns without pushing anything can leave the stack empty; the connection
        // then starts from the beginning.
        if (m_stateStack.empty()) pushState(&vesp2Broadcaster::stateStart);
        // Popped before the call, so a state runs once unless it pushes itself again, and what it
        // pushes lies on top of the states already waiting.
        const state_t s = m_stateStack.back();
        popState();
        // No exception ends the thread: the endpoint would go silent and its full ring
        // hold back every other output. It costs the connection instead.
        std::string failure;
        try {
            (this->*s)();
            // Looked at after every state, since what now lies on top of the stack tells whether
            // audio is moving or something else holds it up.
            updateStall();
        } catch (const std::exception &e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown exception";
        }
        if (failure.empty()) continue;
        // disconnect() may throw as well. Then only the bare restart is set up, with a short pause
        // so that a lasting failure does not spin the loop.
        try {
            disconnect(peerText(failure));
        } catch (...) {
            clearStates();
            pushState(&vesp2Broadcaster::stateStart);
            selectSleep(0, kMaxWaitMs * 1000);
        }
    }
    closeStreamSocket();
    notStreaming();
    // The encoder's ring may go once the thread has ended: the stall manager lets go of it.
    m_stall.release();
    return 0;
}

// Takes back all that was reported while streaming. m_kernelQueued is zeroed together with the
// ring's figure, because noteHeldBeyond tells the ring only about changes and the two must agree.
void vesp2Broadcaster::notStreaming() {
    m_streamingConnection = false;
    setStreaming(false);
    m_stall.notStreaming();
    m_kernelQueued = 0;
    if (m_outputBuffer) m_outputBuffer->setHeldBeyond(0);
    setHeldBeyondRing(0);
}

// Judged only while a connection streams; during the handshake and the waits the stall manager is
// just told that nothing streams. When it reports the end of a stall, the credit clock is moved
// forward with the ring's present fill as the cap.
void vesp2Broadcaster::updateStall() {
    if (!m_streamingConnection) {
        m_stall.notStreaming();
        return;
    }
    // Held: a flush, a reply or its reader runs instead of the streaming pass, the
    // socket has not taken all of a frame, or the kernel holds much of the lead.
    const bool held = m_stateStack.empty() || m_stateStack.back() != &vesp2Broadcaster::stateStreaming ||
                      m_sendBuffer.pending() > 0 ||
                      (m_outputBuffer && stallState::kernelHolds(m_kernelQueued, m_outputBuffer->fillLimit()));
    // Back from a stall: the time away is not owed beyond what the ring holds.
    if (m_stall.streaming(held, msClock()) && m_outputBuffer)
        m_creditStart = pacingStartAfterStall(msClock(), m_creditStart, m_creditedBytes, m_outputBuffer->bitrate(),
                                              m_bitrate, m_outputBuffer->lockedFill());
}

// Passes on how much sent audio still sits in the kernel. The ring hears of it only when the
// figure changes; without a socket it is 0.
void vesp2Broadcaster::noteHeldBeyond() {
    const uint32_t queued = m_socket >= 0 ? sendQueueBytes(m_socket) : 0;
    if (queued != m_kernelQueued) {
        m_kernelQueued = queued;
        if (m_outputBuffer) m_outputBuffer->setHeldBeyond(queued);
    }
    setHeldBeyondRing(queued);
}

// May be called at any time and more than once: the descriptor becomes -1, and a second call does
// nothing.
void vesp2Broadcaster::closeStreamSocket() {
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
        closeSocket(m_socket);
    }
    m_socket = -1;
}

// Replaces the whole stack with the start state, so a caller must return right after it and push
// nothing more. It blocks for the length of the wait and takes m_specialFileLock itself. The
// socket stays open meanwhile; stateStart closes it.
void vesp2Broadcaster::disconnect(const std::string &reason) {
    // Comes first, so that the encoder is not held back by this endpoint during the wait below.
    notStreaming();
    setStatus(uniString::utf8("Disconnected - " + reason));
    ELOG(m_logPrefix + reason);
    clearStates();
    pushState(&vesp2Broadcaster::stateStart);
    {
        stackLock sl(m_specialFileLock);
        requeueSpecialFiles();
    }
    ELOG(m_logPrefix + "Waiting 60 seconds");
    // 55 and 5 seconds make up the 60 in the log line; the second part is spent on the prebuffer.
    waitWhileStalled(this, 55, m_outputBuffer);
    waitForPrebuffer(this, 5, m_outputBuffer);
}

// For failures before the handshake: it goes back to creating the socket and, unlike disconnect(),
// leaves the status and the special files alone. The wait is stalledSeconds plus 5, so 55 makes
// the 60 seconds named in the warning and 25 makes 30.
void vesp2Broadcaster::waitAndRetry(const std::string &warning, int stalledSeconds) {
    WLOG(m_logPrefix + warning);
    closeStreamSocket();
    notStreaming();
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
    // Bounded before the connect, so that the limit holds from the first byte sent.
    if (m_outputBuffer) boundSendQueue(m_socket, m_outputBuffer->fillLimit());
    std::string address = m_serverAddress.hideAsString();
    if (!isDottedQuad(address)) {
        ILOG(m_logPrefix + "Resolving stream host");
        std::string resolved;
        // An empty answer counts as a failure even when the resolver reports success, since there
        // would be nothing to connect to.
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
    // Nothing is pushed, which does no harm: the loop in run() sees the same flag and ends.
    if (r < 0) return; // the stop flag
    if (r != 2) {
        if (gConfig.vespdebug()) DLOG(m_logPrefix + "connect: " + reason);
        // A new socket and a fresh resolution next time: the address may have moved.
        waitAndRetry("Error connecting to stream host [waiting 60s]", 55);
        return;
    }
    setStatus("Negotiating");
    // Payload size and key were agreed with the previous connection. They go back to their
    // defaults so that nothing of the old session enters the new one.
    m_maxPayload = kVespMaxPayload;
    m_cipherKey.clear();
    pushState(m_is21 ? &vesp2Broadcaster::stateSendCipher : &vesp2Broadcaster::stateSendAuthentication);
}

// The states are pushed in reverse: the flush runs first, then the reader, then replyState with
// the complete packet. It must be called before sendMessage, because resetting the send buffer
// would throw away a message already in it.
void vesp2Broadcaster::beginRequest(state_t replyState) {
    m_receivedBytes = 0;
    pushState(replyState);
    pushState(&vesp2Broadcaster::readPacket);
    pushState(&vesp2Broadcaster::stateFlushSend);
    m_sendBuffer.reset();
    m_lastSendProgress = monotonicMs();
}

// Appends one frame to the send buffer: header, payload and a closing zero byte that the length
// does not count, so a 3 byte payload takes the header size plus 4. Nothing leaves until a flush
// or streaming pass sends it.
void vesp2Broadcaster::sendMessage(const void *data, uint32_t length, uint16_t type) {
    // Checked before the length is narrowed to 16 bits for the header. The exception costs the
    // connection, or only the file when it comes from specialFileCheck.
    if (length > kVespMaxPayload)
        throw std::runtime_error(std::string("formMessage") + " message payload " + tos(length) + " is too big");
    uint8_t header[kVespHeaderSize];
    vespWriteHeader(header, type, static_cast<uint16_t>(length));
    m_sendBuffer.append(header, kVespHeaderSize);
    if (length) m_sendBuffer.append(data, length);
    const uint8_t terminator = 0;
    m_sendBuffer.append(&terminator, 1);
}

// Here the zero byte belongs to the payload and is counted, in addition to the frame's own
// terminator: the text "1" is sent with length 2.
void vesp2Broadcaster::sendMessageWithNul(const std::string &text, uint16_t type) {
    std::string withNul = text;
    withNul.push_back('\0');
    sendMessage(withNul, type);
}

void vesp2Broadcaster::stateSendCipher() {
    beginRequest(&vesp2Broadcaster::stateCipherReply);
    sendMessage(std::string("2.1"), vespType::CIPHER);
}

// On a wrong type the disconnect has already been made when this returns false, so the caller has
// only to return.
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
    // The field count is tested first, because both the refusal text and the key are read from the
    // second field.
    if (f.size() < 2) return disconnect("Badly formed cipher response. Needs 2 fields, only " + tos(f.size()) +
                                        " received");
    if (f[0] == "NAK") return disconnect("Cipher response failed because " + peerText(f[1]));
    if (f[0] != "ACK") return disconnect("Unknown cipher response [" + peerText(f[0]) + "]");
    if (f[1].size() > 256) return disconnect("Cipher key is too long");
    // Kept as raw bytes for encodeCredential; the authentication request that follows is the first
    // to need it.
    m_cipherKey.assign(f[1].begin(), f[1].end());
    pushState(&vesp2Broadcaster::stateSendAuthentication);
}

void vesp2Broadcaster::stateSendAuthentication() {
    beginRequest(&vesp2Broadcaster::stateAuthenticationReply);
    std::string payload;
    if (m_is21) {
        ILOG(m_logPrefix + "Sending Vesper 2.1 authentication");
        // User id and password are encoded one by one and joined afterwards, so the colons between
        // the fields stay readable to the server.
        payload = "2.1:" + tos(m_streamId) + ":" + encodeCredential(m_userId.hideAsString()) + ":" +
                  encodeCredential(m_authText.hideAsString());
    } else {
        ILOG(m_logPrefix + "Sending Vesper2 authentication");
        payload = "2:" + tos(m_streamId) + ":" + m_userId.hideAsString() + ":" + m_authText.hideAsString();
    }
    sendMessage(payload, vespType::AUTHENTICATIONREQUEST);
}

// Three fields are required although only the first two are read. A 2.0 connection goes straight
// to the broadcast setup, since the mime type step belongs to 2.1.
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
    // An encoder without an entry does not end the connection here: an empty mime type is sent,
    // and the server's answer decides.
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
    // The reason is optional in this reply, so a refusal without a second field is reported with
    // an empty text.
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
    // A bit rate of 128000 asks for 320, which in kilobytes is about 20 seconds of audio at 16000
    // bytes per second.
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
    // The size granted is only logged; none of the buffers here is sized by it.
    ILOG(m_logPrefix + "Negotiated buffer size is " + peerText(f[1]) + "KB");
    pushState(&vesp2Broadcaster::stateSendMaxPayload);
}

void vesp2Broadcaster::stateSendMaxPayload() {
    beginRequest(&vesp2Broadcaster::stateMaxPayloadReply);
    ILOG(m_logPrefix + "Negotiating payload sizes");
    m_maxPayload = kVespMaxPayload;
    sendMessageWithNul(tos(kVespMaxPayload) + ":0", vespType::MAX_PAYLOAD_SIZE);
}

// The only negotiated value that changes how this side works: the granted size bounds audio
// frames, file chunks and title chunks for the rest of the connection.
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
    // Leading zeros are cut so that the digit count tells the magnitude: "0000512" becomes "512".
    // For a text of zeros alone nothing is found, the minimum picks the end of the string, and the
    // empty rest counts as 0, which is too small.
    const std::string significant = grant.substr(std::min(grant.find_first_not_of('0'), grant.size()));
    // The digit count is tested first, so atol never sees a number that could overflow it.
    if (significant.size() > 5 || std::atol(significant.c_str()) > static_cast<long>(kVespMaxPayload))
        return disconnect("Negotiated payload size larger than internal maximum");
    const long size = std::atol(significant.c_str());
    if (size < kMinPayloadGrant) return disconnect("Negotiated payload size too small");
    m_maxPayload = static_cast<int>(size);
    ILOG(m_logPrefix + "Negotiated payload size is " + tos(m_maxPayload));
    pushState(&vesp2Broadcaster::stateSendIcyName);
}

// The text goes out without a counted zero byte, unlike the ICY-PUB value. What is logged is the
// cut text, the same that is sent.
void vesp2Broadcaster::sendIcyText(const std::string &text, uint16_t type, const char *name, state_t reply) {
    beginRequest(reply);
    const std::string cut = cutIcy(text);
    ILOG(m_logPrefix + "Configuring " + name + " [" + cut + "]");
    sendMessage(cut, type);
}

// These texts only describe the station, so a refusal is logged and the handshake goes on. An
// answer that is neither ACK nor NAK still ends the connection.
void vesp2Broadcaster::icyReply(uint16_t expected, const char *name) {
    vespReply r;
    if (!checkReply(r, expected, name)) return;
    const auto &f = r.fields;
    if (f[0] == "NAK") {
        WLOG(m_logPrefix + name + " failed because " + peerText(f.size() > 1 ? f[1] : ""));
    } else if (f[0] != "ACK") {
        return disconnect(std::string("Unknown ") + name + " response [" + peerText(f[0]) + "]");
    }
    // The type just answered picks the next request: name, genre, url, pub, and then the metadata
    // flush.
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
    // An empty payload: the frame is just the header and the terminator.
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

// The last handshake step, and the place where all that streaming relies on is set up: the audio
// type, the ring's fill, the frame alignment and the credit clock.
void vesp2Broadcaster::stateStandbyReply() {
    vespReply r;
    if (!checkReply(r, vespType::STANDBY, "standby")) return;
    const auto &f = r.fields;
    if (f.size() < 2) return disconnect("Badly formed standby response. Needs 2 fields, only 1 received");
    if (f[0] == "NAK") return disconnect("Standby failed because " + peerText(f[1]));
    if (f[0] != "ACK") return disconnect("Unknown standby response [" + peerText(f[0]) + "]");
    // Resolved only now, but before any audio is framed, since each audio frame carries this type
    // in its header.
    const auto i = m_audioTypeByEncoder.find(uniString::utf8(toLower(m_encoderType.hideAsString())));
    if (i == m_audioTypeByEncoder.end())
        return disconnect("Could not find vesper type code for encoder type " +
                          peerText(m_encoderType.hideAsString()));
    m_audioType = i->second;
    pushState(&vesp2Broadcaster::stateStreaming);
    if (m_outputBuffer) {
        // Audio gathered during the handshake and the waits before it may exceed the lead; it is
        // cut to the limit before the first frame is taken.
        const uint32_t dropped = catchUpToFillLimit(*m_outputBuffer, m_frameKind);
        if (dropped) {
            ILOG(m_logPrefix + "Dropped " + tos(dropped) + " bytes of audio held while disconnected, to go on air live");
            // Must come before newConnection, which decides from this mark whether the first byte
            // has to be aligned.
            m_aligner.ringTouched();
        }
    }
    // The last connection ended anywhere in a frame, and so may a catch-up that found none.
    m_aligner.newConnection();
    m_streamingConnection = true;
    setStreaming(true);
    // Started last, so that the time spent on the handshake and the catch-up earns no credit.
    resetCredit();
    ILOG(m_logPrefix + "Streaming");
    setStatus("OK");
}

// The start lies 334 ms back, which at 128000 bits per second is 16 * 334 = 5344 bytes: just above
// the minimum of 5333, so the first portion is due at once.
void vesp2Broadcaster::resetCredit() {
    m_creditStart = msClock() - kPacingHeadStartMs;
    m_creditedBytes = 0;
}

// Returns the bytes that may be taken from the ring now, or 0 while less than the minimum is due.
// After a clock that went back, pacing starts afresh and one minimum portion is allowed, so the
// stream does not fall silent.
uint64_t vesp2Broadcaster::bandwidthCredit() {
    const double measured = m_outputBuffer ? m_outputBuffer->bitrate() : -1.0;
    const pacingCredit p = computePacingCredit(msClock(), m_creditStart, m_creditedBytes, measured, m_bitrate);
    if (p.skew) {
        WLOG(m_logPrefix + "error: Timer skew negative!");
        resetCredit();
        return static_cast<uint64_t>(p.minimum);
    }
    if (p.credit == 0) return 0;
    if (gConfig.vespdebug())
        DLOG(m_logPrefix + "delta=" + tos(p.elapsed) + " " + "raw_credit=" + tos(p.raw) + " " +
             "credit=" + tos(p.credit) + " " + "BPS=" + tos(p.elapsed > 0 ? p.raw * 1000 / p.elapsed : 0));
    return static_cast<uint64_t>(p.credit);
}

// Needs an output buffer and an n that the ring held a moment ago and that fits the granted
// payload; stateStreaming picks it so. The header with its length is written first, so the data
// must then come in full.
bool vesp2Broadcaster::sendAudio(uint32_t n) {
    uint8_t header[kVespHeaderSize];
    vespWriteHeader(header, m_audioType, static_cast<uint16_t>(n));
    m_sendBuffer.append(header, kVespHeaderSize);
    // Straight from the ring into the send buffer, no copy between.
    const uint32_t moved = m_sendBuffer.appendFrom(*m_outputBuffer, n);
    if (moved < n) {
        // The ring was emptied under us (a stall let it go): the frame's length is
        // wrong, so the connection cannot go on, but the endpoint can reconnect.
        m_sendBuffer.reset();
        disconnect(m_logPrefix + "Could not fully load data from circular buffer. Internal error.");
        return false;
    }
    const uint8_t terminator = 0;
    m_sendBuffer.append(&terminator, 1);
    return true;
}

// True only when title frames were put in the send buffer and a flush was pushed; the caller then
// leaves audio to a later pass. False covers an empty queue, a title not yet due and one that was
// discarded.
bool vesp2Broadcaster::metadataCheck() {
    metadataItem item;
    // Only peeked at, so that a title not yet due keeps its place at the front.
    if (!m_metadataQueue.peek(item)) return false;
    // It and every item behind it wait for its due moment (to the millisecond when it
    // has one); then only staleness, by whole seconds, is judged.
    if (msUntilTitleDue(item) > 0) return false;
    if (vespTitleTimingAt(item.m_dueTime, ::time(nullptr)) == vespTitleTiming::drop) {
        WLOG(m_logPrefix + "dropped stale metadata");
        m_metadataQueue.pop();
        return false;
    }
    // Taken off the queue before the checks below, so that a title which cannot be sent does not
    // block those behind it.
    m_metadataQueue.pop();
    if (!m_sendRadioMetadata && !m_sendNewMetadata) return false;
    const vespTitleDocuments d = vespBuildTitleDocuments(item);
    // The most one document can hold: the number of chunks allowed times what a granted payload
    // leaves after the chunk header. A smaller grant therefore lowers the limit.
    const size_t limit = static_cast<size_t>(kVespMaxChunks) * static_cast<size_t>(m_maxPayload - kVespChunkHeaderSize);
    // One wanted form that is too large costs the title in both forms; nothing has been put in the
    // send buffer at this point.
    if (m_sendRadioMetadata && d.songForm.size() > limit) {
        WLOG(m_logPrefix + "Metadata is too large [" + cutDocument(d.songForm) + "]");
        return false;
    }
    if (m_sendNewMetadata && d.frameIdForm.size() > limit) {
        WLOG(m_logPrefix + "Metadata is too large [" + cutDocument(d.frameIdForm) + "]");
        return false;
    }
    m_sendBuffer.reset();
    if (m_sendNewMetadata) sendMetadata(d.frameIdForm, vespType::METADATAXMLNEW);
    if (m_sendRadioMetadata) sendMetadata(d.songForm, vespType::METADATAXML);
    m_lastSendProgress = monotonicMs();
    // Only a flush is pushed and no reader, so no reply is awaited. The streaming state already
    // lies beneath and continues once the flush is done.
    pushState(&vesp2Broadcaster::stateFlushSend);
    return true;
}

// Splits the document into chunks that fit the granted payload and appends each as a frame of its
// own; the caller resets the buffer before and pushes the flush after.
void vesp2Broadcaster::sendMetadata(const std::string &document, uint16_t type) {
    for (const std::string &chunk : vespMetadataChunks(document, static_cast<uint32_t>(m_maxPayload)))
        sendMessage(chunk, type);
    ILOG(m_logPrefix + "Sending metadata " + (type == vespType::METADATAXML ? "3901" : "3902") + "[" +
         cutDocument(document) + "]");
}

// Sends at most one message per call: the start of a transfer, a clear request or one chunk of
// data. It returns true when a flush is pending, and false when audio may go in this pass.
bool vesp2Broadcaster::specialFileCheck() {
    // Files and audio take turns: every second pass may carry a file message.
    const bool turn = m_fileTurn;
    m_fileTurn = !m_fileTurn;
    if (!turn) return false;
    // Held to the end, file reads included, so the front entry cannot change while it is in use;
    // handing over another file waits that long.
    stackLock sl(m_specialFileLock);
    try {
        // A negative position means that no transfer is under way, so the front of the queue is
        // still to be announced.
        if (m_filePosition < 0) {
            if (m_specialFileQueue.empty()) return false;
            const specialFileEntry &e = m_specialFileQueue.front();
            const std::string typeName = vespSpecialFileTypeName(e.fileType);
            if (!e.file) {
                beginRequest(&vesp2Broadcaster::stateFileTransferReply);
                sendMessage(vespFileTransferBeginPayload(e.fileType, 0), vespType::FILETRANSFERBEGIN);
                ILOG(m_logPrefix + "Clearing " + typeName + " file from server.");
                // A clear has no data to follow, so it counts as sent right away and is
                // remembered, to be repeated after a reconnect.
                finishSpecialFile();
                return true;
            }
            const std::string name = e.name.hideAsString();
            // Whatever was written through this handle and is still buffered must be in the file
            // before its length is measured.
            if (fflush(e.file) != 0)
                throw std::runtime_error("Attempt to flush file " + name + " caused and error " + tos(errno));
            if (fseeko(e.file, 0, SEEK_END) != 0)
                throw std::runtime_error("Attempt to seek file " + name + " to the end caused an error " + tos(errno));
            const off_t length = ftello(e.file);
            if (length < 0)
                throw std::runtime_error("Attempt to get file length for file " + name + " failed with error " +
                                         tos(errno));
            // A length of 0 in the begin message is how a clear request is expressed, so an empty
            // file must not be announced.
            if (length == 0) throw std::runtime_error("Length of file " + name + " is zero");
            if (fseeko(e.file, 0, SEEK_SET) != 0)
                throw std::runtime_error("Attempt to seek file " + name + " to the beginning caused an error " +
                                         tos(errno));
            m_fileLength = static_cast<int64_t>(length);
            // Reached only after the checks on the file have passed, so a bad file leaves no reply
            // state behind on the stack.
            beginRequest(&vesp2Broadcaster::stateFileTransferReply);
            sendMessage(vespFileTransferBeginPayload(e.fileType, static_cast<uint64_t>(length)),
                        vespType::FILETRANSFERBEGIN);
            // From here on the passes take the branch for data. The reply state pushed above runs
            // first, so a refusal stops the file before its first chunk.
            m_filePosition = 0;
            ILOG(m_logPrefix + "Transfering " + typeName + " file to server. Length=" + tos(m_fileLength));
            return true;
        }
        if (m_specialFileQueue.empty())
            throw std::runtime_error(std::string("specialFileCheck") +
                                     " Fatal internal error, somehow the special file queue got cleared mid-file");
        const specialFileEntry &e = m_specialFileQueue.front();
        const std::string typeName = vespSpecialFileTypeName(e.fileType);
        // A full payload or what is left: 40000 bytes with a payload of 16000 go out as 16000,
        // 16000 and 8000. The array below is large enough because the grant was checked against
        // kVespMaxPayload.
        const uint32_t n = static_cast<uint32_t>(
            std::min<int64_t>(static_cast<int64_t>(m_maxPayload), m_fileLength - m_filePosition));
        uint8_t chunk[kVespMaxPayload];
        if (fread(chunk, 1, n, e.file) < n)
            throw std::runtime_error("I/O error reading from file " + e.name.hideAsString());
        m_sendBuffer.reset();
        sendMessage(chunk, n, vespType::FILETRANSFERDATA);
        m_lastSendProgress = monotonicMs();
        // Data chunks are not answered, so there is a flush but no reader.
        pushState(&vesp2Broadcaster::stateFlushSend);
        m_filePosition += n;
        if (m_filePosition >= m_fileLength) {
            ILOG(m_logPrefix + typeName + " succesfully transfered to server");
            finishSpecialFile();
        }
        return true;
    } catch (const std::exception &e) {
        // Drops the entry at the front and resets the position, so that the same file does not
        // fail again on each turn. The connection stays up.
        abortSpecialFile();
        ELOG(std::string("[VESP2] ") + "specialFileCheck" + " " + e.what());
    } catch (...) {
        abortSpecialFile();
        ELOG(std::string("[VESP2] ") + "specialFileCheck" + " unknown exception");
    }
    return false;
}

// Runs before the first data chunk. A reply that cannot be parsed is treated like a refusal.
void vesp2Broadcaster::stateFileTransferReply() {
    // A refusal costs the file, not the connection.
    std::string failure;
    try {
        const vespReply r = vespParseReply(m_receiveBuffer.get(), m_receivedBytes);
        const auto &f = r.fields;
        if (r.type != vespType::FILETRANSFERBEGIN)
            failure = "Unexpected message type (" + tos(r.type) + ") in file transfer response.";
        else if (f[0] == "NAK")
            failure = "File transfer failed because " + peerText(f.size() > 1 ? f[1] : "");
        else if (f[0] != "ACK")
            failure = "Unknown file transfer response [" + peerText(f[0]) + "]";
    } catch (const std::exception &e) {
        failure = e.what();
    }
    if (failure.empty()) return;
    ELOG(std::string("[VESP2] ") + failure);
    stackLock sl(m_specialFileLock);
    // After a clear request the position is already -1 and the entry has left the queue. Aborting
    // then would throw away the next file, which has nothing to do with this reply.
    if (m_filePosition != -1) abortSpecialFile();
}

// Moves the front entry to the sent files, where the last one of each type is kept for the next
// connection. The one it replaces is closed and deleted. The caller holds m_specialFileLock.
void vesp2Broadcaster::finishSpecialFile() {
    if (!m_specialFileQueue.empty()) {
        specialFileEntry front = m_specialFileQueue.front();
        m_specialFileQueue.pop_front();
        auto i = m_sentSpecialFiles.find(front.fileType);
        if (i != m_sentSpecialFiles.end()) {
            releaseSpecialFile(i->second);
            i->second = front;
        } else {
            m_sentSpecialFiles.emplace(front.fileType, front);
        }
    }
    m_filePosition = -1;
    m_fileLength = -1;
}

// The entry is released instead of remembered, so it is not sent again after a reconnect. The
// caller holds m_specialFileLock.
void vesp2Broadcaster::abortSpecialFile() {
    if (!m_specialFileQueue.empty()) {
        releaseSpecialFile(m_specialFileQueue.front());
        m_specialFileQueue.pop_front();
    }
    m_filePosition = -1;
    m_fileLength = -1;
}

// Handle and name are emptied afterwards, so releasing the same entry twice does nothing. Entries
// are copied between the lists, so only one list may keep a given file. A clear request has
// neither handle nor name and passes through untouched.
void vesp2Broadcaster::releaseSpecialFile(specialFileEntry &entry) {
    if (entry.file) fclose(entry.file);
    entry.file = nullptr;
    if (!entry.name.empty()) {
        if (gConfig.vespdebug()) DLOG(m_logPrefix + "Deleting temp file " + entry.name.hideAsString());
        fileUnlink(entry.name);
    }
    entry.name = uniString::utf8();
}

// Needs m_specialFileLock held by the caller. With a backup and an intro sent before and a new
// intro waiting, the backup joins the end of the queue and the old intro is deleted.
void vesp2Broadcaster::requeueSpecialFiles() {
    // A cut-off file stays at the front and starts again from its beginning; the files
    // sent before follow, backup first, except where a newer file or clear request of
    // the same type waits: the server is to end with the newest of each type.
    for (auto &sent : m_sentSpecialFiles) {
        const bool newer = std::any_of(m_specialFileQueue.begin(), m_specialFileQueue.end(),
                                       [&](const specialFileEntry &q) { return q.fileType == sent.first; });
        if (newer) releaseSpecialFile(sent.second);
        else m_specialFileQueue.push_back(sent.second);
    }
    // Cleared without releasing, as each entry now either belongs to the queue or has been
    // released above.
    m_sentSpecialFiles.clear();
    m_filePosition = -1;
    m_fileLength = -1;
}

// When this gives false the disconnect, its wait included, is already over, and the caller must
// leave the pass.
bool vesp2Broadcaster::serverStillThere() {
    // Nothing is asked of the server while streaming; what it sends unasked is let go.
    switch (peerConnectionState(m_socket)) {
    case 0: disconnect("Server went away"); return false;
    case -1: disconnect("Socket read error"); return false;
    default: return true;
    }
}

// One pass begins at most one piece of work and then tries to send. A frame only partly taken by
// the socket is finished by later passes before anything new is started, so frames do not mix.
void vesp2Broadcaster::stateStreaming() {
    // Pushed first, so that each plain return below comes back here; a disconnect clears it again.
    pushState(&vesp2Broadcaster::stateStreaming);
    const uint32_t held = m_outputBuffer ? m_outputBuffer->lockedFill() : 0;
    if (m_totalSent == 0 && held == 0) resetCredit();
    if (m_sendBuffer.pending() == 0) {
        // The server is checked before a title, file chunk or audio is taken. Titles come next,
        // then files, then audio.
        if (!serverStillThere()) return;
        if (metadataCheck()) return;
        if (specialFileCheck()) return;
        const uint64_t credit = bandwidthCredit();
        m_sendBuffer.reset();
        if (credit == 0) {
            // Asleep until the credit is due, or a queued title is.
            const int64_t mult = std::max<int64_t>(1, gTimeMultiplier.load());
            const double measured = m_outputBuffer ? m_outputBuffer->bitrate() : -1.0;
            // pacingWaitMs counts in the scaled clock, so dividing by the multiplier gives real
            // milliseconds. The 1 makes up for the truncation: 59 at a multiplier of 10 becomes 5
            // + 1 = 6.
            const int64_t wait =
                pacingWaitMs(msClock(), m_creditStart, m_creditedBytes, measured, m_bitrate) / mult + 1;
            sleepUnlessStopped(std::min(wait, otherWorkDueMs()));
            return;
        }
        noteHeldBeyond();
        uint32_t waitFor = 1;
        int64_t alignWaitMs = kNoWorkDue;
        const bool aligned = !m_outputBuffer || m_aligner.ready(*m_outputBuffer, monotonicMs(), waitFor, alignWaitMs);
        // Frames of up to a second of what the encoder really makes (a VBR endpoint's
        // measured rate, not its level's nominal one).
        const double measured = m_outputBuffer ? m_outputBuffer->bitrate() : -1.0;
        const uint64_t second = static_cast<uint64_t>(std::max<int64_t>(0, pacedBytesPerSecond(measured, m_bitrate)));
        // The smallest of four bounds. The fill is read anew, because the aligner may just have
        // dropped bytes: at 128000, a credit of 5344, 9000 in the ring, a second of 16000 and a
        // payload of 16000 give 5344. Without a buffer it is 0.
        const uint64_t n =
            aligned ? std::min<uint64_t>({credit, m_outputBuffer ? m_outputBuffer->lockedFill() : 0u, second,
                                          static_cast<uint64_t>(m_maxPayload)})
                    : 0;
        if (n == 0) {
            // Woken by the encoder's next write, a title or file handed over, or the
            // stop flag; at the latest when a queued title is due, or after a while to
            // see whether the server is still there. Before the first byte the credit
            // clock starts when the audio does.
            const int64_t wait = std::min<int64_t>({otherWorkDueMs(), kNoAudioCheckMs, alignWaitMs});
            if (m_outputBuffer)
                m_outputBuffer->waitForDataOrFull(waitFor, static_cast<int>(wait));
            else
                sleepUnlessStopped(wait);
            if (m_totalSent == 0) resetCredit();
            return;
        }
        if (gConfig.vespdebug())
            DLOG(m_logPrefix + "readavail=" + tos(held) + " writespace=" + tos(m_outputBuffer->lockedSpace()));
        if (!sendAudio(static_cast<uint32_t>(n))) return;
        // Audio is charged when it leaves the ring, not when the socket takes it, and without the
        // header and terminator, since the credit counts audio only.
        m_creditedBytes += n;
        // The stall limit counts from the moment there is something to send, so the idle time
        // before this frame is not held against the server.
        m_lastSendProgress = monotonicMs();
    }
    const int64_t now = monotonicMs();
    // Runs in the same pass that built the frame, and for the rest of a frame the socket took only
    // in part.
    const int r = m_sendBuffer.sendSome(m_socket);
    if (r < 0) return disconnect(m_logPrefix + "socket send error.");
    if (r > 0) {
        addBytesSent(static_cast<uint64_t>(r));
        m_totalSent += static_cast<uint64_t>(r);
        m_lastSendProgress = now;
        setHeldBeyondRing(sendQueueBytes(m_socket));
        if (gConfig.vespdebug()) DLOG(m_logPrefix + "bytes sent=" + tos(r));
        return;
    }
    if (m_sendBuffer.pending() == 0) return;
    // Each byte taken renews the allowance: with a limit of 30000 ms and the last progress 29950
    // ms ago, 50 are left. The wait itself is cut to 100 ms by pollFor.
    const int64_t left = m_lastSendProgress + vesp2Limits::sendStallMs - now;
    if (left <= 0) return disconnect("Socket write timed out.");
    pollFor(m_socket, POLLOUT, left);
}

// Caps the sleeps of the streaming pass so that waiting titles and files are not overslept.
int64_t vesp2Broadcaster::otherWorkDueMs() {
    {
        // A file to send takes every second pass: no long sleep while one waits.
        stackLock sl(m_specialFileLock);
        if (!m_specialFileQueue.empty()) return kIdleStepMs;
    }
    metadataItem item;
    // Only the front title matters, since those behind it wait for it anyway.
    if (!m_metadataQueue.peek(item)) return kNoWorkDue;
    // At least a millisecond: a due moment is looked at again once it has come.
    return std::clamp<int64_t>(msUntilTitleDue(item), 1, kNoWorkDue);
}

// Runs again and again until the packet is complete, then takes itself off the stack so that the
// reply state beneath runs next.
void vesp2Broadcaster::readPacket() {
    pushState(&vesp2Broadcaster::readPacket);
    // Asks for just the bytes the packet still lacks, so nothing that follows it is read into the
    // buffer. 0 means complete.
    const uint32_t wanted = vespStrictBytesWanted(m_receiveBuffer.get(), m_receivedBytes);
    if (wanted == 0) {
        popState();
        return;
    }
    const ssize_t r = ::recv(m_socket, m_receiveBuffer.get() + m_receivedBytes, wanted, MSG_DONTWAIT);
    if (r == 0) return disconnect("Server went away");
    if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return disconnect("Socket read error");
        // The deadline was set when the request had left in full, and bytes that arrive do not
        // move it. It is looked at only when there is nothing to read.
        const int64_t left = m_replyDeadline - monotonicMs();
        if (left <= 0) return disconnect("Timed out waiting for server reply");
        pollFor(m_socket, POLLIN, left);
        return;
    }
    m_receivedBytes += static_cast<uint32_t>(r);
}

// Sends what the buffer holds, coming back until it is empty, and then lets the state beneath run.
// After a request that is the reader, after titles and file data the streaming state.
void vesp2Broadcaster::stateFlushSend() {
    const int64_t now = monotonicMs();
    // The reply deadline is set even when nothing was left to send, since the reader that may
    // follow depends on it.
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
    // Measured from the last byte the socket took, so a slow server that keeps reading is not cut
    // off, however long the whole message takes.
    const int64_t left = m_lastSendProgress + vesp2Limits::sendStallMs - now;
    if (r == 0 && left <= 0) return disconnect("Socket write timed out.");
    pushState(&vesp2Broadcaster::stateFlushSend);
    // Waits only when the socket took nothing; after progress the next pass tries again at once.
    if (r == 0) pollFor(m_socket, POLLOUT, left);
}
