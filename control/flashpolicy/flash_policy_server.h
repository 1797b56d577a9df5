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

// The largest policy document served: a policy is a few lines, and a file that is
// larger is not one.
constexpr size_t kMaxFlashPolicyBytes = 65536;

// Reads the policy document at path into text: a regular file of at most
// kMaxFlashPolicyBytes that parses as XML with the root element cross-domain-policy,
// so that no other file (the configuration, say) is ever served as the policy.
// "" when it is one; otherwise why not ("Flash policy file is missing", "... is too
// large", "... is not a policy document (" + reason + ")"), and text is empty.
std::string loadFlashPolicy(const std::string &path, std::string &text);

// Whole seconds of a clock that only moves forward.
using flashPolicyClock = int64_t (*)();
// CLOCK_MONOTONIC in whole seconds: the connections' idle clock.
int64_t flashPolicyMonotonicSeconds();

class flashPolicyProtocol : public microProtocol {
public:
    enum : int { EMPTY = 0, NEEDREQ = 1, KILL = 2, SENDREPLY = 3, CHECKREQ = 4 };

    // The whole request must arrive within this many seconds of the accept, and the
    // whole reply be taken within as many again: a peer that trickles bytes holds its
    // slot no longer.
    static constexpr int64_t kDeadlineSeconds = 10;
    // Printable characters kept of a request.
    static constexpr size_t kMaxRequestChars = 1024;
    // Bytes received on one connection, stored or not.
    static constexpr size_t kMaxReceivedBytes = 4096;
    // How much of an unknown request the error line shows.
    static constexpr size_t kLoggedRequestChars = 512;

    // The peer's address names it in the lines it causes. The clock is for tests.
    flashPolicyProtocol(const std::string &remoteAddress, unsigned remotePort,
                        flashPolicyClock clock = &flashPolicyMonotonicSeconds);
    ~flashPolicyProtocol() override;
    flashPolicyProtocol(const flashPolicyProtocol &) = delete;
    flashPolicyProtocol &operator=(const flashPolicyProtocol &) = delete;

    // Runs the current state's handler once; never throws and never blocks.
    stepResult step(socketOps::tSOCKET s) override;

    int state() const { return m_state; }
    // The whole request has been read (the connection is then never closed to make room).
    bool established() const override { return m_state == CHECKREQ || m_state == SENDREPLY; }

private:
    using handler = void (flashPolicyProtocol::*)(stepResult &result, socketOps::tSOCKET s);

    void stateEmpty(stepResult &result, socketOps::tSOCKET s);
    void stateNeedRequest(stepResult &result, socketOps::tSOCKET s);
    void stateKill(stepResult &result, socketOps::tSOCKET s);
    void stateSendReply(stepResult &result, socketOps::tSOCKET s);
    void stateCheckRequest(stepResult &result, socketOps::tSOCKET s);
    void loadReply();

    const std::string m_remoteAddress;
    int64_t m_deadlineStart = 0; // when the request, or the reply, began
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
