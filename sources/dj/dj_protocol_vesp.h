// The server side of the Vesper (2.0 and 2.1) DJ login on the second DJ listener
// (djport2). A DJ sends frames: optionally CIPHER (then its credentials come
// enciphered), AUTHENTICATIONREQUEST, the stream's set-up (MIME type, bit rates,
// buffer and payload sizes, station texts, STANDBY), then audio, which goes into
// gDjStreamBuffer and, when the DJ's calendar event asks, a recording, and XML title
// fragments, reassembled into one metadataItem for the DJ source. Each request is
// answered by one frame of its own type, "ACK..." or "NAK:...".
//
// One object per connection, stepped by its listener; a step reads or writes what the
// socket takes now and never blocks. Errors end the connection through KILL; a refusal
// of the DJ manager ends it without a reply. No credential or key is ever logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffers.h"
#include "outputs/vesper_frame.h"
#include "sources/dj/dj_protocol.h"

// The receive side of one connection: the frame being received, from its sync byte.
struct vespPacketBuffer {
    vespPacketBuffer();
    uint8_t data[kVespMaxFrame] = {};
    uint32_t fill = 0; // bytes of the current frame held; 0 while looking for a sync byte
    std::map<uint16_t, int> types; // message type → state
};

class djProtocolVesp : public djProtocol {
public:
    enum state {
        EMPTY = 0,
        KILL = 1,
        GETPACKET = 2,
        SENDREPLY = 3,
        AUTHENTICATIONREQUEST = 4,
        CIPHER = 5,
        BROADCASTSETUP = 6,
        NEGOTIATEBUFFERSIZE = 7,
        STANDBY = 8,
        FLUSHCACHEDMETADATA = 9,
        LISTENERAUTHENTICATION = 10,
        MAX_PAYLOAD_SIZE = 11,
        MSGMIMETYPE = 12,
        TERMINATE = 13,
        ICYNAME = 14,
        ICYGENRE = 15,
        ICYURL = 16,
        ICYPUB = 17,
        METADATAXML = 18,
        METADATAXMLNEW = 19,
        FILETRANSFERBEGIN = 20,
        AUDIODATA_MP3 = 21,
        AUDIODATA_AAC = 22,
        AUDIODATA_VLB = 23,
    };

    static constexpr uint32_t kSendBufferBytes = 1024; // one reply frame
    static constexpr int kRetryMicroseconds = 500000;  // between run-permission requests
    static constexpr uint32_t kMaxFragments = 32;      // of one title document
    // Bytes a step drops (sync search, bad frames) before it lets the other
    // connections of the listener run.
    static constexpr uint32_t kMaxDroppedPerStep = 65536;
    // Lines a peer's bytes can cause, per connection and second; the rest are counted
    // before any line is made (the logger limits them again per address and in all).
    static constexpr int kPeerLinesPerSecond = 10;
    static constexpr size_t kMaxLoggedText = 512;

    djProtocolVesp(const std::string &remoteAddress, unsigned remotePort);
    ~djProtocolVesp() override;

    stepResult step(socketOps::tSOCKET s) override;
    // The login has been received (the connection is then never closed to make room).
    bool established() const override { return m_loginSeen || m_registeredActive; }

    // A frame of `type` appended to out; a frame above 16384 bytes throws
    // "formMessage message payload N is too big".
    static void formMessage(const uint8_t *payload, uint32_t length, uint16_t type, std::vector<uint8_t> &out);

    // For tests.
    int currentState() const { return m_state; }
    const std::string &contentType() const { return m_contentType; }
    uint32_t maxPayloadSize() const { return m_maxPayloadSize; }
    uint32_t minPayloadSize() const { return m_minPayloadSize; }

private:
    using clock = std::chrono::steady_clock;
    using handler = void (djProtocolVesp::*)(stepResult &, socketOps::tSOCKET);

    // At most kPeerLinesPerSecond lines a second; the count held back is logged before
    // the next line that passes, or by flush. Every line is one the peer at the address
    // caused.
    class peerLines {
    public:
        explicit peerLines(const std::string &address) : m_address(address) {}
        void error(const std::string &line);
        void debug(const std::string &line);
        void flush();

    private:
        bool pass();
        const std::string m_address;
        clock::time_point m_windowStart;
        int m_inWindow = 0;
        uint64_t m_suppressed = 0;
    };

