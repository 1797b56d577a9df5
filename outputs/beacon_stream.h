// The broadcaster of a Beacon endpoint: connects to the streaming server at the
// endpoint's port + 1, logs in with the password line, reads the reply, sends the
// "icy-" header block and then the encoder's bytes, paced to the bit rate, until the
// connection ends; then waits and connects again. Only the stop flag ends the thread:
// whatever a server does (refuse, answer wrongly, stop reading, vanish) costs that
// connection and a wait, never the run.
//
// It counts as stalled (stallState) from the loss of a connection until the next one
// streams, and while a portion waits past the grace for a socket that takes nothing, so
// that its encoder never holds the other outputs. The kernel's send queue is bounded to
// about the lead and counts against the ring's fill limit; a connection's first audio
// byte, and the first after audio was thrown away, starts a frame.
//
// Run on its own thread as outputThreadOf<beaconStream>; its titles travel separately
// (beaconMetadata).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/buffers.h"
#include "foundation/unicode.h"
#include "outputs/broadcaster.h"
#include "outputs/stream_pacing.h"

// Bounds of a connection; tests shorten the time-outs.
struct beaconStreamLimits {
    static constexpr uint32_t kMaxReplyLine = 4096;  // a longer reply line fails the login
    static constexpr int kMaxReplyLines = 100;       // so does a longer reply
    static std::atomic<int> replyTimeoutMs;          // the whole reply, from the password line: 30 s
    static std::atomic<int> connectTimeoutMs;        // 30 s
    static std::atomic<int> sendStallMs;             // no byte taken while some wait: 30 s
};

class beaconStream : public baseBroadcaster {
public:
    enum state_t { EMPTY = 0, SENDPASS = 1, KILL = 2, SENDMSG = 3, SENDSTREAM = 4, GETREPLY = 5, SENDINFO = 6 };

    beaconStream(const uniString::utf8 &host, int port, const uniString::utf8 &password, int bitrate,
                 const uniString::utf8 &encoderName, encoderOutputBuffer *outputBuffer);
    ~beaconStream() override;

    uniString::utf8 protocolName() const override { return "Beacon 1.0"; }
    int run();

    // The header block for the current options.
    std::string headerBlock() const;
    const std::string &logPrefix() const { return m_logPrefix; }

private:
    void setState(int s);
    void connectToServer();
    void connectFailed(const std::string &warning, const char *status, int stalledSeconds);
    void closeConnection();
    // The connection is gone: stalled, nothing held beyond the ring any more.
    void connectionLost();
    void restartPacing();
    // After a cycle: whether the output counts as stalled now (held: a portion the
    // socket has not taken all of, or the kernel holding much of the lead).
    void updateStall();
    // What the kernel holds counts against the ring's limit and in the title timing.
    void noteHeldBeyond();
    // One cycle's handlers; the wait when none made progress.
    void cycle();
    void waitForProgress();
    void doSendPass();
    void doSendMsg();
    void doGetReply();
    void doSendInfo();
    void doSendStream();
    void doKill();
    // false when the line fails the login.
    bool checkReplyLine(const std::string &line);
    // A send of whatever is pending that moved nothing for too long is a lost
    // connection.
    bool sendStalled();

    const std::string m_logPrefix;
    int m_socket = -1;
    const uniString::utf8 m_host;
    const int m_port;
    const uniString::utf8 m_password;
    int m_state = EMPTY;
    int m_nextState = EMPTY;
    std::map<int, std::string> m_stateNames;
    // The message being sent (login line, header block) and the reply line being read.
    std::string m_message;
    size_t m_messageSent = 0;
    std::string m_replyLine;
    linearBuffer<nullLock> m_streamBuffer;
    bool m_runAgain = false;
    bool m_awaitingAudio = false; // the credit found the ring empty: wait for the encoder
    uint32_t m_awaitBytes = 1;    // ...until it holds this much (or all it can)
    int m_awaitMs = -1;           // ...for at most this long (-1: no limit)
    uint32_t m_kernelQueued = 0;  // the kernel's send queue at the last look
    int m_replyLines = 0;
    int64_t m_replyDeadline = 0;   // monotonic ms
    int64_t m_lastProgress = 0;    // monotonic ms of the last byte sent, or of the send start
    int64_t m_pacingStart = 0;     // msClock
    uint64_t m_bytesLoaded = 0;
    uint64_t m_totalSent = 0;
    const int m_bitrate;
    const uniString::utf8 m_encoderName;
    const streamFrameKind m_frameKind;
    encoderOutputBuffer *const m_ring;
    stallState m_stall;
    frameAligner m_aligner;
};
