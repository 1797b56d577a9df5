#include "sources/dj/dj_protocol.h"

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "sources/dj/dj_manager.h"

Tthread<djConnection<djProtocolBeacon> > *gBeaconDjListener = nullptr;
Tthread<djConnection<djProtocolVesp> > *gVespDjListener = nullptr;

int djProtocol::requestRunPermission(const std::string &name, const std::string &password,
                                     const std::string &remoteAddress, unsigned remotePort, uint8_t &archive) {
    m_djName = name;
    m_djPassword = password;
    if (!gDjManager) return djManager::kDenied;
    const int r = gDjManager->requestRunPermission(name, password, remoteAddress, remotePort, archive);
    if (r == djManager::kGranted) m_registeredActive = true;
    return r;
}

int djProtocol::requestContinuePermission(const std::string &name, const std::string &password,
                                          const std::string &contentType) {
    if (!gDjManager) return djManager::kNotYet;
    return gDjManager->requestContinuePermission(name, password, contentType);
}

void djProtocol::done() {
    if (m_registeredActive && gDjManager) gDjManager->djDone(m_djName);
    m_registeredActive = false;
}

int djListenerPort(int port) {
    if (port < 1 || port > 65535)
        throw std::runtime_error("Error opening port " + std::to_string(port) + " because the port is out of range");
    return port;
}

bool djAskDue(bool &asked, std::chrono::steady_clock::time_point &last, std::chrono::steady_clock::time_point now,
              int64_t periodUs, stepResult &r) {
    if (asked) {
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        if (us < periodUs) {
            r.runAgain();
            r.m_timeoutSeconds = 0;
            r.m_timeoutMicroseconds = static_cast<int32_t>(periodUs - us);
            return false;
        }
    }
    asked = true;
    last = now;
    return true;
}

bool djTimedOut(std::chrono::steady_clock::time_point from) {
    const int64_t limitMs = static_cast<int64_t>(gConfig.autodumpsourcetime()) * 1000;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    return ms > limitMs;
}

std::atomic<int> gDjSetupDeadlineMs{kDjSetupDeadlineMs};

bool djSetupOverdue(std::chrono::steady_clock::time_point from) {
    return std::chrono::steady_clock::now() - from > std::chrono::milliseconds(gDjSetupDeadlineMs.load());
}

std::string djSetupOverdueDetail(const std::string &what) {
    return ": the " + what + " was not complete within " + tos(gDjSetupDeadlineMs.load() / 1000.0) +
           " s of the login";
}

void djLogError(const std::string &line) { ELOG(line); }

void djLogError(const std::string &address, const Vantor_logger::peerLineKind &kind, const std::string &line) {
    PEER_ELOG(address, kind, line);
}
