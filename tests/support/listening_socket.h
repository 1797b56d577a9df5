// Ports for tests of listeners: consecutive free ports below the ephemeral range, and a
// TCP socket listening on every interface that holds a port something else must find
// taken. The socket is closed with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <random>

namespace testSupport {

// The first of count consecutive ports free at the moment of asking (the DJ receivers
// take djport and djport + 1), below the ephemeral range, so that no outgoing connection
// takes one before the listener under test binds it; -1 when none were found.
inline int freePorts(int count) {
    static std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int p = 20000 + static_cast<int>(pick() % 12000);
        bool free = true;
        for (int q = p; q < p + count; ++q) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(q));
            free = free && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            ::close(fd);
        }
        if (free) return p;
    }
    return -1;
}

struct listeningSocket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    // On the port, or on one the kernel picks (0).
    explicit listeningSocket(int at = 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(at));
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~listeningSocket() { ::close(fd); }
    listeningSocket(const listeningSocket &) = delete;
    listeningSocket &operator=(const listeningSocket &) = delete;
};

} // namespace testSupport
