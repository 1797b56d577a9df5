/*
 * Runs the HTTP listener of the admin port and gives its owner the queued requests. build
 * registers two sorts of path: commands, which are queued under a webEventCode, and the VU and
 * policy paths, which have handler functions of their own. The owner waits on requestEvent, takes
 * entries with popRequest and answers them through the reply functions, with checkApiAuthorization
 * as the step before serving one. With port 0 m_listener stays empty, so the queue functions and
 * listeningPort test for that first.
 */
#include "control/api/api_server.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "audio/vu_meter.h"
#include "audio/vu_meter_stream.h"
#include "config/config.h"
#include "config/option_types.h"
#include "control/flashpolicy/flash_policy_server.h"
#include "foundation/logger.h"
#include "foundation/unicode.h"
#include "foundation/url.h"
#include "foundation/utilities.h"

namespace {

// The socket is this handler's to place: it goes to the VU object or is closed, since otherwise it
// would stay open with nobody serving it. gVU is loaded once, so the pointer tested is also the
// one used.
void vuLeftHandler(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET s) {
    if (VUPush *v = gVU.load()) v->addLeftClient(s);
    else socketOps::close(s);
}

void vuRightHandler(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET s) {
    if (VUPush *v = gVU.load()) v->addRightClient(s);
    else socketOps::close(s);
}

void vuLevelStreamHandler(refPtr<httpServer_RequestEntry> e, socketOps::tSOCKET s) {
    std::map<std::string, std::string> params;
    for (const auto &kv : e->m_query)
        params[std::string(kv.first.begin(), kv.first.end())] = std::string(kv.second.begin(), kv.second.end());
    vuMeterStream::start(paramAsInt(params, "period", 100), s);
}

// The policy the Flash policy server gives, as it is now; not found unless the file is
// a policy document.
bool crossDomainHandler(refPtr<httpServer_RequestEntry> e) {
    std::string text;
    // An empty return means that text holds the policy.
    if (loadFlashPolicy(gConfig.flashpolicyfile(), text).empty())
        e->m_response = httpServer_okReply("text/xml", text.data(), text.size());
    else
        e->m_response = httpServer_notFoundReply();
    return true;
}

// status comes without its line end, and extraHeaders must be empty or end each header with CRLF,
// because the next header follows directly. The blank line before the body is added here.
std::string page(const std::string &status, const std::string &extraHeaders, const std::string &body) {
    return status + "\r\n" + extraHeaders + "Content-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// The WWW-Authenticate header makes a browser ask for a name and password and send the request
// again.
const std::string kApiUnauthorizedReply =
    page("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"wavehub\"\r\n",
         "<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>");

apiServer::apiServer(int port) : m_port(port) {
    if (port < 0 || port > 65535)
        throw std::runtime_error("API server startup error. Error opening port " + std::to_string(port) +
                                 " because the port is out of range");
    httpServer_Options options;
    options.shutdownTimeout = kGraceMicroseconds;
    if (port == 0) {
        // adminport 0: the server exists, but nothing listens and nothing is queued.
        m_runner = std::make_unique<httpServer_Runner>(options);
        return;
    }
    build(socketOps::endpoint("", port), options);
}

apiServer::apiServer(const socketOps::endpoint &where, const httpServer_Options &options) : m_port(where.m_port) {
    build(where, options);
}

void apiServer::build(const socketOps::endpoint &where, const httpServer_Options &options) {
    m_runner = std::make_unique<httpServer_Runner>(options); // its failure passes on unchanged
    try {
        m_listener = m_runner->createListener(where, {}, {});
        static const std::pair<const char *, int> queued[] = {
            {"/quit", webEventCode::quit},         {"/api", webEventCode::api},
            {"/rotatelogs", webEventCode::rotateLogs}, {"/nextsong", webEventCode::nextSong},
            {"/loadplaylist", webEventCode::loadPlaylist}, {"/toggleshuffle", webEventCode::toggleShuffle},
            {"/kickdj", webEventCode::kickDj},     {"/restart", webEventCode::restart},
            {"/timeshift", webEventCode::timeShift}, {"/writeconfig", webEventCode::writeConfig},
        };
        for (const auto &[path, code] : queued) m_listener->registerRequest(path, code);
        m_listener->registerHandler("/vumeterleft", &vuLeftHandler, 0);
        m_listener->registerHandler("/vumeterright", &vuRightHandler, 0);
        m_listener->registerHandler("/vu.bin", &vuLevelStreamHandler, 0);
        m_listener->registerPollHandler("/crossdomain.xml", &crossDomainHandler, 0);
    } catch (const std::exception &e) {
        // A constructor that throws never reaches the destructor, so the parts are taken down
        // here, the listener handle before the runner that created it.
        m_listener = refPtr<httpServer_ListenerMachine>();
        m_runner.reset();
        throw std::runtime_error(std::string("API server startup error. ") + e.what());
    }
}

apiServer::~apiServer() {
    m_listener = refPtr<httpServer_ListenerMachine>();
    m_runner.reset(); // serves what is still open for at most the grace time, then joins
}

// Without a listener the caller still gets an event to wait on, so its wait needs no special case
// for port 0. The pointer leads into this object or its listener and must not be used after the
// server is deleted.
Win32SyncObject *apiServer::requestEvent() {
    if (!m_listener) return &m_neverSet;
    return &m_listener->m_requestEvent;
}

bool apiServer::requestQueueEmpty() { return !m_listener || m_listener->requestQueueEmpty(); }

refPtr<httpServer_RequestEntry> apiServer::popRequest() {
    if (!m_listener) return refPtr<httpServer_RequestEntry>();
    return m_listener->requestQueuePop();
}

// Asks the listener itself, so an endpoint with port 0 reports the port the system chose, while
// configuredPort still gives 0.
int apiServer::listeningPort() {
    if (!m_listener) return 0;
    return m_listener->localEndpoint().m_port;
}

bool checkApiAuthorization(refPtr<httpServer_RequestEntry> request) {
    const std::string user = gConfig.adminuser();
    const std::string password = gConfig.adminpassword();
    if (user.empty() && password.empty()) return true;
    std::vector<std::string> words;
    tokenizeByChar(words, request->header("authorization"), ' ');
    const std::string credential = words.empty() ? std::string() : words.back();
    // The expected text is encoded instead of the received one being decoded: for user "a" and
    // password "b" the pair "a:b" becomes "YTpi", which matches the last word of "Basic YTpi".
    const std::string pair = user + ":" + password;
    std::string expected;
    base64Encode(pair.data(), pair.size(), expected);
    if (constantTimeEquals(credential, expected)) return true;
    request->m_response = kApiUnauthorizedReply;
    // From here on the request is answered, so a caller that gets false must not answer it again.
    request->notifyResponse();
    return false;
}

void sendApiResponse(refPtr<httpServer_RequestEntry> request, const std::string &body,
                     const std::string &contentType) {
    request->sendResponse(body.data(), static_cast<uint32_t>(body.size()), contentType);
}

void sendApiServerError(refPtr<httpServer_RequestEntry> request, const std::string &text) {
    const std::string escaped = uniString::escapeXML(uniString::utf8(text)).hideAsString();
    request->m_response =
        page("HTTP/1.1 500 Internal Server Error", "",
             "<html><head><title>Internal Server Error</title></head><body>Internal Server Error<p>" +
                 escaped + "</body></html>");
    // m_response has to be complete before this call, which hands it over to be sent.
    request->notifyResponse();
}
