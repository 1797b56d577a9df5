// The Flash policy server: a listener of its own that answers the request
// "<policy-file-request/>" + a zero byte with the file named by flashpolicyfile and
// then closes the connection. Every connection serves one request; any failure closes
// it without a byte sent and is logged as "[FLASHPOLICYSERVER] " + the reason.
//
// The listener runs on its own thread (Tthread<flashPolicyServer>, held by the run in
// gFlashPolicyThread) and steps one flashPolicyProtocol per connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/buffers.h"
#include "foundation/net/micro_server.h"
#include "foundation/threading.h"
#include "foundation/unicode.h"

// Whole seconds of a clock that only moves forward.
using flashPolicyClock = int64_t (*)();
// CLOCK_MONOTONIC in whole seconds: the connections' idle clock.
int64_t flashPolicyMonotonicSeconds();

class flashPolicyProtocol : public microProtocol {
public:
    enum : int { EMPTY = 0, NEEDREQ = 1, KILL = 2, SENDREPLY = 3, CHECKREQ = 4 };

    // A connection that makes no progress for longer than this is closed.
    static constexpr int64_t kIdleSeconds = 10;
    // Printable characters kept of a request.
    static constexpr size_t kMaxRequestChars = 1024;
    // Bytes received on one connection, stored or not.
    static constexpr size_t kMaxReceivedBytes = 4096;
    // The largest policy file served.
    static constexpr int kMaxFileBytes = 1024 * 1024;
    // How much of an unknown request the error line shows.
    static constexpr size_t kLoggedRequestChars = 512;

    // The peer's address and port are not used further. The clock is for tests.
    flashPolicyProtocol(const std::string &remoteAddress, unsigned remotePort,
                        flashPolicyClock clock = &flashPolicyMonotonicSeconds);
    ~flashPolicyProtocol() override;
    flashPolicyProtocol(const flashPolicyProtocol &) = delete;
    flashPolicyProtocol &operator=(const flashPolicyProtocol &) = delete;

    // Runs the current state's handler once; never throws and never blocks.
    stepResult step(socketOps::tSOCKET s) override;

    int state() const { return m_state; }

private:
    using handler = void (flashPolicyProtocol::*)(stepResult &result, socketOps::tSOCKET s);

    void stateEmpty(stepResult &result, socketOps::tSOCKET s);
    void stateNeedRequest(stepResult &result, socketOps::tSOCKET s);
    void stateKill(stepResult &result, socketOps::tSOCKET s);
    void stateSendReply(stepResult &result, socketOps::tSOCKET s);
    void stateCheckRequest(stepResult &result, socketOps::tSOCKET s);
    void loadReply();

    int64_t m_lastActivity = 0;
    std::unique_ptr<linearBuffer<nullLock>> m_reply;
    int m_state = EMPTY;
    int m_nextState = 0;
    uniString::utf8 m_request;
    std::map<int, handler> m_stateTable;
    size_t m_received = 0; // every byte of the request, stored or not
    flashPolicyClock m_clock;
};

class flashPolicyServer : public microServer {
public:
    // Opens the port at once (1 to 65535; "Error opening port N because ..." otherwise)
    // with a maximum wait of one second per pass.
    explicit flashPolicyServer(int port);

    microProtocol *createProtocol(const std::string &address, int port) override;

    // The listener's loop; every connection still open is closed when it ends.
    int run();
};

// The run's Flash policy listener; null while there is none. Written on the main
// thread only.
extern Tthread<flashPolicyServer> *gFlashPolicyThread;

// The listener on flashpolicyserverport (nothing for port 0). A failure is logged as
// "[MAIN] " + its text and leaves no listener.
void startFlashPolicyServer();
void stopFlashPolicyServer();
void restartFlashPolicyServer();
