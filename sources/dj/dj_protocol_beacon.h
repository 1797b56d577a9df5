// The server side of the first-generation DJ login on the Beacon DJ listener
// (djport + 1): a line "login:password", the reply "OK2\r\nicy-caps:11\r\n\r\n" or
// "invalid password\r\n", the "icy-" header lines up to an empty line (only the
// content type is kept), then raw audio into gDjStreamBuffer and, when the DJ's
// calendar event asks, into a recording file.
//
// One object per connection, stepped by its listener; every step reads or writes what
// the socket takes now and never blocks. Errors end the connection through KILL.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/buffers.h"
#include "sources/dj/dj_protocol.h"

// false when the line holds no ':'; otherwise user is the text before the first ':'
// and password everything after it.
bool splitCredentials(const std::string &line, std::string &user, std::string &password);

class djProtocolBeacon : public djProtocol {
public:
    enum state { EMPTY = 0, NEEDPASS = 1, CHECKPASS = 2, KILL = 3, SENDREPLY = 4, GETICY = 5, GETSTREAM = 6 };

    // Bounds on what a peer may send before it is on air.
    static constexpr size_t kMaxLoginLine = 250;   // bytes, CR and LF not counted
    static constexpr int kMaxHeaderLines = 100;
    static constexpr uint32_t kBufferBytes = 1024; // the reply; one header line
    static constexpr size_t kStreamChunk = 16384;  // bytes per receive while streaming
    static constexpr int kRetryMicroseconds = 500000; // between run-permission requests

    djProtocolBeacon(const std::string &remoteAddress, unsigned remotePort);
    ~djProtocolBeacon() override;

    stepResult step(socketOps::tSOCKET s) override;
    // The login line has been read (the connection is then never closed to make room).
    bool established() const override { return m_state != EMPTY && m_state != NEEDPASS; }

    // What the headers said so far (for tests and the title updates).
    const std::string &decoderType() const { return m_decoderType; }
    const std::string &contentSubtype() const { return m_contentSubtype; }

private:
    using clock = std::chrono::steady_clock;
    using handler = void (djProtocolBeacon::*)(stepResult &, socketOps::tSOCKET);

    void stateEMPTY(stepResult &r, socketOps::tSOCKET s);
    void stateNEEDPASS(stepResult &r, socketOps::tSOCKET s);
    void stateCHECKPASS(stepResult &r, socketOps::tSOCKET s);
    void stateKILL(stepResult &r, socketOps::tSOCKET s);
    void stateSENDREPLY(stepResult &r, socketOps::tSOCKET s);
    void stateGETICY(stepResult &r, socketOps::tSOCKET s);
    void stateGETSTREAM(stepResult &r, socketOps::tSOCKET s);

    void processIcyLine();
    void openArchive();
    void writeArchive(const uint8_t *data, size_t n);
    void closeArchive();
    void debugState(const char *name);
    // True when more than autodumpsourcetime seconds have passed since from.
    static bool expired(clock::time_point from);

    const std::string m_remoteAddress;
    const unsigned m_remotePort;
    linearBuffer<nullLock> m_buffer{kBufferBytes};
    std::string m_login;
    std::string m_password;
    std::string m_line;
    int m_state = EMPTY;
    int m_nextState = EMPTY;
    clock::time_point m_stateTime;
    const clock::time_point m_acceptTime; // the login line is due within the time-out of this
    clock::time_point m_grantTime;        // the header block is due within the set-up deadline of this
    clock::time_point m_lastAsk;
    bool m_asked = false;
    int m_headerLines = 0;
    int m_recording = -1;
    std::string m_recordingPath;
    bool m_streaming = false;
    uint8_t m_archive = 0;
    std::string m_decoderType = "mp3";
    std::string m_contentSubtype = "mpeg";
    std::map<int, handler> m_states;
};
