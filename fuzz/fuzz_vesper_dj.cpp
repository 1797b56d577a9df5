// The Vesper DJ protocol object on arbitrary bytes from its peer, over a socket pair:
// the frame reader and every message state. The first input byte picks a start (none,
// a login in the clear, a CIPHER and an enciphered login, or a login and a MIME type),
// so that the states after the login are reached too. Whatever the bytes, the object
// never reads past its buffer, ends within a bounded number of steps once the bytes
// are used up, and writes only whole reply frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/dj_fuzz_support.h"
#include "outputs/vesper_frame.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static djFuzzWorld w;
    if (size == 0) return 0;
    const std::string bytes = startOf(data[0]) + std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string out = runDjProtocol<djProtocolVesp>(w, bytes);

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
    return 0;
}
