#include <string>

#include "control/api/api_server.h"
#include "foundation/logger.h"

// The XML operations come with the admin API; until then every "/api" request is
// answered at once, so that no client waits for a reply that never comes.
bool processApiPost(refPtr<httpServer_RequestEntry> request) {
    static const std::string body =
        "<html><head><title>Not Implemented</title></head><body>Not Implemented<p>the admin API operations are "
        "not available in this build</body></html>";
    request->m_response = "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    request->notifyResponse();
    DLOG("[API] request answered 501: no API operations yet");
    return false;
}
