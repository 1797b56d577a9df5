// A TCP socket listening on every interface at a port the kernel picks, for tests that
// need a port something else already holds. Closed with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testSupport {

struct listeningSocket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    listeningSocket() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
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
