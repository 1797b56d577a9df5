/*
 * Runs the policy listener in its own thread, with one protocol object per connection. One global
 * pointer, null while no listener exists, holds it without a lock; starting does not look for a
 * running listener, so stopping comes first, as in the restart.
 */
#include "control/flashpolicy/flash_policy_server.h"

#include <exception>
#include <string>

#include "config/config.h"
#include "foundation/logger.h"
#include "sources/dj/dj_protocol.h"

Tthread<flashPolicyServer> *gFlashPolicyThread = nullptr;

flashPolicyServer::flashPolicyServer(int port) : microServer(djListenerPort(port), 1) {}

microProtocol *flashPolicyServer::createProtocol(const std::string &address, int port) {
    return new flashPolicyProtocol(address, static_cast<unsigned>(port));
}

int flashPolicyServer::run() {
    const int r = microServer::run();
    closeAllConnections();
    return r;
}

void startFlashPolicyServer() {
    const long long port = gConfig.flashpolicyserverport();
    if (port == 0) return;
    try {
        gFlashPolicyThread = new Tthread<flashPolicyServer>(static_cast<int>(port));
        ILOG("[MAIN] Flash policy server receiver thread starting");
        gFlashPolicyThread->start();
    } catch (const std::exception &e) {
        // Frees the listener when start threw; when the constructor threw, the pointer is still
        // null and this does nothing.
        stopFlashPolicyServer();
        ELOG(std::string("[MAIN] ") + e.what());
    }
}

void stopFlashPolicyServer() {
    Tthread<flashPolicyServer> *listener = gFlashPolicyThread;
    if (!listener) return;
    listener->stop();
    // Waits for the thread to end, since it uses the object deleted next.
    listener->join();
    delete listener;
    gFlashPolicyThread = nullptr;
}

void restartFlashPolicyServer() {
    stopFlashPolicyServer();
    startFlashPolicyServer();
}
