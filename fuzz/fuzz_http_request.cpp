// The HTTP server's request reader on arbitrary bytes, delivered in arbitrary
// fragments: the first input byte chooses how the rest is cut up. Whatever arrives,
// the connection never crashes, keeps every entry within the reader's bounds, and
// ends once the peer has closed its side.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/net/http_server.h"
#include "fuzz/fuzz_support.h"

namespace {

void checkEntry(const httpServer_RequestEntry &e) {
    FUZZ_CHECK(!e.m_path.empty() && e.m_path[0] == '/');
    FUZZ_CHECK(e.m_path.find('?') == std::string::npos);
    FUZZ_CHECK(e.m_method.size() <= httpServer_limits::maxLineLength);
    FUZZ_CHECK(e.m_headers.size() <= httpServer_limits::maxHeaderLines);
    FUZZ_CHECK(e.m_body.size() <= httpServer_limits::maxBodySize);
    for (const auto &h : e.m_headers) {
        FUZZ_CHECK(h.first.size() <= httpServer_limits::maxLineLength);
        for (char c : h.first) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
}

bool pollAnswer(refPtr<httpServer_RequestEntry> e) {
    checkEntry(*e);
    e->m_response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(e->m_body.size()) +
                    "\r\n\r\n" + e->m_body;
    return true;
}

httpServer_SocketListener &listener() {
    static httpServer_SocketListener *l = [] {
        auto *n = new httpServer_SocketListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
        n->registerText("/t", "text/plain", "text");
        n->registerFile("/f", "text/xml", uniString::utf8("/nonexistent/wavehub-fuzz"));
        n->registerRequest("/api", 1);
        n->registerPollHandler("/echo", &pollAnswer, 2);
        return n;
    }();
    return *l;
}

struct session {
    refPtr<httpServer_ConnectionMachine> conn;
    int peer = -1;
    bool done = false;

    // Slices until the machine waits or has finished, answers what it queued for the
    // application and takes in what it sent.
    void step() {
        for (int round = 0; round < 64 && !done; ++round) {
            bool waiting = false;
            for (int i = 0; i < 10000 && !done && !waiting; ++i) {
                trigger t = conn->timeSlice();
                done = t.done;
                waiting = !t.runAgain;
            }
            bool progressed = false;
            while (refPtr<httpServer_RequestEntry> e = listener().requestQueuePop()) {
                checkEntry(*e);
                e->sendResponse(e->m_body.data(), static_cast<uint32_t>(e->m_body.size()), "text/xml");
                progressed = true;
            }
            char buf[65536];
            while (::recv(peer, buf, sizeof(buf), MSG_DONTWAIT) > 0) progressed = true;
            if (!progressed) return;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    session s;
    s.conn = refPtr<httpServer_ConnectionMachine>(new httpServer_ConnectionMachine(sv[0], listener()));
    s.peer = sv[1];

    // Fragment sizes: up to 2^(seed % 12) bytes each, from a small generator.
    const unsigned seed = data[0];
    const size_t maxFragment = size_t(1) << (seed % 12);
    uint32_t x = seed * 2654435761u + 1;
    size_t pos = 1;
    while (pos < size && !s.done) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const size_t n = std::min(size - pos, 1 + x % maxFragment);
        size_t sent = 0;
        for (int tries = 0; sent < n && !s.done && tries < 1000; ++tries) {
            const ssize_t w = ::send(s.peer, data + pos + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
            else
                s.step(); // the connection must read before more fits
        }
        pos += n;
        s.step();
    }
    ::shutdown(s.peer, SHUT_WR);
    for (int i = 0; i < 1000 && !s.done; ++i) s.step();
    FUZZ_CHECK(s.done); // every road ends once the peer has closed
    FUZZ_CHECK(s.conn->m_socket == -1);
    ::close(s.peer);
    return 0;
}
