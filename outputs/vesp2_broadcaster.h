// The broadcaster of a Vesper 2.0 or 2.1 endpoint: connects to the streaming server,
// negotiates the stream in Vesper frames (2.1: cipher key, enciphered credentials and
// MIME type first; then set-up, buffer and payload sizes, the ICY texts, the metadata
// flush and standby), then holds the connection for streaming. Whatever goes wrong
// with a connection (refusals, bad replies, a silent or vanished server, an exception
// in a state) drops it, waits and starts again; only the stop flag ends the thread.
//
// Its states run on a stack: a state pushes what runs next, the last pushed first; a
// request state pushes its reply state, the reply reader and the flush, and writes its
// frame. Socket waits poll for readiness with a short step, so the stop flag is seen
// within 100 ms.
//
// Streaming: each pass sends a title that has come due (the frame-id document, then
// the song document, as chunked metadata frames), else one audio frame from the
// encoder's ring paced to the bit rate by a credit clock that only audio is charged
// against.
//
// Special files (2.1 only): the converter hands over intro and backup files in the
// endpoint's encoded form (relaySpecialFile) or asks for one to be cleared
// (clearSpecialFile). Every second streaming pass may carry one file message: the
// FILETRANSFERBEGIN with the type and length (its reply read before audio goes on),
// then one data frame of up to the payload size at a time, with audio between. A file
// sent completely is kept, open and on disk, and sent again after a dropped
// connection, unless a newer file or clear request of its type is waiting.
//
// It counts as stalled (stallState) from the loss of a connection until the ACK to
// STANDBY, and while streaming is held (a frame the socket does not take, a reply
// awaited) past the grace, so that its encoder never holds the other outputs. The
// kernel's send queue is bounded to about the lead and counts against the ring's fill
// limit; the first audio byte of a connection, and the first after audio was thrown
// away, starts a frame.
//
// Run on its own thread as outputThreadOf<vesp2Broadcaster>.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffers.h"
#include "foundation/threading.h"
#include "foundation/unicode.h"
#include "metadata/metadata_item.h"
#include "outputs/broadcaster.h"
#include "outputs/metadata_sink.h"
#include "outputs/stream_pacing.h"
#include "outputs/vesper_frame.h"

// Bounds of a connection; tests shorten them.
struct vesp2Limits {
    static std::atomic<int> connectTimeoutMs;  // 30 s
    static std::atomic<int> replyTimeoutMs;    // a reply, from its request's flush: 30 s
    static std::atomic<int> sendStallMs;       // bytes pending and none taken: 30 s
};

// The broadcaster's send buffer: one request, one audio frame or the chunks of a title
// at a time, under its own mutex because other threads read its pending count.
class vespSendBuffer {
public:
    // Two title documents of the largest size (32 chunks of the largest frame each),
    // so both forms of a title always go out in one flush.
    static constexpr uint32_t kCapacity = 1048576;
    vespSendBuffer() : m_buffer(kCapacity) {}

    // All n bytes or std::runtime_error "writeTHROW overflow error.".
    void append(const void *data, uint32_t n) { m_buffer.writeTHROW(data, n, false); }
    // Moves up to n bytes (as many as fit) out of the ring; how many it moved.
    uint32_t appendFrom(lockedRingBuffer &ring, uint32_t n) { return m_buffer.fillFromRing(ring, n, false); }
    uint32_t pending() const { return m_buffer.pending(); }
    void reset() { m_buffer.reset(); }
    // One non-blocking send: bytes sent, 0 when nothing is pending or the socket would
    // block, -1 when the send failed.
    int sendSome(int socket) { return m_buffer.sendTo(socket); }

private:
    linearBuffer<Vantor_namespace::mutex> m_buffer;
};

// When a title item leaves: sent when due (up to 300 s late), dropped when staler,
// held (with every item behind it) while its time has not come.
enum class vespTitleTiming { send, wait, drop };
vespTitleTiming vespTitleTimingAt(time_t due, time_t now);

