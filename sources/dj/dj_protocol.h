// The base of both DJ protocols and their listeners.
//
// A DJ protocol object serves one accepted connection on a microServer listener and
// talks to the DJ manager (gDjManager) only through djProtocol: run permission after
// the login, continue permission on every step while it streams, done when it ends.
// djConnection<P> is the listener that makes a P for every accepted peer; each runs on
// its own thread as Tthread<djConnection<P> >, and stopping or deleting it ends every
// DJ broadcast it still carries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "foundation/logger.h"
#include "foundation/net/micro_server.h"
#include "foundation/threading.h"

class djProtocol : public microProtocol {
public:
    ~djProtocol() override = default;

protected:
    // 0 granted (the connection is then the one on air), 1 ask again later, 2 denied.
    int requestRunPermission(const std::string &name, const std::string &password, const std::string &remoteAddress,
                             unsigned remotePort, uint8_t &archive);
    // 0 go on, 1 stop.
    int requestContinuePermission(const std::string &name, const std::string &password,
                                  const std::string &contentType);
    // Ends the broadcast in the manager once, and only when this connection was granted.
    void done();

    bool m_registeredActive = false;
    std::string m_djName;
    std::string m_djPassword;
};

// True when more than autodumpsourcetime seconds have passed since from.
bool djTimedOut(std::chrono::steady_clock::time_point from);

// A granted DJ holds the air from its login on, so its whole set-up (the Beacon header
// block, the Vesper negotiation up to STANDBY or the first audio) is due within this
// long of the grant however it trickles in; an encoder sends it at once, and 10 s is a
// streaming server's usual source time-out. Tests shorten gDjSetupDeadlineMs.
constexpr int kDjSetupDeadlineMs = 10000;
extern std::atomic<int> gDjSetupDeadlineMs;
// True when the set-up granted at from is overdue.
bool djSetupOverdue(std::chrono::steady_clock::time_point from);
// ": the <what> was not complete within N s of the login", the detail of that error.
std::string djSetupOverdueDetail(const std::string &what);
// An error line of a DJ protocol.
void djLogError(const std::string &line);
// An error line that the peer at address caused, limited per address and kind.
void djLogError(const std::string &address, const Vantor_logger::peerLineKind &kind, const std::string &line);
// Paces a connection's run-permission requests by its own clock (other connections'
// activity may step it far more often): true when a request is due now (asked and last
// are updated); otherwise r is set to come back when periodUs since the last has passed.
bool djAskDue(bool &asked, std::chrono::steady_clock::time_point &last, std::chrono::steady_clock::time_point now,
              int64_t periodUs, stepResult &r);

// One step of a DJ protocol's state machine: the handler of `state` (std::runtime_error
// "Unknown state N" for a number without one). Any exception is logged as tag + its
// text ("Unknown exception" for others), as a line the peer at address caused (of
// kind errorKind); the state becomes kill and the step asks to run again.
template <class P>
stepResult djDispatch(P &protocol, const std::map<int, void (P::*)(stepResult &, socketOps::tSOCKET)> &states,
                      int &state, int kill, const std::string &tag, socketOps::tSOCKET s, const std::string &address,
                      const Vantor_logger::peerLineKind &errorKind) {
    stepResult r;
    r.clear();
    try {
        auto it = states.find(state);
        if (it == states.end()) throw std::runtime_error("Unknown state " + std::to_string(state));
        (protocol.*(it->second))(r, s);
    } catch (const std::exception &e) {
        djLogError(address, errorKind, tag + e.what());
        state = kill;
        r.runAgain();
    } catch (...) {
        djLogError(address, errorKind, tag + "Unknown exception");
        state = kill;
        r.runAgain();
    }
    return r;
}

// A destructor's last run of the kill handler; what it throws is logged after prefix.
template <class P>
void djFinalKill(P &protocol, void (P::*kill)(stepResult &, socketOps::tSOCKET), const std::string &prefix) {
    try {
        stepResult r;
        (protocol.*kill)(r, -1);
    } catch (const std::exception &e) {
        djLogError(prefix + e.what());
    } catch (...) {
        djLogError(prefix + "Unknown exception");
    }
}

// A port the listeners can open: 1 to 65535 ("Error opening port N because the port is
// out of range" otherwise; 0 would bind a random port).
int djListenerPort(int port);

template <class P>
class djConnection : public microServer {
public:
    // Opens the port at once, with a maximum wait of one second per pass.
    explicit djConnection(int port) : microServer(djListenerPort(port), 1) {}

    microProtocol *createProtocol(const std::string &address, int port) override {
        return new P(address, static_cast<unsigned>(port));
    }

    // The listener's loop; when it ends, every connection still held is closed, so
    // the DJ on air is off air once the thread has ended.
    int run() {
        int r = microServer::run();
        closeAllConnections();
        return r;
    }
};

class djProtocolBeacon;
class djProtocolVesp;

// The run's listeners, owned by the application service; null while not running.
extern Tthread<djConnection<djProtocolBeacon> > *gBeaconDjListener;
extern Tthread<djConnection<djProtocolVesp> > *gVespDjListener;
