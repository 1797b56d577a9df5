// The base of both DJ protocols and their listeners.
//
// A DJ protocol object serves one accepted connection on a microServer listener and
// talks to the DJ manager (gDjManager) only through djProtocol: run permission after
// the login, continue permission on every step while it streams, done when it ends.
// djConnection<P> is the listener that makes a P for every accepted peer; each runs on
// its own thread as Tthread<djConnection<P> >, and stopping or deleting it ends every
// DJ broadcast it still carries.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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
