// The admin server's command paths through a real loopback server handled on this
// thread, its authentication, the admin server's restart in the wait list, and the
// DJs' title updates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/vu_meter.h"
#include "config/config.h"
#include "control/api/api_server.h"
#include "control/calendar/calendar_manager.h"
#include "control/service_components.h"
#include "control/title_update.h"
#include "control/wavehub_service.h"
#include "control/web_commands.h"
#include "foundation/message_queue.h"
#include "foundation/net/dj_web_server.h"
#include "foundation/url.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/source_questions.h"
#include "sources/decode.h"
#include "sources/dj/dj_manager.h"
#include "support/listening_socket.h"
#include "support/recording_outputs.h"
#include "sources/dj/dj_protocol.h"
#include "sources/playlist/playlist_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using testSupport::logCapture;
using testSupport::TempDir;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 28\r\n\r\n"
                        "<html><body>OK</body></html>";
const std::string k401 = "HTTP/1.1 401 Unauthorized\r\n"
                         "WWW-Authenticate: Basic realm=\"wavehub\"\r\n"
                         "Content-Type: text/html\r\n"
                         "Content-Length: 78\r\n"
                         "\r\n"
                         "<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>";

void setOptions(const std::map<std::string, std::string> &o) { gConfig.setOptions(o.begin(), o.end()); }

