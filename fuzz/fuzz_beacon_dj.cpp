// The Beacon DJ protocol object on arbitrary bytes from its peer, over a socket pair:
// the login line, the header lines and the stream. The first input byte picks a start
// (none, the login line, or the login line and a header block), so that the later
// states are reached too. Whatever the bytes, the object ends within a bounded number
// of steps once the peer's bytes are used up, answers only with one of its two replies,
// leaves no DJ on air, and puts into the DJ ring exactly the bytes after a complete
// header block of a granted login (a model of the reader says which those are).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/input_rings.h"
#include "fuzz/fuzz_support.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol_beacon.h"

namespace {

const std::string kOk = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string kRefused = "invalid password\r\n";

std::string startOf(uint8_t pick) {
    switch (pick % 3) {
    case 1: return "dj:pw\r\n";
    case 2: return "dj:pw\r\nicy-name:x\r\ncontent-type:audio/mpeg\r\n\r\n";
    default: return "";
    }
}

struct world {
    world() {
        createInputRings();
        gDjManager = &manager;
        manager.addDJ("dj", "pw", 1);
        manager.enableDJ("dj", false);
    }
    djManager manager;
};

// What the reader makes of the bytes: the reply, and the stream that reaches the ring.
struct expectation {
    std::string reply;
    std::string stream;
};

// One line up to its LF (CR and LF left out); false when the bytes end first.
bool takeLine(const std::string &b, size_t &at, std::string &line, size_t limit, bool &tooLong) {
    line.clear();
    tooLong = false;
    while (at < b.size()) {
        const char c = b[at++];
        if (c == '\n') return true;
        if (c != '\r') line += c;
        if (line.size() > limit) {
            tooLong = true;
            return false;
        }
    }
    return false;
}

expectation model(const std::string &b) {
    expectation e;
    size_t at = 0;
    std::string line;
    bool tooLong = false;
    if (!takeLine(b, at, line, djProtocolBeacon::kMaxLoginLine, tooLong)) return e;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return e;
    if (line.substr(0, colon) != "dj" || line.substr(colon + 1) != "pw") {
        e.reply = kRefused;
        return e;
    }
    e.reply = kOk;
    int headers = 0;
    for (;;) {
        if (!takeLine(b, at, line, djProtocolBeacon::kBufferBytes, tooLong)) return e;
        if (line.empty()) break;
        if (++headers > djProtocolBeacon::kMaxHeaderLines) return e;
    }
    if (headers == 0) return e;
    e.stream = b.substr(at);
    return e;
}

// Steps until the object waits for bytes that are not there, or is done.
bool pump(djProtocolBeacon &p, int fd, int &steps) {
    for (; steps < 200000; ++steps) {
        const stepResult r = p.step(fd);
        if (r.m_done) return true;
        if (r.m_waitRead) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 0) == 0) return false;
        }
    }
    FUZZ_CHECK(false); // a step loop that never waits
    return true;
}

void takeAll(int fd, std::string &out) {
    char buf[4096];
    ssize_t got;
    while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(got));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static world w;
    if (size == 0) return 0;
    gDjStreamBuffer->clear();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);

    const std::string bytes = startOf(data[0]) + std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string out;
    {
        djProtocolBeacon p("127.0.0.1", 1);
        int steps = 0;
        bool done = false;
        size_t at = 0;
        while (!done && at < bytes.size()) {
            const ssize_t n = ::send(fds[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) at += static_cast<size_t>(n);
            done = pump(p, fds[0], steps);
            takeAll(fds[1], out);
        }
        // The end of the peer ends the connection.
        ::shutdown(fds[1], SHUT_WR);
        if (!done) done = pump(p, fds[0], steps);
        FUZZ_CHECK(done);
        takeAll(fds[1], out);
    }
    FUZZ_CHECK(!w.manager.isDJActive());

    const expectation e = model(bytes);
    FUZZ_CHECK(out == e.reply);
    std::string ring(gDjStreamBuffer->lockedFill(), '\0');
    ring.resize(gDjStreamBuffer->read(&ring[0], static_cast<uint32_t>(ring.size())));
    FUZZ_CHECK(ring == e.stream);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
