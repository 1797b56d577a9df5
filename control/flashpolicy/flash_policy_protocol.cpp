#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "control/flashpolicy/flash_policy_server.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "sources/dj/dj_protocol.h"

namespace {

const char kTag[] = "[FLASHPOLICYSERVER] ";
const char kPolicyRequest[] = "<policy-file-request/>";

void debugState(const char *name) {
    if (gConfig.flashpolicyserverdebug()) DLOG(std::string(kTag) + "State " + name);
}

} // namespace

int64_t flashPolicyMonotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

flashPolicyProtocol::flashPolicyProtocol(const std::string &, unsigned, flashPolicyClock clock)
    : m_clock(clock ? clock : &flashPolicyMonotonicSeconds) {
    m_stateTable[EMPTY] = &flashPolicyProtocol::stateEmpty;
    m_stateTable[NEEDREQ] = &flashPolicyProtocol::stateNeedRequest;
    m_stateTable[KILL] = &flashPolicyProtocol::stateKill;
    m_stateTable[SENDREPLY] = &flashPolicyProtocol::stateSendReply;
    m_stateTable[CHECKREQ] = &flashPolicyProtocol::stateCheckRequest;
}

flashPolicyProtocol::~flashPolicyProtocol() {
    djFinalKill(*this, &flashPolicyProtocol::stateKill, std::string(kTag) + "~flashPolicyProtocol() - ");
}

stepResult flashPolicyProtocol::step(socketOps::tSOCKET s) {
    return djDispatch(*this, m_stateTable, m_state, KILL, kTag, s);
}

void flashPolicyProtocol::stateEmpty(stepResult &result, socketOps::tSOCKET) {
    debugState("EMPTY");
    m_request.clear();
    m_received = 0;
    m_state = NEEDREQ;
    m_nextState = 0;
    m_lastActivity = m_clock();
    result.waitRead();
}

void flashPolicyProtocol::stateNeedRequest(stepResult &result, socketOps::tSOCKET s) {
    debugState("NEEDREQ");
    bool zeroReceived = false;
    for (;;) {
        if (zeroReceived) {
            m_state = CHECKREQ;
            result.runAgain();
            return;
        }
        if (m_clock() - m_lastActivity > kIdleSeconds) throw std::runtime_error("Timeout while waiting for request");
        unsigned char b = 0;
        const ssize_t n = ::recv(s, &b, 1, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                result.waitRead();
                return;
            }
            if (errno == EINTR) continue;
            throw std::runtime_error("Socket error " + std::to_string(errno));
        }
        if (n == 0) throw std::runtime_error("Remote socket was closed while waiting for request");
        m_lastActivity = m_clock();
        // Bytes that are not kept count too, so an endless stream of them still ends.
        if (++m_received > kMaxReceivedBytes) throw std::runtime_error("Request length has been exceeded");
        if (b >= 32 && b <= 126) {
            m_request.push_back(b);
            if (m_request.size() > kMaxRequestChars) throw std::runtime_error("Request length has been exceeded");
        }
        zeroReceived = b == 0;
    }
}

void flashPolicyProtocol::stateKill(stepResult &result, socketOps::tSOCKET) {
    debugState("KILL");
    m_state = EMPTY;
    m_request.clear();
    result.done();
}

// The file as it is now, read anew for every request; at most kMaxFileBytes, and
// exactly the bytes read are sent. Nothing read leaves no reply.
void flashPolicyProtocol::loadReply() {
    m_reply.reset();
    const uniString::utf8 name(gConfig.flashpolicyfile());
    const int size = fileSize(name);
    if (size <= 0) return;
    if (size > kMaxFileBytes) throw std::runtime_error("Flash policy file is too large");
    FILE *f = fileOpen(name, "rb");
    if (!f) return;
    auto buffer = std::make_unique<linearBuffer<nullLock>>(static_cast<uint32_t>(size) + 100);
    uint32_t got = 0;
    for (;;) {
        const uint32_t n = buffer->fillFrom(
            [f](uint8_t *to, uint32_t room) { return static_cast<uint32_t>(std::fread(to, 1, room, f)); }, false);
        if (n == 0) break;
        got += n;
    }
    std::fclose(f);
    if (got > 0) m_reply = std::move(buffer);
}

void flashPolicyProtocol::stateCheckRequest(stepResult &result, socketOps::tSOCKET) {
    debugState("CHECKREQ");
    if (m_request != uniString::utf8(kPolicyRequest)) {
        std::string text = uniString::toLatin1(m_request, false);
        if (text.size() > kLoggedRequestChars) text.resize(kLoggedRequestChars);
        throw std::runtime_error("Unknown request " + text);
    }
    loadReply();
    if (!m_reply) throw std::runtime_error("Flash policy file is missing");
    m_state = SENDREPLY;
    m_nextState = KILL;
    m_lastActivity = m_clock();
    result.waitWrite();
}

void flashPolicyProtocol::stateSendReply(stepResult &result, socketOps::tSOCKET s) {
    debugState("SENDREPLY");
    if (!m_reply) throw std::runtime_error("Flash policy file is missing");
    // 0 is a full socket: wait until it takes more. Only a failed send is an error.
    const int sent = m_reply->sendTo(s);
    if (sent < 0) throw std::runtime_error("Socket error " + std::to_string(sent));
    const int64_t now = m_clock();
    if (sent > 0) m_lastActivity = now;
    if (m_reply->pending() == 0) {
        m_reply->reset();
        m_state = m_nextState;
        m_nextState = 0;
        result.runAgain();
        return;
    }
    // A peer that stops reading would hold its connection for ever.
    if (now - m_lastActivity > kIdleSeconds) throw std::runtime_error("Timeout while sending reply");
    result.waitWrite();
}
