// The ICY relay's stream reader on arbitrary bytes from its server, over a socket pair:
// audio, the length bytes and the metadata blocks with their stream titles. The first
// two input bytes are the metadata interval (a signed 16-bit number: none, small and
// large intervals, and the negative ones the reader refuses). Whatever the bytes, every
// time slice reads or waits (no loop without progress), only the peer's close or a
// refused interval fails the connection, and the relay ring holds exactly the audio
// bytes, without the length bytes and metadata blocks a model of the format cuts out.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/input_rings.h"
#include "fuzz/fuzz_support.h"
#include "sources/relay/relay_beacon1.h"

namespace {

// The audio of a stream with that interval (0 or -1: all of it).
std::string audioOf(const std::string &b, int interval) {
    if (interval == 0 || interval == -1) return b;
    std::string audio;
    size_t at = 0;
    while (at < b.size()) {
        const size_t n = std::min(b.size() - at, static_cast<size_t>(interval));
        audio.append(b, at, n);
        at += n;
        if (at >= b.size()) break;
        at += 1 + static_cast<size_t>(static_cast<uint8_t>(b[at])) * 16;
    }
    return audio;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        createInputRings();
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    const int interval = static_cast<int16_t>(data[0] | (data[1] << 8));
    const std::string bytes(reinterpret_cast<const char *>(data + 2), size - 2);
    gRelayStreamBuffer->clear();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);

    std::string ring;
    bool failed = false;
    std::string failure;
    {
        relay_beacon1 relay(interval);
        size_t sent = 0;
        size_t slices = 0;
        bool closed = false;
        while (!failed) {
            if (sent < bytes.size()) {
                const ssize_t n = ::send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<size_t>(n);
            } else if (!closed) {
                ::shutdown(fds[1], SHUT_WR);
                closed = true;
            }
            // Slices while there is something to read (or the close to see).
            for (;;) {
                pollfd q{fds[0], POLLIN, 0};
                if (::poll(&q, 1, 0) == 0) break;
                const relayAction a = relay.timeSlice(fds[0]);
                FUZZ_CHECK(++slices < 4 * bytes.size() + 64);
                if (a.m_failed) {
                    failed = true;
                    failure = a.m_message;
                    break;
                }
                FUZZ_CHECK(a.m_wantsRead && !a.m_wantsWrite);
            }
        }
        ring.assign(gRelayStreamBuffer->lockedFill(), '\0');
        ring.resize(gRelayStreamBuffer->read(&ring[0], static_cast<uint32_t>(ring.size())));
    }
    FUZZ_CHECK(gRelayStreamBuffer->lockedFill() == 0); // the reader's end empties the ring

    if (interval < -1) {
        FUZZ_CHECK(failure.rfind("state_GetData Internal error", 0) == 0);
        FUZZ_CHECK(ring.empty());
    } else {
        FUZZ_CHECK(failure == "Connection closed by peer");
        FUZZ_CHECK(ring == audioOf(bytes, interval));
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