std::string basic(const std::string &userPass) {
    std::string b;
    base64Encode(userPass.data(), userPass.size(), b);
    return b;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or 5 s pass.
std::string readAll(int fd) {
    std::string got;
    for (int rounds = 0; rounds < 100; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Sends the requests on their own connections, handles the queue on this thread as
// the main loop does, and returns each reply. restart: what handleWebEvent said.
std::vector<std::string> exchange(apiServer &server, const std::vector<std::string> &requests,
                                  bool *restart = nullptr) {
    std::vector<int> fds;
    for (const auto &r : requests) {
        const int fd = connectTo(server.listeningPort());
        EXPECT_NE(fd, -1);
        EXPECT_EQ(::send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
        fds.push_back(fd);
    }
    bool asked = false;
    // Until every connection has its reply (queued ones answered here, others by the
    // server itself), within a bounded wait.
    auto allAnswered = [&fds] {
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) return false;
        }
        return true;
    };
    for (int rounds = 0; rounds < 250 && !allAnswered(); ++rounds) {
        Win32SyncObject *e = server.requestEvent();
        if (waitForMultipleObjects(1, &e, false, 20) != 1) continue;
        asked = handleWebEvent(&server) || asked;
    }
    std::vector<std::string> replies;
    for (int fd : fds) {
        replies.push_back(readAll(fd));
        ::close(fd);
    }
    if (restart) *restart = asked;
    return replies;
}

std::string get(const std::string &target, const std::string &authorization = "") {
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
    return r + "\r\n";
}

struct adminFixture : ::testing::Test {
    std::unique_ptr<apiServer> server;
    void SetUp() override {
        gConfig.resetOptions();
        setOptions({{"adminuser", "admin"}, {"adminpassword", "s3cret"}});
        httpServer_Options o;
        o.shutdownTimeout = 200000;
        server = std::make_unique<apiServer>(socketOps::endpoint("127.0.0.1", 0), o);
        gTimeShift = 0.0;
        setStopFlag(false);
    }
    void TearDown() override {
        server.reset();
        gTimeShift = 0.0;
        setStopFlag(false);
        gConfig.resetOptions();
    }
    std::string auth() const { return "Basic " + basic("admin:s3cret"); }
};

TEST_F(adminFixture, CommandPathsAnswerAndAct) {
    struct row {
        std::string target;
        std::string reply;
        std::string logLine; // "" for none looked for
        long long banSeconds = -1; // the ban of the DJ on air; -1: none looked for
    };
    // A DJ on air, for the kicks.
    std::unique_ptr<djManager> djs(gDjManager = new djManager);
    gDjManager->setDJTable({{"dj1", DJInfo(1, "dj1", "pw")}});
    ASSERT_TRUE(gDjManager->enableDJ("dj1", false));
    uint8_t archive = 0;
    ASSERT_EQ(gDjManager->requestRunPermission("dj1", "pw", "127.0.0.1", 1, archive), djManager::kGranted);
    gNextSongRequest = 0;
    const std::vector<row> rows = {
        {"/nextsong", kOk, "I:[MAIN] /nextsong; Next Song"},
        {"/rotatelogs", kOk, "I:[MAIN] /rotatelogs; Rotating Log File"},
        {"/loadplaylist", kOk, "I:[MAIN] /loadplaylist; Reload Playlist"},
        {"/toggleshuffle", kOk, "I:[MAIN] /toggleshuffle; Toggle Shuffle off"},
        {"/kickdj", kOk, "I:[MAIN] DJ Kick", 900},
        {"/kickdj?duration=1:30:00", kOk, "I:[DJMGR] Banning DJ dj1", 5400},
        {"/kickdj?duration=", kOk, "I:[MAIN] DJ Kick", 0},
        {"/kickdj?duration=90", kOk, "I:[MAIN] DJ Kick", 324000},
        {"/kickdj?duration=99999999999:0:0", kOk, "I:[MAIN] DJ Kick", INT_MAX},
        {"/timeshift?t=10", kOk, "I:[MAIN] Time shift 10"},
        {"/timeshift?t=3", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 28\r\n\r\n"
                           "<html><body>10</body></html>", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.target);
        logCapture log;
        EXPECT_EQ(exchange(*server, {get(r.target, auth())}).at(0), r.reply);
        if (!r.logLine.empty()) {
            EXPECT_TRUE(log.has(r.logLine));
        }
        if (r.banSeconds >= 0) {
            const long long left = gDjManager->getDJInfo("dj1").m_banTime - static_cast<long long>(::time(nullptr));
            EXPECT_LE(left, r.banSeconds);
            EXPECT_GE(left, r.banSeconds - 2);
        }
    }
    EXPECT_EQ(gNextSongRequest.load(), 1) << "/nextsong asks the decode thread for the next file";
    gNextSongRequest = 0;
    gDjManager = nullptr;
    EXPECT_EQ(gTimeShift.load(), 10.0) << "a pending shift blocks a new one";
    EXPECT_EQ(gReloadPlaylistRequest.load(), 1);
    gReloadPlaylistRequest = 0;
    gTimeShift = 0.0;
    EXPECT_EQ(exchange(*server, {get("/timeshift?t=-5", auth())}).at(0), kOk);
    EXPECT_EQ(gTimeShift.load(), -5.0);
    EXPECT_FALSE(getStopFlag());
    EXPECT_EQ(exchange(*server, {get("/quit", auth())}).at(0), kOk);
    EXPECT_TRUE(getStopFlag());
}

TEST_F(adminFixture, RestartAnswersEveryRequestOfItsBatch) {
    bool restart = false;
    const auto replies = exchange(*server, {get("/restart", auth()), get("/nextsong", auth())}, &restart);
    EXPECT_TRUE(restart);
    for (const auto &r : replies) EXPECT_EQ(r, kOk);
    exchange(*server, {get("/nextsong", auth())}, &restart);
    EXPECT_FALSE(restart);
}

TEST_F(adminFixture, WrongCredentialsGet401AndChangeNothing) {
    const std::vector<std::string> refused = {
        "",                                   // no header
        "Basic " + basic("admin:wrong"),      // wrong password
        "Basic " + basic("Admin:s3cret"),     // user compared byte for byte
        "Basic",                              // the scheme alone
        "Basic " + basic("admin:s3cret") + "=", // one byte more
    };
    for (const auto &a : refused) {
        SCOPED_TRACE(a);
        EXPECT_EQ(exchange(*server, {get("/timeshift?t=7", a)}).at(0), k401);
        EXPECT_EQ(exchange(*server, {get("/quit", a)}).at(0), k401);
    }
    EXPECT_EQ(gTimeShift.load(), 0.0);
    EXPECT_FALSE(getStopFlag());
    // The credential is the last word; the scheme word is not looked at.
    EXPECT_EQ(exchange(*server, {get("/nextsong", basic("admin:s3cret"))}).at(0), kOk);
    EXPECT_EQ(exchange(*server, {get("/nextsong", "Digest  " + basic("admin:s3cret"))}).at(0), kOk);
}

TEST_F(adminFixture, EmptyUserAndPasswordOpenEveryPath) {
    setOptions({{"adminuser", ""}, {"adminpassword", ""}});
    EXPECT_EQ(exchange(*server, {get("/nextsong")}).at(0), kOk);
    EXPECT_EQ(exchange(*server, {get("/nextsong", "Basic " + basic("x:y"))}).at(0), kOk);
    // A user alone still asks for credentials.
    setOptions({{"adminuser", "admin"}});
    EXPECT_EQ(exchange(*server, {get("/nextsong")}).at(0), k401);
    EXPECT_EQ(exchange(*server, {get("/nextsong", "Basic " + basic("admin:"))}).at(0), kOk);
}

TEST(AdminServerPaths, PolicyFileAndVuPathsNeedNoCredentials) {
    TempDir dir;
    const std::string policy = dir / "crossdomain.xml";
    testSupport::writeFile(policy, "<cross-domain-policy/>\n");
    gConfig.resetOptions();
    setOptions({{"adminpassword", "s3cret"}, {"flashpolicyfile", policy}});
    httpServer_Options o;
    o.shutdownTimeout = 200000;
    apiServer server(socketOps::endpoint("127.0.0.1", 0), o);
    EXPECT_EQ(exchange(server, {get("/crossdomain.xml")}).at(0),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 23\r\n\r\n<cross-domain-policy/>\n");
    // Without VU images the connection is closed without a byte.
    ASSERT_EQ(gVU.load(), nullptr);
    for (const char *path : {"/vumeterleft", "/vumeterright"}) EXPECT_EQ(exchange(server, {get(path)}).at(0), "") << path;
    EXPECT_TRUE(server.requestQueueEmpty());
    gConfig.resetOptions();
}

TEST_F(adminFixture, ApiAndUnknownPathsAreAnswered) {
    // "/api" goes to the API: a GET without a form body gets its 415 page, a form POST
    // its XML reply; the restart operation ends the run like "/restart".
    const std::string refused = exchange(*server, {get("/api", auth())}).at(0);
    EXPECT_EQ(refused.rfind("HTTP/1.1 415 Unsupported Media Type\r\n", 0), 0u) << refused;
    auto post = [this](const std::string &body) {
        return "POST /api HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: " + auth() +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    bool restart = true;
    const std::string test = exchange(*server, {post("op=test&seq=7")}, &restart).at(0);
    EXPECT_EQ(test.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n", 0), 0u) << test;
    EXPECT_NE(test.find("<response seq=\"7\">"), std::string::npos) << test;
    EXPECT_FALSE(restart);
    const std::string again = exchange(*server, {post("op=restart&seq=8")}, &restart).at(0);
    EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again;
    EXPECT_TRUE(restart);
    // An unregistered path is answered by the server itself; nothing is queued.
    EXPECT_EQ(exchange(*server, {get("/nothing", auth())}).at(0), httpServer_okReply("text/html", canned404Page.data(), canned404Page.size()));
    EXPECT_TRUE(server->requestQueueEmpty());
}

TEST_F(adminFixture, WriteConfigFailingMidWriteAnswers500AndKeepsTheFile) {
    TempDir dir;
    const std::string conf = dir / "w.conf";
    std::string text = "adminuser=admin\nadminpassword=s3cret\nscreenlog=0\ncalendarfile=";
    text.append(4000, 'x');
    text += "\n";
    testSupport::writeFile(conf, text);
    gConfig.loadConfig({conf});
    ASSERT_EQ(gConfig.configFileName(), conf);

    // The write stops at 1 KiB; the failed write is reported, not a signal.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string reply;
    {
        logCapture log;
        reply = exchange(*server, {get("/writeconfig", auth())}).at(0);
        setrlimit(RLIMIT_FSIZE, &old);
        bool logged = false;
        for (const auto &l : log.lines())
            logged = logged || l.rfind("E:handleWebEventI/O error writing to file " + conf, 0) == 0;
        EXPECT_TRUE(logged);
    }
    sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("I/O error writing to file " + conf), std::string::npos);
    EXPECT_EQ(testSupport::readFile(conf), text);
    // Nothing else left beside it.
    int entries = 0;
    if (DIR *d = opendir(dir.path().c_str())) {
        while (dirent *e = readdir(d)) entries += std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..");
        closedir(d);
    }
    EXPECT_EQ(entries, 1);

    // Without the limit the same path writes the file and answers OK.
    EXPECT_EQ(exchange(*server, {get("/writeconfig", auth())}).at(0), kOk);
    EXPECT_NE(testSupport::readFile(conf).find("adminpassword=s3cret"), std::string::npos);
}

// Accounts the admin API added or changed live in the DJ manager: the write-back takes
// them from there, not from the options the run started with.
TEST_F(adminFixture, WriteConfigTakesTheDjAccountsFromTheRunningManager) {
    TempDir dir;
    const std::string conf = dir / "w.conf";
    testSupport::writeFile(conf, "adminuser=admin\nadminpassword=s3cret\nscreenlog=0\ndjlogin_0=old\ndjpassword_0=x\n");
    gConfig.loadConfig({conf});
    djManager manager;
    manager.addDJ("late", "pw", 3);
    gDjManager = &manager;
    const std::string reply = exchange(*server, {get("/writeconfig", auth())}).at(0);
    gDjManager = nullptr;
    EXPECT_EQ(reply, kOk);
    const std::string written = testSupport::readFile(conf);
    EXPECT_NE(written.find("djlogin_0=late\ndjpassword_0=pw\ndjpriority_0=3\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("djlogin_0=old"), std::string::npos) << written;
    // Without a running manager the configured accounts are written.
    EXPECT_EQ(exchange(*server, {get("/writeconfig", auth())}).at(0), kOk);
    EXPECT_NE(testSupport::readFile(conf).find("djlogin_0=old\n"), std::string::npos);
}

// The calendar goes only where a calendar may go: the API refuses to point calendarfile
// at another file, and "/writeconfig" leaves a file that is no calendar as it is.
TEST_F(adminFixture, WriteConfigOverwritesNoFileButACalendar) {
    TempDir dir;
    const std::string conf = dir / "w.conf", notes = dir / "notes.txt", calendar = dir / "calendar.xml";
    const std::string text = "shopping: milk\n";
    testSupport::writeFile(notes, text);
    testSupport::writeFile(conf, "adminuser=admin\nadminpassword=s3cret\nscreenlog=0\ncalendarfile=" + calendar + "\n");
    gConfig.loadConfig({conf});
    calendarManager calendar0;
    gCalendarManager = &calendar0;
    const std::string body = "op=setoptions&seq=1&calendarfile=" + notes;
    const std::string post = "POST /api HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: " + auth() +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string refused = exchange(*server, {post}).at(0);
    EXPECT_NE(refused.find("<error>The option calendarfile was refused: " + notes +
                           " cannot hold the calendar, it is not a calendar document"),
              std::string::npos)
        << refused;
    EXPECT_EQ(gConfig.calendarfile(), calendar);
    EXPECT_EQ(exchange(*server, {get("/writeconfig", auth())}).at(0), kOk);
    EXPECT_EQ(testSupport::readFile(calendar).rfind("<?xml", 0), 0u);

    // Named by the configuration itself, the other file is still not overwritten.
    testSupport::writeFile(conf, "adminuser=admin\nadminpassword=s3cret\nscreenlog=0\ncalendarfile=" + notes + "\n");
    gConfig.loadConfig({conf});
    const std::string reply = exchange(*server, {get("/writeconfig", auth())}).at(0);
    gCalendarManager = nullptr;
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
    EXPECT_EQ(testSupport::readFile(notes), text);
}

TEST(KickDuration, ReadsHoursMinutesSecondsWithSaturation) {
    const std::vector<std::pair<std::string, int>> rows = {
        {"00:15:00", 900}, {"1:30:00", 5400}, {"", 0}, {"90", 324000}, {"0:0:45", 45},
        {"1:x:30", 3600},  {"2:30", 9000},   {"-1:00:00", 0},
        {"99999999999:0:0", INT_MAX}, {"596524:0:0", INT_MAX}, {"596523:14:07", INT_MAX},
        {"596523:14:08", INT_MAX},
    };
    for (const auto &[text, seconds] : rows) EXPECT_EQ(kickDurationSeconds(text), seconds) << text;
    EXPECT_EQ(saturatingAtoi("  -99999999999x"), INT_MIN);
    EXPECT_EQ(saturatingAtoi("x1"), 0);
}

TEST(WebParam, PresentEmptyAbsentAndRepeated) {
    httpServer_RequestEntry::query_t q = {{"t", "10"}, {"e", ""}, {"r", "1"}, {"r", "2"}};
    EXPECT_EQ(webParam(q, "t", "0"), "10");
    EXPECT_EQ(webParam(q, "e", "d"), "");
    EXPECT_EQ(webParam(q, "missing", "d"), "d");
    EXPECT_EQ(webParam(q, "r", "d"), "2");
}

// ---- The admin server in the wait list.

using testSupport::freePorts;

int freePort() { return freePorts(1); }

using testSupport::listeningSocket;

// A request sent to the admin port reaches the server's queue. Only a connection that
// was taken waits, and only for the server thread to be scheduled: on a loaded machine
// that can take seconds, so the bound is generous.
bool queues(int port) {
    const int fd = connectTo(port);
    if (fd == -1) return false;
    const std::string r = get("/nextsong");
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    Win32SyncObject *e = gAdminServer->requestEvent();
    const bool got = waitForMultipleObjects(1, &e, false, 10000) == 1;
    while (!gAdminServer->requestQueueEmpty()) gAdminServer->popRequest()->sendResponse("", 0, "text/html");
    ::close(fd);
    return got;
}

TEST(AdminServerRestart, NewPortBusyPortSamePortAndNone) {
    gConfig.resetOptions();
    event stop(false), other(false);
    waitHandles = {&stop, &other};
    const int first = freePort();
    setOptions({{"adminport", std::to_string(first)}, {"adminuser", ""}, {"adminpassword", ""}});
    startAdminServer();
    ASSERT_NE(gAdminServer, nullptr);
    EXPECT_EQ(gAdminEventIndex, 2);
    waitHandles.push_back(&other); // the message queue's place
    EXPECT_EQ(waitHandles[2], gAdminServer->requestEvent());
    EXPECT_TRUE(queues(first));

    {
        SCOPED_TRACE("a new port: the new server takes the old slot");
        const int second = freePort();
        setOptions({{"adminport", std::to_string(second)}});
        logCapture log;
        handleMsg(serviceMessageCode::adminServerRestart());
        EXPECT_TRUE(log.has("I:[MAIN] Admin server restart"));
        ASSERT_NE(gAdminServer, nullptr);
        EXPECT_EQ(gAdminServer->listeningPort(), second);
        EXPECT_EQ(waitHandles.size(), 4u);
        EXPECT_EQ(waitHandles[2], gAdminServer->requestEvent());
        EXPECT_TRUE(queues(second));
        EXPECT_FALSE(queues(first));
    }
    {
        SCOPED_TRACE("a busy port: the old server goes on serving");
        const int serving = gAdminServer->listeningPort();
        listeningSocket busy;
        setOptions({{"adminport", std::to_string(busy.port)}});
        logCapture log;
        handleMsg(serviceMessageCode::adminServerRestart());
        bool logged = false;
        for (const auto &l : log.lines()) logged = logged || l.rfind("E:API server startup error. ", 0) == 0;
        EXPECT_TRUE(logged);
        ASSERT_NE(gAdminServer, nullptr);
        EXPECT_EQ(gAdminServer->listeningPort(), serving);
        EXPECT_EQ(waitHandles[2], gAdminServer->requestEvent());
        EXPECT_TRUE(queues(serving));
        setOptions({{"adminport", std::to_string(serving)}});
    }
    {
        SCOPED_TRACE("the same port: the old one goes first");
        const int port = gAdminServer->listeningPort();
        apiServer *old = gAdminServer;
        restartAdminServer();
        ASSERT_NE(gAdminServer, nullptr);
        EXPECT_EQ(gAdminServer->listeningPort(), port);
        EXPECT_EQ(waitHandles[2], gAdminServer->requestEvent());
        EXPECT_TRUE(queues(port));
        (void)old;
    }
    {
        SCOPED_TRACE("adminport 0: a server, no socket, a slot that is never set");
        setOptions({{"adminport", "0"}});
        restartAdminServer();
        ASSERT_NE(gAdminServer, nullptr);
        EXPECT_EQ(gAdminServer->listeningPort(), 0);
        EXPECT_EQ(waitHandles.size(), 4u);
        Win32SyncObject *slot = waitHandles[2];
        EXPECT_EQ(waitForMultipleObjects(1, &slot, false, 0), 0);
        EXPECT_FALSE(handleWebEvent(gAdminServer));
    }
    stopAdminServer();
    EXPECT_EQ(gAdminServer, nullptr);
    EXPECT_EQ(gAdminEventIndex, kNoAdminEventIndex);
    waitHandles.clear();
    gConfig.resetOptions();
}

TEST(DjReceivers, PortsOutOfRangeAreRefused) {
    gConfig.resetOptions();
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"65535", "E:[MAIN] Error opening port 65536 because the port is out of range"},
    };
    for (const auto &[port, line] : rows) {
        setOptions({{"djport", port}});
        logCapture log;
        startDjReceivers();
        EXPECT_EQ(gDjWebServer, nullptr) << port;
        EXPECT_TRUE(log.has(line)) << port;
    }
    // A negative port never reaches the receivers: the option refuses it.
    try {
        setOptions({{"djport", "-5"}});
        ADD_FAILURE() << "djport -5 was taken";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "The option djport cannot take -5: outside 0 to 65535");
    }
    // A usable port: the title-update server answers on it, the Beacon DJ listener
    // listens one above, the Vesper DJ listener on djport2.
    const int p = freePorts(3);
    setOptions({{"djport", std::to_string(p)}, {"djport2", std::to_string(p + 2)}});
    logCapture started;
    startDjReceivers();
    ASSERT_NE(gDjWebServer, nullptr);
    ASSERT_NE(gBeaconDjListener, nullptr);
    ASSERT_NE(gVespDjListener, nullptr);
    EXPECT_TRUE(started.has("I:[MAIN] Beacon 2 receiver thread starting"));
    for (int port : {p + 1, p + 2}) {
        const int dj = connectTo(port);
        EXPECT_NE(dj, -1) << port;
        if (dj != -1) ::close(dj);
    }
    const int fd = connectTo(p);
    const std::string r = "GET /admin.cgi?pass=a:b&mode=updinfo&song=x HTTP/1.0\r\n\r\n";
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    EXPECT_EQ(readAll(fd).rfind("HTTP/1.0 404", 0), 0u) << "no DJ on air";
    ::close(fd);
    restartDjReceivers();
    EXPECT_NE(gDjWebServer, nullptr);
    EXPECT_NE(gBeaconDjListener, nullptr);
    EXPECT_NE(gVespDjListener, nullptr);
    stopDjReceivers();
    EXPECT_EQ(gDjWebServer, nullptr);
    EXPECT_EQ(gBeaconDjListener, nullptr);
    EXPECT_EQ(gVespDjListener, nullptr);
    gConfig.resetOptions();
}

// ---- Title updates.

struct onAir : sourceQuestions {
    bool live = true;
    bool getActiveDJ(DJInfo &dj, std::string &, std::string &, unsigned &) override {
        if (!live) return false;
        dj = DJInfo(1, "deejay", "pa:ss");
        return true;
    }
};

TEST(TitleUpdate, ChecksInOrderAndAnswers) {
    onAir questions;
    installSourceQuestions(&questions);
    struct row {
        const char *query; // null: none
        bool live;
        int result;
        std::string warning; // "" on success
        std::string song;
    };
    const std::string song300(300, 's');
    const std::vector<row> rows = {
        {"pass=deejay:pa:ss&mode=updinfo&song=Artist%20-%20Title", true, 1, "", "Artist%20-%20Title"},
        {"pass=deejay:pa:ss&mode=updinfo&song=x", false, 0, "W:[titleupdate]  no DJ connected", "x"},
        {"pass=pa:ss&mode=updinfo&song=x", true, 0, "W:[titleupdate]  invalid DJ login or password", "x"},
        {"pass=onlypassword&mode=updinfo&song=x", true, 0, "W:[titleupdate]  DJ password has bad format", "x"},
        {"pass=deejay%3Apa:ss&mode=updinfo&song=x", true, 1, "", "x"},
        {"pass=deejay:pa:ss&mode=UPDINFO&song=x", true, 0, "W:[titleupdate]  invalid metadata command", "x"},
        {"pass=deejay:pa:ss&song=x", true, 0, "W:[titleupdate]  invalid metadata command", "x"},
        {"pass=other:pa:ss&mode=updinfo&song=x", true, 0, "W:[titleupdate]  invalid DJ login or password", "x"},
        {nullptr, true, 0, "W:[titleupdate]  DJ password has bad format", ""},
        {"", true, 0, "W:[titleupdate]  DJ password has bad format", ""},
        {"song=a&junk&pass=deejay:pa:ss&mode=updinfo&song=b&", true, 1, "", "b"},
        // Without song=: artist and title as the common source clients send them.
        {"mode=updinfo&pass=deejay:pa:ss&artist=DJ%20Dave&title=Live%20Show", true, 1, "",
         "DJ%20Dave%20-%20Live%20Show"},
        {"pass=deejay:pa:ss&mode=updinfo&title=Live%20Show", true, 1, "", "Live%20Show"},
        {"pass=deejay:pa:ss&mode=updinfo&artist=DJ%20Dave", true, 1, "", "DJ%20Dave"},
        {"pass=deejay:pa:ss&mode=updinfo&artist=&title=Live", true, 1, "", "Live"},
        {"pass=deejay:pa:ss&mode=updinfo&song=S&artist=A&title=T", true, 1, "", "S"}, // song= as it is
        {"pass=deejay:pa:ss&mode=updinfo&song=", true, 1, "", ""},
        {"pass=deejay:pa:ss&mode=updinfo", true, 0,
         "W:[titleupdate]  invalid metadata command (no song, artist or title)", ""},
        {"pass=deejay:pa:ss&mode=updinfo&artist=&title=", true, 0,
         "W:[titleupdate]  invalid metadata command (no song, artist or title)", ""},
    };
    // One endpoint that keeps what the manager hands it.
    gConfig.resetOptions();
    gBroadcastStallManager = new broadcastStallManager;
    testSupport::recordingOutputs outputs;
    sourceAndEndpointManager::setEndpointFactoryForTesting(&outputs);
    sourceAndEndpointManager::startup();
    ASSERT_NE(outputs.last, nullptr);
    size_t handed = 0; // items the sink had before the request
    for (const auto &r : rows) {
        SCOPED_TRACE(r.query ? r.query : "(no query)");
        questions.live = r.live;
        char body[kDjWebServerBufferSize] = {};
        int length = kDjWebServerBufferSize;
        logCapture log;
        EXPECT_EQ(titleUpdateHandler(r.query, body, &length, nullptr), r.result);
        const auto &lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "I:[titleupdate] receiving DJ metadata \"" + r.song + "\"");
        const std::vector<metadataItem> all = outputs.last->sink.items();
        const std::vector<metadataItem> relayed(all.begin() + static_cast<long>(handed), all.end());
        handed = all.size();
        if (r.result == 1) {
            EXPECT_EQ(std::string(body, static_cast<size_t>(length)), "<html><body>Title Updated</body></html>");
            EXPECT_EQ(lines.back(), "I:[titleupdate] relaying DJ metadata");
            // The outputs get the title as it came, still percent-encoded, as a finished title.
            ASSERT_EQ(relayed.size(), 1u);
            EXPECT_EQ(relayed[0].m_fileName.hideAsString(), r.song);
            EXPECT_TRUE(relayed[0].plainTitle());
        } else {
            EXPECT_EQ(lines.back(), r.warning);
            EXPECT_TRUE(relayed.empty());
        }
        for (const auto &l : lines) EXPECT_EQ(l.find("pa:ss"), std::string::npos) << "the pass field is never logged";
    }
    setStopFlag(true);
    sourceAndEndpointManager::shutdown();
    setStopFlag(false);
    sourceAndEndpointManager::setEndpointFactoryForTesting(nullptr);
    delete gBroadcastStallManager;
    gBroadcastStallManager = nullptr;
    installSourceQuestions(nullptr);

    const std::string query = "pass=a:b&mode=updinfo&song=" + song300;
    const titleUpdateQuery q = parseTitleUpdateQuery(query.c_str());
    EXPECT_EQ(q.song, song300.substr(0, 256));
    EXPECT_EQ(q.pass, "a:b");
    EXPECT_EQ(q.mode, "updinfo");
}

// Anyone can reach the title server: one address sending wrong passwords adds a few
// dozen lines, however many requests it makes.
TEST(TitleUpdate, WrongPasswordsFromOneAddressAddAFewLines) {
    onAir questions;
    installSourceQuestions(&questions);
    djWebServer *server = djWebServer_start(0, 16, "", "", kDjWebServerBufferSize);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(djWebServer_addCallbackPage(server, "/admin.cgi", "text/html", nullptr, titleUpdateHandler), 1);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(server->listenSocket, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    logCapture log;
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to = sa;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        const std::string request = "GET /admin.cgi?pass=deejay:wrong&mode=updinfo&song=x HTTP/1.0\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 5000) == 1 && recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    }
    djWebServer_stop(server);
    installSourceQuestions(nullptr);
    size_t lines = 0;
    for (const auto &l : log.lines()) lines += l.find("[titleupdate]") != std::string::npos;
    EXPECT_GE(lines, 20u); // the first lines of a window are written, then a summary
    EXPECT_LE(lines, 25u);
}

} // namespace
