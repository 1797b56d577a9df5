// The admin HTTP server: one listening socket on the option adminport, the command
// paths queued for the main thread, the VU paths answered on the server thread and
// the static policy file; Basic authentication of the queued requests and the 200
// reply through which commands and API operations answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/net/http_server.h"
#include "foundation/threading.h"

// The code each queued path carries to the main thread.
namespace webEventCode {
constexpr int api = 1;
constexpr int quit = 2;
constexpr int rotateLogs = 3;
constexpr int nextSong = 4;
constexpr int loadPlaylist = 5;
constexpr int toggleShuffle = 6;
constexpr int kickDj = 7;
constexpr int restart = 8;
constexpr int timeShift = 9;
constexpr int writeConfig = 10;
} // namespace webEventCode

class apiServer {
public:
    // Connections still open when the server is deleted are served this long.
    static constexpr uint32_t kGraceMicroseconds = 5000000;

    // Listens on every local address at the port; port 0 builds the server without a
    // listening socket (its request event is then never set). Throws std::runtime_error
    // "API server startup error. " + the cause (a port outside 0 to 65535 or in use).
    explicit apiServer(int port);
    // Listens on exactly this endpoint (port 0: an ephemeral one); for tests.
    apiServer(const socketOps::endpoint &where, const httpServer_Options &options);
    ~apiServer();
    apiServer(const apiServer &) = delete;
    apiServer &operator=(const apiServer &) = delete;

    // Signalled while queued requests wait.
    Win32SyncObject *requestEvent();
    bool requestQueueEmpty();
    // The oldest queued request, or an empty handle.
    refPtr<httpServer_RequestEntry> popRequest();

    // The port it was asked for (0 for none), and the port it listens on (0 for none).
    int configuredPort() const { return m_port; }
    int listeningPort();

private:
    void build(const socketOps::endpoint &where, const httpServer_Options &options);

    int m_port = 0;
    std::unique_ptr<httpServer_Runner> m_runner;
    refPtr<httpServer_ListenerMachine> m_listener;
    event m_neverSet{true};
};

// The whole 401 reply.
extern const std::string kApiUnauthorizedReply;

// True when the request may be served (adminuser and adminpassword both empty, or the
// last word of its authorization header is their base64 text); otherwise answers it
// with the 401 reply and returns false.
bool checkApiAuthorization(refPtr<httpServer_RequestEntry> request);

// Answers the request "HTTP/1.1 200 OK" with the content type and the body.
void sendApiResponse(refPtr<httpServer_RequestEntry> request, const std::string &body,
                     const std::string &contentType);

// Answers the request "HTTP/1.1 500 Internal Server Error" with the text, escaped.
void sendApiServerError(refPtr<httpServer_RequestEntry> request, const std::string &text);
