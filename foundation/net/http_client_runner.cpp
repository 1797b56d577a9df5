#include "foundation/net/http_client_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/utilities.h"

// ---------------------------------------------------------------------------------------
// Runner

httpClient_Runner::httpClient_Runner(const httpClient_RunnerWaits &waits) : m_waits(waits) {
    m_currentWait.tv_sec = 0;
    m_currentWait.tv_usec = m_waits.initialWait;
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) throw std::runtime_error("httpClient_Runner - Could not create its wake-up descriptor");
    try {
        start();
    } catch (...) {
        ::close(m_wakeFd);
        throw;
    }
}

httpClient_Runner::~httpClient_Runner() {
    {
        stackLock sl(m_stopGuard);
        m_stop = true;
    }
    wakeUp();
    join();
    stackLock sl(m_listLock);
    for (auto &c : m_connections) c->setRunner(nullptr);
    m_connections.clear();
    ::close(m_wakeFd);
}

void httpClient_Runner::wakeUp() {
    const uint64_t one = 1;
    // Fails only when the counter is full, and then a wake-up is pending anyway.
    ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    (void)n;
}

refPtr<httpClient_ConnectionMachine> httpClient_Runner::createConnection(const httpClient_Address &server) {
    refPtr<httpClient_ConnectionMachine> c(new httpClient_ConnectionMachine(server));
    addConnection(c);
    return c;
}

// The runner holds the list lock while it sleeps: the wake-up ends the sleep, and the
// gate keeps the list lock for this thread when the runner lets go of it.
void httpClient_Runner::addConnection(const refPtr<httpClient_ConnectionMachine> &connection) {
    stackLock gate(m_gate);
    wakeUp();
    stackLock list(m_listLock);
    connection->resetSocket();
    connection->setRunner(this);
    m_connections.push_back(connection);
}

void httpClient_Runner::removeConnection(const refPtr<httpClient_ConnectionMachine> &connection) {
    stackLock gate(m_gate);
    wakeUp();
    stackLock list(m_listLock);
    auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    if (it == m_connections.end()) {
        std::string where = connection ? connection->server().address + ":" + tos(connection->server().port)
                                       : std::string("(none)");
        throw std::logic_error(
            "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, trigger> >)"
            " Connection for " +
            where + " does not exist");
    }
    (*it)->setRunner(nullptr);
    (*it)->closeSocket();
    m_connections.erase(it);
}

uint32_t httpClient_Runner::nextWait(uint32_t currentWait, bool timedOut, const httpClient_RunnerWaits &waits) {
    if (!timedOut) return waits.initialWait;
    uint64_t next = static_cast<uint64_t>(currentWait) + waits.waitStep;
    return static_cast<uint32_t>(std::min<uint64_t>(next, waits.maximumWait));
}

// Sleeps until a socket is ready, the runner is woken or the nearest time-out of a
// connection comes. While some connection still has work or asks to be polled, the sleep
// is the short backing-off wait instead. Waits with ppoll: every descriptor fits.
void httpClient_Runner::waitForSockets(const std::vector<socketOps::tSOCKET> &readSockets,
                                       const std::vector<socketOps::tSOCKET> &writeSockets,
                                       const sliceSummary &summary) {
    std::vector<pollfd> fds;
    fds.reserve(readSockets.size() + writeSockets.size() + 1);
    fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
    auto add = [&fds](socketOps::tSOCKET s, short events) {
        if (s < 0) return;
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd == s) {
                fds[i].events |= events;
                return;
            }
        fds.push_back(pollfd{s, events, 0});
    };
    for (socketOps::tSOCKET s : readSockets) add(s, POLLIN);
    for (socketOps::tSOCKET s : writeSockets) add(s, POLLOUT);

    const bool shortWait = summary.unfinished || summary.waitMs == 0;
    timespec limit{};
    if (shortWait) {
        limit.tv_sec = m_currentWait.tv_sec;
        limit.tv_nsec = static_cast<long>(m_currentWait.tv_usec) * 1000;
    } else {
        limit.tv_sec = summary.waitMs / 1000;
        limit.tv_nsec = static_cast<long>(summary.waitMs % 1000) * 1000000L;
    }
    int rc = ::ppoll(fds.data(), fds.size(), shortWait || summary.waitMs > 0 ? &limit : nullptr, nullptr);
    if (rc > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        (void)n;
    }
    m_currentWait.tv_sec = 0;
    m_currentWait.tv_usec = shortWait ? nextWait(static_cast<uint32_t>(m_currentWait.tv_usec), rc == 0, m_waits)
                                      : m_waits.initialWait;
}