// Both title documents of an item: the frame-id form (METADATAXMLNEW) and the song
// form (METADATAXML), each built from what the item carries; a document that cannot
// be converted from the item's own XML is empty (and the failure logged).
struct vespTitleDocuments {
    std::string frameIdForm;
    std::string songForm;
};
vespTitleDocuments vespBuildTitleDocuments(const metadataItem &item);

// An intro or backup file waiting to be sent or sent (file open, name its temporary
// file on disk), or a clear request (no file, no name). Its holder releases it.
struct specialFileEntry {
    FILE *file = nullptr;
    uniString::utf8 name;
    int fileType = 0; // 0 backup, 1 intro
};
// "backup", "intro"; std::runtime_error "Unknown special file type N" for others.
std::string vespSpecialFileTypeName(int fileType);

class vesp2Broadcaster : public metadataSink, public baseBroadcaster {
public:
    vesp2Broadcaster(const uniString::utf8 &serverAddress, int serverPort, int streamId,
                     const uniString::utf8 &userId, const uniString::utf8 &authText,
                     const uniString::utf8 &encoderType, int bitrate, bool sendRadioMetadata, bool sendNewMetadata,
                     encoderOutputBuffer *outputBuffer, bool is21);
    ~vesp2Broadcaster() override;

    // metadataSink
    void pushMetadata(const metadataItem &item) override;
    void pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) override;
    metadataItem lastMetadata() override;
    metadataDelay_t metadataDelay() override;
    metadataDelay_t bufferDelay() override;

    uniString::utf8 protocolName() const override { return "Beacon 2.0/2.1"; }
    // 2.1 only; 2.0 throws "Vesper 2.0 does not support special file relays" and the
    // file stays the caller's. From then on the broadcaster owns the file and its name.
    void relaySpecialFile(FILE *file, const uniString::utf8 &fileName, int fileType) override;
    void clearSpecialFile(int fileType) override;
    int run();

    const std::string &logPrefix() const { return m_logPrefix; }
    // The credential as 2.1 sends it, under the key of the last CIPHER reply.
    std::string encodeCredential(const std::string &text) const;

