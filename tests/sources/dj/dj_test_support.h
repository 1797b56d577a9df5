// Shared by the DJ listener tests: a Beacon or Vesper DJ listener on a fresh loopback
// port with a DJ manager and the DJ ring, a raw socket peer, and the Python DJ client
// fixtures.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/net/socket_ops.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol.h"
#include "sources/dj/dj_protocol_beacon.h"
#include "sources/dj/dj_protocol_vesp.h"

namespace djTest {

using Clock = std::chrono::steady_clock;
using beaconListener = Tthread<djConnection<djProtocolBeacon> >;

inline int freePort() {
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::bindTHROW(s, 0, "127.0.0.1");
    std::string a;
    int port = 0;
    socketOps::localNameTHROW(s, a, port);
    ::close(s);
    return port;
}

// A listener L (opened by its constructor) on a fresh loopback port, written to port.
// The port freePort() found is free only until it is closed: another test's connect or
// bind may take it before L binds it, so a few fresh ports are tried.
template <class L>
std::unique_ptr<L> listenOnFreePort(int &port) {
    for (int i = 0;; ++i) {
        port = freePort();
        try {
            return std::make_unique<L>(port);
        } catch (const std::runtime_error &) {
            if (i == 5) throw;
        }
    }
}

inline bool waitFor(const std::function<bool()> &cond, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The run's pieces a DJ connection needs: gDjManager with enabled accounts, the rings,
// and the listener thread. Everything is undone by the destructor.
template <class P>
class listenerRig {
public:
    using listener = Tthread<djConnection<P> >;
    listenerRig() {
        createInputRings();
        gDjManager = &m_manager;
        m_listener = listenOnFreePort<listener>(m_port);
        m_listener->start();
    }
    ~listenerRig() {
        stop();
        gDjManager = nullptr;
        deleteInputRings();
        gConfig.resetOptions();
    }
    void stop() {
        if (!m_listener) return;
        m_listener->stop();
        m_listener->join();
        m_listener.reset();
    }
    void addDJ(const std::string &login, const std::string &password, int priority, bool archive = false) {
        m_manager.addDJ(login, password, priority);
        m_manager.enableDJ(login, archive);
    }
    std::string onAir() {
        DJInfo d;
        std::string type, address;
        unsigned port = 0;
        return m_manager.getActiveDJ(d, type, address, port) ? d.m_login : std::string();
    }
    std::string contentType() {
        DJInfo d;
        std::string type, address;
        unsigned port = 0;
        m_manager.getActiveDJ(d, type, address, port);
        return type;
    }
    // Everything in the DJ ring, taken out.
    std::string drainRing() {
        std::string out;
        char buf[65536];
        uint32_t n;
        while ((n = gDjStreamBuffer->read(buf, sizeof buf)) > 0) out.append(buf, n);
        return out;
    }
    int port() const { return m_port; }
    djManager &manager() { return m_manager; }

private:
    djManager m_manager;
    int m_port = 0;
    std::unique_ptr<listener> m_listener;
};
using beaconRig = listenerRig<djProtocolBeacon>;
using vespRig = listenerRig<djProtocolVesp>;

// A DJ's side of the connection in bare socket calls.
struct peer {
    int fd = -1;
    // From the loopback address source (any of 127.0.0.0/8).
    explicit peer(int port, const std::string &source = "127.0.0.1") {
        fd = socketOps::createTCPSocketTHROW();
        socketOps::bindTHROW(fd, 0, source);
        socketOps::connectTHROW(fd, "127.0.0.1", port);
    }
    ~peer() { close(); }
    void close() {
        if (fd != -1) ::close(fd);
        fd = -1;
    }
    // Close with a reset instead of a FIN.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void send(const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // What arrives within ms (until the peer closes or want bytes came); closed tells
    // whether the server closed the connection.
    std::string receive(int ms, size_t want = SIZE_MAX, bool *closed = nullptr) {
        std::string got;
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        if (closed) *closed = false;
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the server closes the connection within ms.
    bool closedWithin(int ms) {
        bool closed = false;
        receive(ms, SIZE_MAX, &closed);
        return closed;
    }
};

// Sends text through a peer on its own thread, one byte every ms milliseconds, until
// it is all sent, the server closes the connection or the trickler is destroyed.
class trickler {
public:
    trickler(peer &p, const std::string &text, int ms) {
        m_thread = std::thread([this, &p, text, ms] {
            for (char c : text) {
                if (m_stop) return;
                if (::send(p.fd, &c, 1, MSG_NOSIGNAL) != 1) return;
                for (int waited = 0; waited < ms && !m_stop; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, ms - waited)));
            }
        });
    }
    ~trickler() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

inline const std::string kOk = "OK2\r\nicy-caps:11\r\n\r\n";
inline const std::string kRefused = "invalid password\r\n";
inline const std::string kHeaders =
    "icy-name:show\r\nicy-genre:test\r\nicy-url:http://127.0.0.1/\r\nicy-irc:\r\nicy-icq:\r\nicy-quill:\r\n"
    "icy-pub:0\r\ncontent-type:audio/mpeg\r\nicy-prebuffer:\r\nicy-br:128\r\n\r\n";

// Logs in and sends the headers; true when the login was granted.
inline bool login(peer &p, const std::string &login, const std::string &password, int ms = 5000) {
    p.send(login + ":" + password + "\r\n");
    if (p.receive(ms, kOk.size()) != kOk) return false;
    p.send(kHeaders);
    return true;
}

// A Python DJ client of tests/fixtures on its own thread; its printed reply line and
// exit status once it has ended.
class pythonClient {
public:
    explicit pythonClient(const std::string &args, const std::string &script = "dj_client.py") {
        m_thread = std::thread([this, args, script] {
            const std::string cmd = "/usr/bin/python3 " + std::string(WAVEHUB_FIXTURES) + "/" + script + " " + args;
            FILE *f = ::popen(cmd.c_str(), "r");
            if (!f) return;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) m_out.append(buf, n);
            m_status = ::pclose(f);
        });
    }
    ~pythonClient() { wait(); }
    void wait() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Everything the client printed.
    std::string output() {
        wait();
        return m_out;
    }
    // The reply as the client printed it (a Python bytes literal).
    std::string reply() {
        wait();
        const size_t nl = m_out.find('\n');
        return nl == std::string::npos ? m_out : m_out.substr(0, nl);
    }
    bool ok() {
        wait();
        return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
    }

private:
    std::thread m_thread;
    std::string m_out;
    int m_status = -1;
};

inline const std::string kOkLiteral = "b'OK2\\r\\nicy-caps:11\\r\\n\\r\\n'";
inline const std::string kRefusedLiteral = "b'invalid password\\r\\n'";

} // namespace djTest
