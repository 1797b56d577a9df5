// Shared by the relay's tests: the Python stream source (tests/fixtures/
// relay_source_server.py) as a child process, and a run's worth of what the relay
// writes to: the input rings, the outputs' title path (one fake Vesper endpoint whose
// sink records every title it is handed) and the relay thread with short timings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "audio/input_rings.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "foundation/threading.h"
#include "outputs/broadcaster.h"
#include "outputs/metadata_sink.h"
#include "outputs/output_thread.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/source_questions.h"
#include "sources/relay/source_relay.h"
#include "sources/source_answers.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace relayTest {

// What the log adds to a line the test server's bytes caused: the server's address.
inline const std::string kFromServer = " (peer 127.0.0.1)";

// The fixture server with one plan (JSON text). Lines it prints are kept.
class sourceServer {
public:
    // The plan is written to the temporary directory, the script is started with it, and the
    // constructor returns once the script has printed its port. When a pipe, the fork or the
    // script fails, m_port stays 0, so a test sees port() == 0 rather than an exception.
    explicit sourceServer(const std::string &planJson, int port = 0) : m_plan(m_dir.path() + "/plan.json") {
        testSupport::writeFile(m_plan, planJson);
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(WAVEHUB_FIXTURES) + "/relay_source_server.py",
                                         m_plan};
        if (port) {
            argv.push_back("--port");
            argv.push_back(std::to_string(port));
        }
        // Filled after the last push_back to argv, because these pointers lead into its strings
        // and a reallocation would leave them dangling. execv needs the null at the end.
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        // The child takes the pipe ends as its stdin and stdout and closes the originals. If it
        // kept in[1], it would hold its own stdin open and would not see the end of input when the
        // parent closes its end.
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            execv(args[0], args.data());
            // Reached when execv fails. _exit leaves without running the exit handlers and stream
            // flushes that the child inherited from the test process.
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        std::string line;
        // The 15 seconds apply to one line at a time. Lines ahead of the port line are dropped,
        // and end of output or a timeout ends the loop with the port still 0.
        while (readLine(line, 15000))
            if (line.rfind("port ", 0) == 0) {
                m_port = std::atoi(line.c_str() + 5);
                break;
            }
    }
    ~sourceServer() { kill(); }

    int port() const { return m_port; }
    std::string url(const std::string &path = "/stream") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // Waits until the server has read n requests; their first lines so far.
    std::vector<std::string> waitForRequests(size_t n, int ms) {
        // One deadline covers the whole call, however many lines come in. The lists grow over the
        // life of the server, so n counts from its start and not from the previous call. On a
        // timeout the caller gets what has arrived so far.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string line;
        // Goes on until a host line has followed for each request, so that hosts() can be read
        // with the same indexes as the result.
        while (m_requests.size() < n || m_hosts.size() < m_requests.size()) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0 || !readLine(line, left)) break;
            // The search starts after the 8 characters of "request " and cuts behind the next
            // space: "request 0 GET /a HTTP/1.0" has that space at 9, so "GET /a HTTP/1.0" is
            // kept.
            if (line.rfind("request ", 0) == 0) m_requests.push_back(line.substr(line.find(' ', 8) + 1));
            if (line.rfind("host ", 0) == 0) m_hosts.push_back(line.substr(5));
        }
        return m_requests;
    }
    const std::vector<std::string> &hosts() const { return m_hosts; }

    // Ends the server at once, its connections with it (as a crash would).
    void kill() {
        // May be called twice, by a test and then by the destructor, so each descriptor and the
        // pid are set to -1 once dealt with. The check on m_pid also matters because a pid of -1
        // would signal every process the user may signal.
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            // Reaps the child, so that no zombie stays behind and the process is gone when kill()
            // returns.
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_stdout >= 0) ::close(m_stdout);
        m_stdout = -1;
    }

private:
    // Takes one line, without its newline, from m_pending and reads more when no complete line is
    // there. What follows the newline stays for the next call. False means timeout, end of output
    // or an error, and line is then unchanged.
    bool readLine(std::string &line, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = m_pending.find('\n');
            if (nl != std::string::npos) {
                line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                return true;
            }
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                               .count());
            // Checked after the search in m_pending, so complete lines already read can still be
            // fetched once kill() has closed the pipe.
            if (left <= 0 || m_stdout < 0) return false;
            pollfd p{m_stdout, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(m_stdout, buf, sizeof buf);
            if (n <= 0) return false;
            m_pending.append(buf, size_t(n));
        }
    }

    // Declared ahead of m_plan, whose initializer uses its path; members are initialized in the
    // order of declaration.
    testSupport::TempDir m_dir;
    std::string m_plan;
    pid_t m_pid = -1;
    int m_stdin = -1, m_stdout = -1, m_port = 0;
    std::string m_pending;
    std::vector<std::string> m_requests, m_hosts;
};

// JSON string literal of a text.
inline std::string jsonText(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o + "\"";
}

// Has no thread and encodes nothing: it satisfies the endpoint with a bitrate and an empty ring of
// 65536.
class fakeEncoder : public abstractEncoder {
public:
    void start() override {}
    int join() override { return 0; }
    encoderOutputBuffer *outputBuffer() override { return &m_ring; }
    int bitrate() const override { return 128000; }
    encoderOutputBuffer m_ring{65536};
};

