// The Beacon DJ protocol object on arbitrary bytes from its peer, over a socket pair:
// the login line, the header lines and the stream. The first input byte picks a start
// (none, the login line, or the login line and a header block), so that the later
// states are reached too. Whatever the bytes, the object ends within a bounded number
// of steps once the peer's bytes are used up, answers only with one of its replies (the
// grant, the refusal, or the 400 that tells an HTTP source client how this port logs in),
// leaves no DJ on air, and puts into the DJ ring exactly the bytes after a complete
// header block of a granted login (a model of the reader says which those are).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/dj_fuzz_support.h"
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

// What the reader makes of the bytes: the reply, and the stream that reaches the ring.
// An HTTP source client's request line is answered with a 400 whose text is the
// object's own: only its status line is checked.
struct expectation {
    std::string reply;
    bool httpRefusal = false;
    std::string stream;
};

const std::string kHttpRefusalStart = "HTTP/1.0 400 Bad Request\r\n";

// "PUT /mount HTTP/1.1" or "SOURCE /mount HTTP/1.0": a target, then the version.
bool isHttpSourceLogin(const std::string &line) {
    for (const std::string m : {"PUT ", "SOURCE "}) {
        if (line.compare(0, m.size(), m) != 0) continue;
        const size_t space = line.find(' ', m.size());
        if (space != std::string::npos && space > m.size() && line.compare(space + 1, 5, "HTTP/") == 0) return true;
    }
    return false;
}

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
    if (line == "!POKE") return e; // a probe: closed without a reply
    if (isHttpSourceLogin(line)) {
        e.httpRefusal = true;
        return e;
    }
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static djFuzzWorld w;
    if (size == 0) return 0;
    const std::string bytes = startOf(data[0]) + std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string out = runDjProtocol<djProtocolBeacon>(w, bytes);

    const expectation e = model(bytes);
    if (e.httpRefusal)
        FUZZ_CHECK(out.compare(0, kHttpRefusalStart.size(), kHttpRefusalStart) == 0);
    else
        FUZZ_CHECK(out == e.reply);
    std::string ring(gDjStreamBuffer->lockedFill(), '\0');
    ring.resize(gDjStreamBuffer->read(&ring[0], static_cast<uint32_t>(ring.size())));
    FUZZ_CHECK(ring == e.stream);
    return 0;
}
