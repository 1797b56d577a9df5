// Idle peers that hold a listener's slots: `perAddress` connections from each of
// `addresses` loopback addresses (127.0.3.1, 127.0.3.2, ...; loopback routes all of
// 127.0.0.0/8), each one opened again as soon as the listener closes it or its connect
// fails, and never sending a byte. One thread drives them all with non-blocking
// connects and poll, until the object is destroyed.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testSupport {

class churningPeers {
public:
    churningPeers(int port, int addresses, int perAddress) : m_port(port) {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < perAddress; ++i) m_peers.push_back(peer{-1, false, sourceOf(a)});
        for (auto &p : m_peers) open(p);
        m_thread = std::thread([this] { run(); });
    }
    ~churningPeers() {
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        m_thread.join();
        for (auto &p : m_peers)
            if (p.fd != -1) ::close(p.fd);
        ::close(m_wake);
    }
    churningPeers(const churningPeers &) = delete;
    churningPeers &operator=(const churningPeers &) = delete;

    // Connections the listener ended (or refused) so far, each one opened again.
    uint64_t reopened() const { return m_reopened; }
    // The address of the a-th source.
    static std::string sourceOf(int a) { return "127.0.3." + std::to_string(1 + a); }

private:
    struct peer {
        int fd;
        bool connected;
        std::string source;
    };

    void open(peer &p) {
        p.connected = false;
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        // The port is picked at connect, so that many sockets of one source do not run
        // out of ports bound before their destination is known.
        ::setsockopt(p.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, p.source.c_str(), &from.sin_addr);
        ::bind(p.fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(p.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) p.connected = true;
    }

    void reopen(peer &p) {
        ::close(p.fd);
        ++m_reopened;
        open(p);
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back(pollfd{m_wake, POLLIN, 0});
            for (const auto &p : m_peers) fds.push_back(pollfd{p.fd, static_cast<short>(p.connected ? POLLIN : POLLOUT), 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            for (size_t i = 0; i < m_peers.size(); ++i) {
                const short ev = fds[i + 1].revents;
                if (!ev) continue;
                peer &p = m_peers[i];
                if (!p.connected) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0 || (ev & (POLLERR | POLLHUP)))
                        reopen(p);
                    else
                        p.connected = true;
                    continue;
                }
                char c;
                const ssize_t n = ::recv(p.fd, &c, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) reopen(p);
            }
        }
    }

    const int m_port;
    std::vector<peer> m_peers;
    int m_wake = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<uint64_t> m_reopened{0};
    std::thread m_thread;
};

} // namespace testSupport
