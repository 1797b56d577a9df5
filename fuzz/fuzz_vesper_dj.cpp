// The Vesper DJ protocol object on arbitrary bytes from its peer, over a socket pair:
// the frame reader and every message state. The first input byte picks a start (none,
// a login in the clear, a CIPHER and an enciphered login, or a login and a MIME type),
// so that the states after the login are reached too. Whatever the bytes, the object
// never reads past its buffer, ends within a bounded number of steps once the bytes
// are used up, and writes only whole reply frames.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/input_rings.h"
#include "fuzz/fuzz_support.h"
#include "outputs/vesper_frame.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol_vesp.h"

namespace {

std::string frame(uint16_t type, const std::string &payload) { return vespFormMessage(type, payload); }

std::string startOf(uint8_t pick) {
    const std::string key = "quench";
    const std::vector<uint8_t> k(key.begin(), key.end());
    switch (pick % 4) {
    case 1: return frame(vespType::AUTHENTICATIONREQUEST, "2:1:dj:pw");
    case 2:
        return frame(vespType::CIPHER, "2.1") +
               frame(vespType::AUTHENTICATIONREQUEST,
                     "2.1:1:" + vespEncodeCredential(k, "dj") + ":" + vespEncodeCredential(k, "pw"));
    case 3: return frame(vespType::AUTHENTICATIONREQUEST, "2.1:1:dj:pw") + frame(vespType::MSGMIMETYPE, "audio/mpeg");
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

// Steps until the object waits for bytes that are not there, or is done.
bool pump(djProtocolVesp &p, int fd, int &steps) {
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
        djProtocolVesp p("127.0.0.1", 1);
        int steps = 0;
        bool done = false;
        size_t at = 0;
        while (!done && at < bytes.size()) {
            const ssize_t n = ::send(fds[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) at += static_cast<size_t>(n);
            done = pump(p, fds[0], steps);
            char buf[4096];
            ssize_t got;
            while ((got = ::recv(fds[1], buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(got));
        }
        // The end of the peer ends the connection.
        ::shutdown(fds[1], SHUT_WR);
        if (!done) done = pump(p, fds[0], steps);
        FUZZ_CHECK(done);
        char buf[4096];
        ssize_t got;
        while ((got = ::recv(fds[1], buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(got));
    }
    FUZZ_CHECK(!w.manager.isDJActive());

    // Whole reply frames, each an "ACK" or "NAK" text with its zero byte.
    size_t at = 0;
    while (at < out.size()) {
        FUZZ_CHECK(out.size() - at >= kVespHeaderSize + 1);
        const uint8_t *f = reinterpret_cast<const uint8_t *>(out.data() + at);
        const uint32_t length = vespHeaderLength(f);
        FUZZ_CHECK(f[0] == kVespSync && length >= 4 && at + length + 7 <= out.size());
        FUZZ_CHECK(f[length + 5] == 0 && f[length + 6] == 0);
        const vespReply r = vespParseReply(f, length + 7);
        FUZZ_CHECK(r.fields[0] == "ACK" || r.fields[0] == "NAK");
        at += length + 7;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
