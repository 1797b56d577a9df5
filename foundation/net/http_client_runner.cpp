#include "foundation/net/http_client_runner.h"

#include <poll.h>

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
    start();
}

httpClient_Runner::~httpClient_Runner() {
    {
        stackLock sl(m_stopGuard);
        m_stop = true;
    }
    join();
    stackLock sl(m_listLock);
    m_connections.clear();
}

refPtr<httpClient_ConnectionMachine> httpClient_Runner::createConnection(const httpClient_Address &server) {
    refPtr<httpClient_ConnectionMachine> c(new httpClient_ConnectionMachine(server));
    addConnection(c);
    return c;
}

void httpClient_Runner::addConnection(const refPtr<httpClient_ConnectionMachine> &connection) {
    stackLock gate(m_gate);
    stackLock list(m_listLock);
    connection->resetSocket();
    m_connections.push_back(connection);
}

void httpClient_Runner::removeConnection(const refPtr<httpClient_ConnectionMachine> &connection) {
    stackLock gate(m_gate);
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
    (*it)->closeSocket();
    m_connections.erase(it);
}

uint32_t httpClient_Runner::nextWait(uint32_t currentWait, bool timedOut, const httpClient_RunnerWaits &waits) {
    if (!timedOut) return waits.initialWait;
    uint64_t next = static_cast<uint64_t>(currentWait) + waits.waitStep;
    return static_cast<uint32_t>(std::min<uint64_t>(next, waits.maximumWait));
}

// The framework's wait counts milliseconds; the runner's waits are microseconds, so it
// waits with ppoll. Every descriptor fits: poll has no descriptor limit.
void httpClient_Runner::waitForSockets(const std::vector<socketOps::tSOCKET> &readSockets,
                                       const std::vector<socketOps::tSOCKET> &writeSockets) {
    std::vector<pollfd> fds;
    fds.reserve(readSockets.size() + writeSockets.size());
    auto add = [&fds](socketOps::tSOCKET s, short events) {
        if (s < 0) return;
        for (pollfd &p : fds)
            if (p.fd == s) {
                p.events |= events;
                return;
            }
        fds.push_back(pollfd{s, events, 0});
    };
    for (socketOps::tSOCKET s : readSockets) add(s, POLLIN);
    for (socketOps::tSOCKET s : writeSockets) add(s, POLLOUT);

    timespec limit{};
    limit.tv_sec = m_currentWait.tv_sec;
    limit.tv_nsec = static_cast<long>(m_currentWait.tv_usec) * 1000;
    int rc = ::ppoll(fds.data(), fds.size(), &limit, nullptr);
    m_currentWait.tv_sec = 0;
    m_currentWait.tv_usec = nextWait(static_cast<uint32_t>(m_currentWait.tv_usec), rc == 0, m_waits);
}

int httpClient_Runner::run() {
    for (;;) {
        {
            stackLock sl(m_stopGuard);
            if (m_stop) return 0;
        }
        m_listLock.lock();
        std::vector<socketOps::tSOCKET> readSockets, writeSockets;
        try {
            timeSliceMachines(m_connections, readSockets, writeSockets, 5);
        } catch (const std::exception &e) {
            ELOG(std::string("[HTTP CLIENT] Connection step failed: ") + e.what());
        } catch (...) {
            ELOG("[HTTP CLIENT] Connection step failed with an unknown exception");
        }
        waitForSockets(readSockets, writeSockets);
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