    // States.
    void stateEMPTY(stepResult &r, socketOps::tSOCKET s);
    void stateKILL(stepResult &r, socketOps::tSOCKET s);
    void stateGETPACKET(stepResult &r, socketOps::tSOCKET s);
    void stateSENDREPLY(stepResult &r, socketOps::tSOCKET s);
    void stateAUTHENTICATIONREQUEST(stepResult &r, socketOps::tSOCKET s);
    void stateCIPHER(stepResult &r, socketOps::tSOCKET s);
    void stateBROADCASTSETUP(stepResult &r, socketOps::tSOCKET s);
    void stateNEGOTIATEBUFFERSIZE(stepResult &r, socketOps::tSOCKET s);
    void stateSTANDBY(stepResult &r, socketOps::tSOCKET s);
    void stateFLUSHCACHEDMETADATA(stepResult &r, socketOps::tSOCKET s);
    void stateLISTENERAUTHENTICATION(stepResult &r, socketOps::tSOCKET s);
    void stateMAX_PAYLOAD_SIZE(stepResult &r, socketOps::tSOCKET s);
    void stateMSGMIMETYPE(stepResult &r, socketOps::tSOCKET s);
    void stateTERMINATE(stepResult &r, socketOps::tSOCKET s);
    void stateICYNAME(stepResult &r, socketOps::tSOCKET s);
    void stateICYGENRE(stepResult &r, socketOps::tSOCKET s);
    void stateICYURL(stepResult &r, socketOps::tSOCKET s);
    void stateICYPUB(stepResult &r, socketOps::tSOCKET s);
    void stateMETADATAXML(stepResult &r, socketOps::tSOCKET s);
    void stateMETADATAXMLNEW(stepResult &r, socketOps::tSOCKET s);
    void stateFILETRANSFERBEGIN(stepResult &r, socketOps::tSOCKET s);
    void stateAUDIODATA(stepResult &r, socketOps::tSOCKET s);

    // The payload of the frame held (frame byte 6) and its length; with reset the next
    // GETPACKET starts a new frame.
    const uint8_t *getPayload(bool reset, uint32_t &length);
    // The payload without its trailing zero bytes.
    std::string getPayloadText(bool reset);
    // Queues one reply frame: the text and a zero byte.
    void sendReply(uint16_t type, const std::string &text);
    // The reply queued, SENDREPLY next and then `next`.
    void reply(stepResult &r, uint16_t type, const std::string &text, int next);
    // Steps 1 to 3 of every message state; false when the DJ manager said stop (the
    // state is then KILL).
    bool mayContinue(stepResult &r, const char *debugLine, const std::string &contentType);
    // The ICY texts and the replies without a check of their own.
    void icyState(stepResult &r, const char *debugLine, const char *infoName, uint16_t type);
    void okState(stepResult &r, const char *debugLine, uint16_t type);
    void metadataState(stepResult &r, bool newForm);
    // Reads into the packet buffer until `want` bytes are held; false when the socket
    // has nothing now.
    bool readUntil(socketOps::tSOCKET s, uint32_t want);
    void debugLine(const char *text);
    void openArchive();
    void closeArchive();
    void markActive() { m_lastActivity = clock::now(); }
    // True when more than autodumpsourcetime seconds have passed since from.
    static bool expired(clock::time_point from);
    static std::string peerText(const std::string &s);

    std::unique_ptr<vespPacketBuffer> m_packet;
    uint32_t m_maxPayloadSize = kVespMaxPayload;
    uint32_t m_minPayloadSize = 1;
    bool m_cipherAgreed = false;
    const std::string m_cipherKey;
    const std::string m_remoteAddress;
    const unsigned m_remotePort;
    clock::time_point m_lastActivity;
    linearBuffer<nullLock> m_sendBuffer{kSendBufferBytes};
    // m_djName and m_djPassword are djProtocol's.
    std::string m_contentType;
    int m_lastMetadataId = -1;
    std::vector<std::unique_ptr<std::string> > m_fragments;
    int m_state = EMPTY;
    int m_nextState = EMPTY;
    std::map<int, handler> m_states;

    // The login is due within autodumpsourcetime of the accept.
    const clock::time_point m_acceptTime;
    bool m_loginSeen = false;
    bool m_asked = false;
    clock::time_point m_lastAsk;
    bool m_is21 = false; // the login's version field was "2.1"
    // The negotiation (up to STANDBY or the first audio, with the stream's type known)
    // is due within the set-up deadline of the grant.
    clock::time_point m_grantTime;
    bool m_setupDone = false;
    // What the DJ manager is told the stream's type is: nothing until the set-up is
    // done, so that the decode thread judges the DJ by its audio only from then on.
    std::string typeForManager() const { return m_setupDone ? m_contentType : std::string(); }
    uint8_t m_archive = 0;
    int m_recording = -1;
    std::string m_recordingPath;
    peerLines m_peerLines{m_remoteAddress};
};