// A Vesper endpoint's one thread, its own title sink: records what it is handed.
class titleRecorder : public outputThread, public metadataSink {
public:
    void start() override {}
    int join() override { return 0; }
    // Both overloads end in the same queue, so next() hands titles out in the order of arrival
    // whichever way they came.
    void pushMetadata(const metadataItem &item) override { m_queue.push(item); }
    void pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) override {
        m_queue.push(metadataItem(fileName, tags, dueTime));
    }
    metadataItem lastMetadata() override { return metadataItem(); }
    metadataDelay_t metadataDelay() override { return {0, 0.0}; }
    metadataDelay_t bufferDelay() override { return {0, 0.0}; }
    // The next title, waiting at most ms for it.
    bool next(metadataItem &out, int ms) {
        // The time limit lies in waitForItem; the blocking pop follows once an item is known to be
        // there. On false, out is unchanged.
        if (!m_queue.waitForItem(ms)) return false;
        out = m_queue.waitAndPop();
        return true;
    }
    metadataQueue m_queue;
};

class quietBroadcaster : public baseBroadcaster {
public:
    uniString::utf8 protocolName() const override { return "Test 1.0"; }
};

class recorderFactory : public endpointFactory {
public:
    abstractEncoder *makeEncoder(const endpointRecord &) override { return new fakeEncoder; }
    outputs makeOutputs(const endpointRecord &, abstractEncoder *) override {
        // One object is both the output thread and the title sink, and recorder is a plain pointer
        // to it for the tests. This fits the single endpoint of the test configuration: another
        // call would replace recorder and destroy the earlier broadcaster.
        auto *t = new titleRecorder;
        recorder = t;
        outputs o;
        o.vesp = t;
        o.sink = t;
        // The factory owns the broadcaster and the outputs get a bare pointer, so it has to live
        // until the manager has shut down.
        m_broadcaster = std::make_unique<quietBroadcaster>();
        o.broadcaster = m_broadcaster.get();
        return o;
    }
    titleRecorder *recorder = nullptr;
    std::unique_ptr<quietBroadcaster> m_broadcaster;
};

// The inputs' real answers (the relay's among them), but "is a DJ on air" as the test
// says.
class testQuestions : public sourceAnswers {
public:
    bool getActiveDJ(DJInfo &dj, std::string &, std::string &, unsigned &) override {
        if (!djOnAir) return false;
        // The login is the one thing filled in; the other output arguments keep what the caller
        // put there.
        dj.m_login = "dj";
        return true;
    }
    // Atomic because a test can switch it while another thread asks.
    std::atomic<bool> djOnAir{false};
};

// The waits of the relay in these tests: the peer wait, the pause between tries.
constexpr int kWaitMs = 1500;
constexpr int kPauseMs = 300;

class RelayRun : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        createInputRings();
        gBroadcastStallManager = new broadcastStallManager;
        gDecodedDataHub = new decodedDataHub;
        // The questions, the factory and the options are in place before startup(), so that the
        // endpoint it sets up is the recording one.
        installSourceQuestions(&m_questions);
        sourceAndEndpointManager::setEndpointFactoryForTesting(&m_factory);
        // A derived fixture's lines come after the three basic ones. The virtual call works here
        // because SetUp runs on the finished object, which a constructor would not.
        loadConfig("outprotocol_0=2\nencoder_0=mp3\nbitrate_0=128000\n" + extraConfig());
        sourceAndEndpointManager::startup();
        sourceRelay::setTimingsForTesting(kWaitMs, kPauseMs);
        // Capturing begins before the relay thread does, so its first lines are caught too.
        m_log = std::make_unique<testSupport::logCapture>();
        gSourceRelay.start();
    }
    void TearDown() override {
        // Roughly the reverse of SetUp: the relay thread ends while the rings, the hub and the
        // endpoint it writes to still exist.
        gSourceRelay.stop();
        m_log.reset();
        sourceRelay::setTimingsForTesting(15000, 1000);
        setStopFlag(true);
        sourceAndEndpointManager::shutdown();
        // Comes after shutdown(), since the outputs hold a bare pointer to this broadcaster.
        m_factory.m_broadcaster.reset();
        setStopFlag(false);
        sourceAndEndpointManager::forgetSource(sourceID::relay());
        // The factory and the questions are members of this fixture, so the global pointers to
        // them are cleared before the fixture goes.
        sourceAndEndpointManager::setEndpointFactoryForTesting(nullptr);
        installSourceQuestions(nullptr);
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        deleteInputRings();
        gConfig.resetOptions();
    }
    virtual std::string extraConfig() { return ""; }

    void loadConfig(const std::string &text) {
        const std::string path = m_dir.path() + "/relay.conf";
        testSupport::writeFile(path, text);
        gConfig.loadConfig({path});
    }

    // Waits until the relay is active (or, with false, inactive).
    bool waitActive(bool active, int ms) {
        // Polls every 5 ms. The state is looked at before the clock, so a state already reached
        // gives true even with ms at 0.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (gSourceRelay.isRelayActive() != active) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Waits until the relay ring holds at least n bytes.
    bool waitRingFill(uint32_t n, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (gRelayStreamBuffer->lockedFill() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::string takeRing() {
        // Sized by the fill at this moment, then cut to what read() delivered. Bytes the relay
        // adds in between stay in the ring for the next call.
        std::string out(gRelayStreamBuffer->lockedFill(), '\0');
        out.resize(gRelayStreamBuffer->read(&out[0], uint32_t(out.size())));
        return out;
    }
    // Valid once the factory has made the endpoint's outputs; before that recorder is null.
    titleRecorder &titles() { return *m_factory.recorder; }
    testSupport::logCapture &log() { return *m_log; }

    testSupport::TempDir m_dir;
    testQuestions m_questions;
    recorderFactory m_factory;
    std::unique_ptr<testSupport::logCapture> m_log;
};

} // namespace relayTest
