// One Flash policy connection over a socketpair, stepped by hand as the listener steps
// it, with a clock of the test's own: requests in, the file's bytes or nothing out,
// and the error line of every failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "control/flashpolicy/flash_policy_server.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

int64_t gFakeNow = 1000;
int64_t fakeClock() { return gFakeNow; }

const std::string kRequest = std::string("<policy-file-request/>") + '\0';

void setOption(const std::string &name, const std::string &value) {
    const std::vector<std::pair<std::string, std::string>> change = {{name, value}};
    gConfig.setOptions(change.begin(), change.end());
}

// The test's end of the pair: what it writes, what it reads back, whether it was closed.
class peer {
public:
    peer() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair";
        m_server = fds[0];
        m_client = fds[1];
        // Small, so that a policy of a few KiB is more than the socket takes at once.
        const int small = 4096;
        ::setsockopt(m_server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::fcntl(m_server, F_SETFL, ::fcntl(m_server, F_GETFL) | O_NONBLOCK);
        ::fcntl(m_client, F_SETFL, ::fcntl(m_client, F_GETFL) | O_NONBLOCK);
    }
    ~peer() {
        ::close(m_server);
        ::close(m_client);
    }
    int server() const { return m_server; }
    int client() const { return m_client; }
    void send(const std::string &bytes) { ASSERT_EQ(::write(m_client, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    void shutdownWrite() { ::shutdown(m_client, SHUT_WR); }
    // Everything readable now.
    void drain() {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(m_client, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    }
    std::string received;

private:
    int m_server = -1;
    int m_client = -1;
};

// Steps until the object is done or asks to wait with nothing arrived; the peer reads
// what is sent as it goes when reading is true. Returns true when done.
bool run(flashPolicyProtocol &p, peer &c, bool reading = true, int maxSteps = 100000) {
    for (int i = 0; i < maxSteps; ++i) {
        const stepResult r = p.step(c.server());
        if (reading) c.drain();
        if (r.m_done) return true;
        if (r.m_waitRead || r.m_waitWrite) {
            pollfd fd{c.server(), static_cast<short>((r.m_waitRead ? POLLIN : 0) | (r.m_waitWrite ? POLLOUT : 0)), 0};
            if (::poll(&fd, 1, 0) == 0) return false; // nothing to do until the peer acts
        }
    }
    ADD_FAILURE() << "never settled";
    return false;
}

std::vector<std::string> errorLines(testSupport::logCapture &log) {
    std::vector<std::string> out;
    for (const std::string &l : log.lines())
        if (l.rfind("E:", 0) == 0) out.push_back(l);
    return out;
}

class FlashPolicyProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetOptions();
        m_file = m_dir / "crossdomain.xml";
        setOption("flashpolicyfile", m_file);
        gFakeNow = 1000;
    }
    void TearDown() override { gConfig.resetOptions(); }
    testSupport::TempDir m_dir;
    std::string m_file;
};

// What every line a peer's request causes ends with: who sent it.
const std::string kFromPeer = " (peer 127.0.0.1)";

TEST_F(FlashPolicyProtocol, RequestsTable) {
    const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy>\n"
                               "<allow-access-from domain=\"*\" to-ports=\"*\"/>\n</cross-domain-policy>\n";
    testSupport::writeFile(m_file, policy);
    struct row {
        std::string what, bytes;
        bool closeAfter;
        bool served;
        std::string error; // the one error line, "" for none
    };
    const std::string a1024(1024, 'a');
    const std::vector<row> rows = {
        {"plain", kRequest, false, true, ""},
        {"line end before the zero", "<policy-file-request/>\r\n" + std::string(1, '\0'), false, true, ""},
        {"bytes after the zero are left", kRequest + "junk", false, true, ""},
        {"control bytes are not stored", "<policy-\x01\x7f\xff" "file-request/>" + std::string(1, '\0'), false, true,
         ""},
        {"leading blank", " " + kRequest, false, false, "E:[FLASHPOLICYSERVER] Unknown request  <policy-file-request/>"},
        {"other text", std::string("GET / HTTP/1.0\r\n\r\n") + '\0', false, false,
         "E:[FLASHPOLICYSERVER] Unknown request GET / HTTP/1.0"},
        {"empty request", std::string(1, '\0'), false, false, "E:[FLASHPOLICYSERVER] Unknown request "},
        // Checked, refused, and shown cut to 512 characters.
        {"1024 characters and a zero", a1024 + '\0', false, false,
         "E:[FLASHPOLICYSERVER] Unknown request " + std::string(512, 'a')},
        {"1025 characters", a1024 + "a", false, false, "E:[FLASHPOLICYSERVER] Request length has been exceeded"},
        {"5000 bytes that are not stored", std::string(5000, '\x01'), false, false,
         "E:[FLASHPOLICYSERVER] Request length has been exceeded"},
        {"4096 such bytes, then the request", std::string(4096 - kRequest.size(), '\n') + kRequest, false, true, ""},
        {"4097 bytes in all", std::string(4097 - kRequest.size(), '\n') + kRequest, false, false,
         "E:[FLASHPOLICYSERVER] Request length has been exceeded"},
        {"closed before the zero", "<policy-file-request/>", true, false,
         "E:[FLASHPOLICYSERVER] Remote socket was closed while waiting for request"},
    };
    for (const row &r : rows) {
        testSupport::logCapture log;
        peer c;
        flashPolicyProtocol p("127.0.0.1", 1234, &fakeClock);
        c.send(r.bytes);
        if (r.closeAfter) c.shutdownWrite();
        EXPECT_TRUE(run(p, c)) << r.what;
        EXPECT_EQ(c.received, r.served ? policy : "") << r.what;
        const std::vector<std::string> errors = errorLines(log);
        if (r.error.empty()) {
            EXPECT_TRUE(errors.empty()) << r.what << ": " << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u) << r.what;
            EXPECT_EQ(errors[0], r.error + kFromPeer) << r.what;
        }
        EXPECT_EQ(p.state(), flashPolicyProtocol::EMPTY) << r.what;
    }
}

TEST_F(FlashPolicyProtocol, OnlyAPolicyDocumentIsServed) {
    const std::string missing = "E:[FLASHPOLICYSERVER] Flash policy file is missing";
    const std::string notPolicy = "E:[FLASHPOLICYSERVER] Flash policy file is not a policy document (";
    // A policy of exactly the largest size, padded with a comment.
    const std::string head = "<cross-domain-policy><!--", tail = "--></cross-domain-policy>\n";
    const std::string largest = head + std::string(kMaxFlashPolicyBytes - head.size() - tail.size(), 'x') + tail;
    struct row {
        std::string what;
        int kind; // 0 no file, 1 write content, 2 a directory
        std::string content;
        std::string error; // the error line, or its start when it ends in "("; "" when served
    };
    const std::vector<row> rows = {
        {"missing", 0, "", missing},
        {"empty", 1, "", missing},
        {"a directory", 2, "", missing},
        {"written meanwhile", 1, "<cross-domain-policy/>", ""},
        {"with a closing zero, sent as it is", 1, std::string("<cross-domain-policy/>\n\0", 24), ""},
        {"the largest, more than the socket takes at once", 1, largest, ""},
        {"one byte larger", 1, largest + " ", "E:[FLASHPOLICYSERVER] Flash policy file is too large"},
        {"a configuration file", 1, "adminpassword=secret\nflashpolicyfile=/etc/w.conf\n", notPolicy},
        {"binary", 1, std::string("bin\0ary\xff", 8), notPolicy},
        {"another document",
         1,
         "<html/>",
         "E:[FLASHPOLICYSERVER] Flash policy file is not a policy document (its root element is not "
         "cross-domain-policy)"},
    };
    for (const row &r : rows) {
        ::unlink(m_file.c_str());
        ::rmdir(m_file.c_str());
        if (r.kind == 1) testSupport::writeFile(m_file, r.content);
        if (r.kind == 2) ::mkdir(m_file.c_str(), 0700);
        testSupport::logCapture log;
        peer c;
        flashPolicyProtocol p("127.0.0.1", 1, &fakeClock);
        c.send(kRequest);
        // A full socket is waited out: the peer reads whenever the object waits.
        bool done = false;
        for (int i = 0; i < 1000 && !done; ++i) {
            done = run(p, c);
            c.drain();
        }
        EXPECT_TRUE(done) << r.what;
        EXPECT_EQ(c.received.size(), r.error.empty() ? r.content.size() : 0u) << r.what;
        EXPECT_TRUE(c.received == (r.error.empty() ? r.content : "")) << r.what;
        const std::vector<std::string> errors = errorLines(log);
        if (r.error.empty()) {
            EXPECT_TRUE(errors.empty()) << r.what;
        } else {
            ASSERT_EQ(errors.size(), 1u) << r.what;
            if (r.error.back() == '(')
                EXPECT_EQ(errors[0].rfind(r.error, 0), 0u) << r.what << ": " << errors[0];
            else
                EXPECT_EQ(errors[0], r.error + kFromPeer) << r.what;
        }
    }
    ::rmdir(m_file.c_str());
}

// The deadlines run from the start of the request and of the reply, by the connection's
// clock, without a real wait: bytes that trickle in or out do not extend them.
TEST_F(FlashPolicyProtocol, RequestAndReplyHaveWholeDeadlines) {
    testSupport::writeFile(m_file, "<cross-domain-policy><!--" + std::string(60000, 'p') + "--></cross-domain-policy>");
    {
        testSupport::logCapture log;
        peer c;
        flashPolicyProtocol p("127.0.0.1", 1, &fakeClock);
        EXPECT_FALSE(run(p, c));
        for (int i = 0; i < 10; ++i) {
            gFakeNow += 1;
            c.send("<"); // a byte a second
            EXPECT_FALSE(run(p, c)) << "10 s is not more than 10 s";
        }
        gFakeNow += 1;
        c.send("p");
        EXPECT_TRUE(run(p, c));
        EXPECT_EQ(errorLines(log), std::vector<std::string>{"E:[FLASHPOLICYSERVER] Timeout while waiting for request" + kFromPeer});
        EXPECT_EQ(c.received, "");
    }
    {
        // A reader that takes the reply a piece now and then holds the connection no
        // longer than one that stops.
        testSupport::logCapture log;
        peer c;
        flashPolicyProtocol p("127.0.0.1", 1, &fakeClock);
        gFakeNow += 5; // the request's time does not count against the reply
        c.send(kRequest);
        EXPECT_FALSE(run(p, c, false));
        for (int i = 0; i < 10; ++i) {
            gFakeNow += 1;
            char piece[512];
            ASSERT_GT(::read(c.client(), piece, sizeof piece), 0);
            EXPECT_FALSE(run(p, c, false));
        }
        gFakeNow += 1;
        EXPECT_TRUE(run(p, c, false));
        EXPECT_EQ(errorLines(log), std::vector<std::string>{"E:[FLASHPOLICYSERVER] Timeout while sending reply" + kFromPeer});
    }
}

TEST_F(FlashPolicyProtocol, DebugLinesFollowTheStates) {
    testSupport::writeFile(m_file, "<cross-domain-policy/>");
    for (const bool debug : {true, false}) {
        setOption("flashpolicyserverdebug", debug ? "1" : "0");
        std::vector<std::string> lines;
        {
            testSupport::logCapture log;
            {
                peer c;
                flashPolicyProtocol p("127.0.0.1", 1, &fakeClock);
                c.send(kRequest);
                EXPECT_TRUE(run(p, c));
            }
            {
                // Deleted in the middle of a request: the destructor runs KILL once more.
                peer c;
                flashPolicyProtocol p("127.0.0.1", 1, &fakeClock);
                EXPECT_FALSE(run(p, c));
            }
            lines = log.lines();
        }
        const std::vector<std::string> want =
            debug ? std::vector<std::string>{"D:[FLASHPOLICYSERVER] State EMPTY", "D:[FLASHPOLICYSERVER] State NEEDREQ",
                                             "D:[FLASHPOLICYSERVER] State CHECKREQ",
                                             "D:[FLASHPOLICYSERVER] State SENDREPLY", "D:[FLASHPOLICYSERVER] State KILL",
                                             "D:[FLASHPOLICYSERVER] State KILL", // the destructor's
                                             "D:[FLASHPOLICYSERVER] State EMPTY", "D:[FLASHPOLICYSERVER] State KILL"}
                  : std::vector<std::string>{};
        EXPECT_EQ(lines, want);
    }
}

} // namespace
