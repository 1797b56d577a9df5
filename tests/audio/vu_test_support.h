// Helpers of the VU meter tests: the admin server's VU paths on a loopback HTTP server
// (registered as the admin server will register them), and a raw-socket client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "audio/vu_meter.h"
#include "audio/vu_meter_stream.h"
#include "config/option_types.h"
#include "foundation/net/http_server.h"
#include "foundation/net/socket_ops.h"

namespace vuTest {

inline void leftHandler(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET s) {
    if (VUPush *v = gVU.load()) v->addLeftClient(s);
    else socketOps::close(s);
}

inline void rightHandler(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET s) {
    if (VUPush *v = gVU.load()) v->addRightClient(s);
    else socketOps::close(s);
}

inline void levelStreamHandler(refPtr<httpServer_RequestEntry> e, socketOps::tSOCKET s) {
    std::map<std::string, std::string> params;
    for (const auto &kv : e->m_query)
        params[std::string(kv.first.begin(), kv.first.end())] = std::string(kv.second.begin(), kv.second.end());
    vuMeterStream::start(paramAsInt(params, "period", 100), s);
}

// An HTTP server on 127.0.0.1 with "/vumeterleft", "/vumeterright" and "/vu.bin".
struct server {
    httpServer_Runner *runner = new httpServer_Runner();
    refPtr<httpServer_ListenerMachine> listener;
    int port = 0;
    server() {
        listener = runner->createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
        port = listener->localEndpoint().m_port;
        listener->registerHandler("/vumeterleft", &leftHandler, 0);
        listener->registerHandler("/vumeterright", &rightHandler, 0);
        listener->registerHandler("/vu.bin", &levelStreamHandler, 0);
    }
    ~server() {
        delete runner;
        listener = refPtr<httpServer_ListenerMachine>();
    }
};

inline int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A client connection that sent "GET path"; closed with the object.
struct client {
    int fd = -1;
    bool eof = false;
    std::string got;

    client(int port, const std::string &path, int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) eof = true;
    }
    ~client() { close(); }
    void close() {
        if (fd != -1) ::close(fd);
        fd = -1;
    }
    // Reads for ms milliseconds (or until end of stream); returns what came.
    std::string readFor(int ms) {
        const size_t before = got.size();
        const int64_t end = nowMs() + ms;
        while (!eof) {
            const int64_t left = end - nowMs();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) eof = true;
            else got.append(buf, static_cast<size_t>(n));
        }
        return got.substr(before);
    }
    // Reads until at least n bytes came in all, end of stream or ms passed.
    bool waitFor(size_t n, int ms) {
        const int64_t end = nowMs() + ms;
        while (got.size() < n && !eof && nowMs() < end) readFor(static_cast<int>(std::min<int64_t>(20, end - nowMs())));
        return got.size() >= n;
    }
    // Reads until end of stream or ms passed; true at end of stream.
    bool waitForEof(int ms) {
        const int64_t end = nowMs() + ms;
        while (!eof && nowMs() < end) readFor(static_cast<int>(std::min<int64_t>(50, end - nowMs())));
        return eof;
    }
};

} // namespace vuTest
