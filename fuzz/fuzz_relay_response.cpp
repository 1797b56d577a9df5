// A relay's response head and URLs from arbitrary bytes: the input is read as a URL
// and as a response head. Only std::runtime_error leaves the parsers; a redirect's
// location never holds blanks or control bytes; a remote text in an error is cut.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sources/relay/relay_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        relayEvent e(text, 1);
        FUZZ_CHECK(!e.m_path.empty());
        (void)e.description();
    } catch (const std::runtime_error &) {
    }
    try {
        relayResponse r = relayParseResponse(text);
        if (r.m_kind == relayResponse::redirect) {
            FUZZ_CHECK(!r.m_location.empty());
            for (unsigned char c : r.m_location) FUZZ_CHECK(c > 0x20 && c != 0x7F);
        } else {
            relayStream s = relayChooseProtocol(r.m_headers);
            if (s.m_protocol == relayStream::icy) FUZZ_CHECK(s.m_parameter <= kRelayMaxMetaInterval);
        }
    } catch (const std::runtime_error &e) {
        FUZZ_CHECK(std::string(e.what()).size() <= kRelayRemoteTextLimit + 32);
    }
    return 0;
}