int httpClient_Runner::run() {
    for (;;) {
        {
            stackLock sl(m_stopGuard);
            if (m_stop) return 0;
        }
        m_listLock.lock();
        std::vector<socketOps::tSOCKET> readSockets, writeSockets;
        sliceSummary summary;
        try {
            timeSliceMachines(m_connections, readSockets, writeSockets, 5, &summary);
        } catch (const std::exception &e) {
            ELOG(std::string("[HTTP CLIENT] Connection step failed: ") + e.what());
            summary.unfinished = true; // the pass was cut short: come back soon
        } catch (...) {
            ELOG("[HTTP CLIENT] Connection step failed with an unknown exception");
            summary.unfinished = true;
        }
        waitForSockets(readSockets, writeSockets, summary);
        m_listLock.unlock();
        // A thread waiting to change the list holds the gate: let it in before the next pass.
        m_gate.lock();
        m_gate.unlock();
        m_listLock.lock();
        m_listLock.unlock();
    }
}

// ---------------------------------------------------------------------------------------
// Synchronous calls

void httpClient_Request::waitForResponse(const refPtr<httpClient_ConnectionMachine> &connection,
                                         refPtr<httpClient_RequestResponseEntry> &entry) {
    // The connection keeps a reference to the request: one made on the stack would be
    // deleted by it.
    if (refCount() == 0)
        throw std::logic_error("httpClient_Request::waitForResponse() - The request must be held by a refPtr");
    // Results of an earlier exchange of the same request are not this one's.
    while (popResponse()) {
    }
    connection->queueRequest(refPtr<httpClient_Request>(this));
    for (;;) {
        m_responseEvent.wait();
        while (refPtr<httpClient_RequestResponseEntry> e = popResponse()) {
            if (e->kind == httpClient_RequestResponseEntry::kindError) throw std::runtime_error(e->text);
            if (e->kind == httpClient_RequestResponseEntry::kindResponse) {
                entry = e;
                return;
            }
        }
    }
}

namespace {
// The parts of a result that the shorter forms of the synchronous calls hand out.
void copyOut(const httpClient_RequestResponseEntry &e, std::string *version, int *status,
             httpClient_HeaderMap *headers, std::string *body) {
    if (version) *version = e.version;
    if (status) *status = e.status;
    if (headers) *headers = e.headers;
    if (body) *body = e.body;
}
} // namespace

void httpClient_Request::waitForResponse(const refPtr<httpClient_ConnectionMachine> &connection,
                                         std::string &version, int &status, httpClient_HeaderMap &headers_,
                                         std::string &body_) {
    refPtr<httpClient_RequestResponseEntry> e;
    waitForResponse(connection, e);
    copyOut(*e, &version, &status, &headers_, &body_);
}

void httpClient_Request::waitForResponse(const refPtr<httpClient_ConnectionMachine> &connection, int &status,
                                         std::string &body_) {
    refPtr<httpClient_RequestResponseEntry> e;
    waitForResponse(connection, e);
    copyOut(*e, nullptr, &status, nullptr, &body_);
}

void httpClient_Request::waitForResponse(const refPtr<httpClient_ConnectionMachine> &connection,
                                         std::string &body_) {
    refPtr<httpClient_RequestResponseEntry> e;
    waitForResponse(connection, e);
    copyOut(*e, nullptr, nullptr, nullptr, &body_);
}

void httpClient_Request::executeOn(httpClient_Runner &runner, refPtr<httpClient_RequestResponseEntry> &entry) {
    httpClient_Address server(url.m_authority.m_host, httpClient_urlPort(url));
    refPtr<httpClient_ConnectionMachine> connection = runner.createConnection(server);
    try {
        waitForResponse(connection, entry);
    } catch (...) {
        runner.removeConnection(connection);
        throw;
    }
    runner.removeConnection(connection);
}

void httpClient_Request::executeOn(httpClient_Runner &runner, std::string &version, int &status,
                                   httpClient_HeaderMap &headers_, std::string &body_) {
    refPtr<httpClient_RequestResponseEntry> e;
    executeOn(runner, e);
    copyOut(*e, &version, &status, &headers_, &body_);
}

void httpClient_Request::executeOn(httpClient_Runner &runner, int &status, std::string &body_) {
    refPtr<httpClient_RequestResponseEntry> e;
    executeOn(runner, e);
    copyOut(*e, nullptr, &status, nullptr, &body_);
}

void httpClient_Request::executeOn(httpClient_Runner &runner, std::string &body_) {
    refPtr<httpClient_RequestResponseEntry> e;
    executeOn(runner, e);
    copyOut(*e, nullptr, nullptr, nullptr, &body_);
}

void httpClient_Request::execute(refPtr<httpClient_RequestResponseEntry> &entry) {
    httpClient_Runner runner;
    executeOn(runner, entry);
}

void httpClient_Request::execute(std::string &version, int &status, httpClient_HeaderMap &headers_,
                                 std::string &body_) {
    httpClient_Runner runner;
    executeOn(runner, version, status, headers_, body_);
}

void httpClient_Request::execute(int &status, std::string &body_) {
    httpClient_Runner runner;
    executeOn(runner, status, body_);
}

void httpClient_Request::execute(std::string &body_) {
    httpClient_Runner runner;
    executeOn(runner, body_);
}

void httpClient_get(const std::string &url, int &status, std::string &body) {
    httpClient_requestForUrl(url)->execute(status, body);
}
