/*
 * Serves one policy request on one connection as a state machine: EMPTY resets the fields, NEEDREQ
 * collects bytes up to a zero byte, CHECKREQ compares them with the one known request and loads
 * the policy file, SENDREPLY sends it and KILL ends the connection. Each step goes through
 * djDispatch with the state table, and progress is kept in the fields, so a state can stop at a
 * drained or full socket and resume later. Failures leave a state as exceptions.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "control/flashpolicy/flash_policy_server.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/xml.h"
#include "sources/dj/dj_protocol.h"

namespace {

const char kTag[] = "[FLASHPOLICYSERVER] ";
const char kPolicyRequest[] = "<policy-file-request/>";
const Vantor_logger::peerLineKind kFailedRequests{"[FLASHPOLICYSERVER] ", "failed requests"};

void debugState(const char *name) {
    if (gConfig.flashpolicyserverdebug()) DLOG(std::string(kTag) + "State " + name);
}

} // namespace

int64_t flashPolicyMonotonicSeconds() {
    // Monotonic, so that setting the wall clock neither cuts short nor stretches a deadline.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// An empty result means success and a filled text; otherwise the result is the reason and text
// stays empty, since it is filled only after every check.
std::string loadFlashPolicy(const std::string &path, std::string &text) {
    text.clear();
    const std::string missing = "Flash policy file is missing";
    // Non-blocking, so that a fifo in its place cannot hold the thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return missing;
    struct stat st;
    // Checked on the open descriptor, so the answer is about the file that is read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return missing;
    }
    // One byte more than allowed tells a file that grew since.
    std::string bytes;
    readUpTo(fd, kMaxFlashPolicyBytes + 1, bytes);
    ::close(fd);
    if (bytes.empty()) return missing;
    if (bytes.size() > kMaxFlashPolicyBytes) return "Flash policy file is too large";
    std::string reason;
    // Flash messages end in a zero byte, and a policy file may carry one: it is sent,
    // but is no part of the document.
    size_t documentEnd = bytes.size();
    while (documentEnd > 0 && bytes[documentEnd - 1] == '\0') --documentEnd;
    try {
        // A 500-byte document followed by one zero byte is parsed as 500 bytes but sent as 501.
        std::unique_ptr<xmlNode> root(xmlParse(bytes.data(), documentEnd));
        if (!root || root->name() != "cross-domain-policy") reason = "its root element is not cross-domain-policy";
    } catch (const std::exception &e) {
        reason = e.what();
    }
    if (!reason.empty()) return "Flash policy file is not a policy document (" + reason + ")";
    text.swap(bytes);
    return std::string();
}

flashPolicyProtocol::flashPolicyProtocol(const std::string &remoteAddress, unsigned, flashPolicyClock clock)
    : m_remoteAddress(remoteAddress), m_clock(clock ? clock : &flashPolicyMonotonicSeconds) {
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
    return djDispatch(*this, m_stateTable, m_state, KILL, kTag, s, m_remoteAddress, kFailedRequests);
}

void flashPolicyProtocol::stateEmpty(stepResult &result, socketOps::tSOCKET) {
    debugState("EMPTY");
    m_request.clear();
    m_received = 0;
    m_state = NEEDREQ;
    m_nextState = 0;
    // Set once for the whole request, so a peer that sends a byte now and then gains no time.
    m_deadlineStart = m_clock();
    result.waitRead();
}

void flashPolicyProtocol::stateNeedRequest(stepResult &result, socketOps::tSOCKET s) {
    debugState("NEEDREQ");
    bool zeroReceived = false;
    for (;;) {
        // Tested ahead of the deadline and the next recv, so a finished request is neither timed
        // out nor read past its zero byte.
        if (zeroReceived) {
            m_state = CHECKREQ;
            result.runAgain();
            return;
        }
        // Whole seconds are compared: a start at 100.9 counts as 100, so with a limit of L the
        // timeout needs a clock of at least L + 101.
        if (m_clock() - m_deadlineStart > kDeadlineSeconds)
            throw std::runtime_error("Timeout while waiting for request");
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
        // Bytes that are not kept count too, so an endless stream of them still ends.
        if (++m_received > kMaxReceivedBytes) throw std::runtime_error("Request length has been exceeded");
        // Other bytes are dropped, not refused: the 22 request characters followed by CR, LF and
        // zero count as 25 received but leave 22 to compare.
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

// The file as it is now, read anew for every request; nothing but a policy document
// is sent.
void flashPolicyProtocol::loadReply() {
    m_reply.reset();
    std::string text;
    const std::string refusal = loadFlashPolicy(gConfig.flashpolicyfile(), text);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    // Filled before it becomes m_reply, so a throw on the way leaves m_reply null, not half
    // written.
    auto buffer = std::make_unique<linearBuffer<nullLock>>(static_cast<uint32_t>(text.size()) + 100);
    buffer->writeTHROW(text, true);
    m_reply = std::move(buffer);
}

void flashPolicyProtocol::stateCheckRequest(stepResult &result, socketOps::tSOCKET) {
    debugState("CHECKREQ");
    if (m_request != uniString::utf8(kPolicyRequest)) {
        // stateNeedRequest kept only bytes 32 to 126, so no control byte reaches the message.
        std::string text = uniString::toLatin1(m_request, false);
        if (text.size() > kLoggedRequestChars) text.resize(kLoggedRequestChars);
        throw std::runtime_error("Unknown request " + text);
    }
    loadReply();
    m_state = SENDREPLY;
    m_nextState = KILL;
    // A new deadline for sending; time spent on the request is not counted against it.
    m_deadlineStart = m_clock();
    result.waitWrite();
}

void flashPolicyProtocol::stateSendReply(stepResult &result, socketOps::tSOCKET s) {
    debugState("SENDREPLY");
    if (!m_reply) throw std::runtime_error("Flash policy file is missing");
    // 0 is a full socket: wait until it takes more. Only a failed send is an error.
    const int sent = m_reply->sendTo(s);
    if (sent < 0) throw std::runtime_error("Socket error " + std::to_string(sent));
    // Tested before the deadline, so a reply whose last bytes went out late still counts as sent.
    if (m_reply->pending() == 0) {
        m_reply->reset();
        m_state = m_nextState;
        m_nextState = 0;
        result.runAgain();
        return;
    }
    // A peer that stops reading, or reads a byte now and then, would hold its slot.
    if (m_clock() - m_deadlineStart > kDeadlineSeconds) throw std::runtime_error("Timeout while sending reply");
    result.waitWrite();
}