private:
    using state_t = void (vesp2Broadcaster::*)();

    void pushState(state_t s) { m_stateStack.push_back(s); }
    void popState() { m_stateStack.pop_back(); }
    void clearStates() { m_stateStack.clear(); }

    void closeStreamSocket();
    // The connection does not stream (any more): stalled, nothing held beyond the ring.
    void notStreaming();
    // After each state: whether the output counts as stalled now.
    void updateStall();
    // What the kernel holds counts against the ring's limit and in the title timing.
    void noteHeldBeyond();
    void disconnect(const std::string &reason);
    // A connect or resolution failure: the warning, the waits, then a fresh socket.
    void waitAndRetry(const std::string &warning, int stalledSeconds);

    // Request pattern: reply state, readPacket, stateFlushSend pushed; buffer reset.
    void beginRequest(state_t replyState);
    void sendMessage(const void *data, uint32_t length, uint16_t type);
    void sendMessage(const std::string &text, uint16_t type) {
        sendMessage(text.data(), static_cast<uint32_t>(text.size()), type);
    }
    // The text followed by its NUL.
    void sendMessageWithNul(const std::string &text, uint16_t type);

    // The reply in m_receiveBuffer; false (after disconnect) when its type is wrong.
    bool checkReply(vespReply &out, uint16_t expected, const char *step);
    void icyReply(uint16_t expected, const char *name);

    void stateStart();
    void stateCreateSocket();
    void stateConnect();
    void stateSendCipher();
    void stateCipherReply();
    void stateSendAuthentication();
    void stateAuthenticationReply();
    void stateSendMimeType();
    void stateMimeTypeReply();
    void stateSendBroadcastSetup();
    void stateBroadcastSetupReply();
    void stateSendBufferSize();
    void stateBufferSizeReply();
    void stateSendMaxPayload();
    void stateMaxPayloadReply();
    void sendIcyText(const std::string &text, uint16_t type, const char *name, state_t reply);
    void stateSendIcyName();
    void stateIcyNameReply();
    void stateSendIcyGenre();
    void stateIcyGenreReply();
    void stateSendIcyUrl();
    void stateIcyUrlReply();
    void stateSendIcyPub();
    void stateIcyPubReply();
    void stateSendFlushMetadata();
    void stateFlushMetadataReply();
    void stateSendStandby();
    void stateStandbyReply();
    void stateStreaming();
    // How soon something other than audio wants a streaming pass: a file waiting to be
    // sent (at once) or the first queued title (when due); kNoWorkDue when neither.
    int64_t otherWorkDueMs();
    // Ends the streaming pass's wait for audio, so that a title or a file is seen.
    void wakeStreaming();
    void resetCredit();
    // Audio bytes the clock allows now, 0 below a third of a second's worth.
    uint64_t bandwidthCredit();
    // One audio frame of n bytes moved from the ring; false (after disconnect) when
    // the ring gave fewer.
    bool sendAudio(uint32_t n);
    // True when a due title was put into the send buffer (and its flush pushed).
    bool metadataCheck();
    void sendMetadata(const std::string &document, uint16_t type);
    // True when a file message was put into the send buffer.
    bool specialFileCheck();
    void stateFileTransferReply();
    // With the special-file lock held.
    void finishSpecialFile();
    void abortSpecialFile();
    void releaseSpecialFile(specialFileEntry &entry);
    void requeueSpecialFiles();
    // False (after disconnect) when the server closed or the socket failed.
    bool serverStillThere();
    void readPacket();
    void stateFlushSend();

    const bool m_is21;
    const std::string m_logPrefix;
    int m_socket = -1;
    const uniString::utf8 m_serverAddress;
    const int m_serverPort;
    const int m_streamId;
    const uniString::utf8 m_userId;
    const uniString::utf8 m_authText;
    const uniString::utf8 m_encoderType;
    const int m_bitrate;
    const bool m_sendRadioMetadata;
    const bool m_sendNewMetadata;
    encoderOutputBuffer *const m_outputBuffer;
    std::vector<state_t> m_stateStack;
    std::string m_serverDottedAddress; // the address of this connection's resolution
    vespSendBuffer m_sendBuffer;
    std::unique_ptr<uint8_t[]> m_receiveBuffer;
    uint32_t m_receivedBytes = 0;
    int m_maxPayload;
    const std::map<uniString::utf8, uint16_t> m_audioTypeByEncoder;
    const std::map<uniString::utf8, std::string> m_mimeTypeByEncoder;
    uint16_t m_audioType = 0;
    std::vector<uint8_t> m_cipherKey;
    // Deadlines on the monotonic clock: the reply awaited, the last byte sent.
    int64_t m_replyDeadline = 0;
    int64_t m_lastSendProgress = 0;

    // The connection has reached streaming (the ACK to STANDBY).
    bool m_streamingConnection = false;
    uint32_t m_kernelQueued = 0; // the kernel's send queue at the last look
    const streamFrameKind m_frameKind;
    stallState m_stall;
    frameAligner m_aligner;

    int64_t m_creditStart = 0; // msClock
    uint64_t m_creditedBytes = 0;
    uint64_t m_totalSent = 0;
    metadataItem m_lastMetadata;
    Vantor_namespace::mutex m_lastMetadataLock;
    metadataQueue m_metadataQueue;

    Vantor_namespace::mutex m_specialFileLock; // the four below and every file operation
    std::deque<specialFileEntry> m_specialFileQueue;
    bool m_fileTurn = true;
    int64_t m_filePosition = -1; // bytes of the front file put into frames, -1 none
    int64_t m_fileLength = -1;
    std::map<int, specialFileEntry> m_sentSpecialFiles; // by type: the last sent completely
};
