// The admin API's request parsing over arbitrary bytes: the first line is the
// content-type header, the rest the form body. Every reply is a whole HTTP response
// whose Content-Length is its body's length, and every XML reply parses.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "control/api/api_request.h"
#include "foundation/threading.h"
#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nl = input.find('\n');
    const std::string contentType = nl == std::string::npos ? input : input.substr(0, nl);
    const std::string body = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    // Operations that change the configuration or the stop flag start from the same
    // state each time.
    gConfig.resetOptions();
    gRestartPending = false;
    setStopFlag(false);

    apiPostResult r;
    try {
        r = processApiPost(contentType, body);
    } catch (const std::exception &) {
        return 0; // passed on to the main loop's handler, which logs it
    }
    FUZZ_CHECK(r.response.rfind("HTTP/1.1 ", 0) == 0);
    const size_t head = r.response.find("\r\n\r\n");
    FUZZ_CHECK(head != std::string::npos);
    const std::string reply = r.response.substr(head + 4);
    const size_t cl = r.response.find("Content-Length: ");
    FUZZ_CHECK(cl != std::string::npos && cl < head);
    FUZZ_CHECK(std::stoul(r.response.substr(cl + 16)) == reply.size());
    if (r.response.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n", 0) == 0) {
        std::unique_ptr<xmlNode> root(xmlParseString(reply)); // throws on a malformed reply
        FUZZ_CHECK(root != nullptr);
    }
    return 0;
}
