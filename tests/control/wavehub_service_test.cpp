/*
 * Drives the service's restart loop and its message handler without a real run. The restart tests
 * replace serviceRun with a script and pass the service through run_run, so configuration loading,
 * logger start-up and signal handling are the real ones; the log files left in a temporary
 * directory and the number of runs show what happened. The message tests call handleMsg directly
 * and look at the logged lines or at the global capture object. Both groups work on process-wide
 * state such as gConfig, gLogger and gCapture, so a test that changes it has to put it back.
 */
#include "control/wavehub_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio/input_rings.h"
#include "config/config.h"
#include "control/service_components.h"
#include "sources/capture.h"
#include "support/temp_files.h"
#include "tests/sources/capture_test_support.h"

namespace {

using testSupport::TempDir;
using testSupport::readFile;
using testSupport::writeFile;



// The application service with its run replaced by a script of results.
class scriptedService : public wavehubService {
public:
    // One return value per run, in order. It can stay empty when the run throws or never starts.
    std::vector<int> results;
    // Grows by one at the start of each run, so its size is the number of the current run, counted
    // from 1.
    std::vector<std::string> logFilesSeen;
    std::function<void()> during;
    bool throwInRun = false;

protected:
    int serviceRun() override {
        logFilesSeen.push_back(gConfig.logFile());
        ILOG("[TEST] run " + std::to_string(logFilesSeen.size()));
        if (during) during();
        // Forgets the loaded options, so the next run sees the log file name again only if the
        // configuration was really reloaded.
        gConfig.resetOptions();
        if (throwInRun) throw std::runtime_error("boom");
        // The first run has already made the size 1 and so takes results[0]. A run beyond the
        // script makes at() throw instead of passing unnoticed.
        const int r = results.at(logFilesSeen.size() - 1);
        return r;
    }
};

std::string writeConfig(const TempDir &dir) {
    const std::string conf = dir / "w.conf";
    std::ofstream(conf) << "logfile=" << (dir / "w.log") << "\nscreenlog=0\n";
    return conf;
}

// Runs s inside the shell, as the daemon does (signal mask, signal thread).
scriptedService *gScripted = nullptr;
int runScripted(const serviceArgs &words) { return gScripted->runService(words); }
int runInShell(scriptedService &s, const serviceArgs &words) {
    // runScripted has no parameter for the service, so this pointer must be set for as long as
    // run_run may call it.
    gScripted = &s;
    const int r = run_run(words, runScripted);
    gScripted = nullptr;
    return r;
}

TEST(ServiceRestart, EachRestartLoadsAgainAndStartsAFreshLogger) {
    TempDir dir;
    const std::string conf = writeConfig(dir);
    scriptedService s;
    // 45 asks for another run and 0 ends the loop, which gives three runs.
    s.results = {45, 45, 0};
    EXPECT_EQ(runInShell(s, {conf}), 0);
    ASSERT_EQ(s.logFilesSeen.size(), 3u);
    for (const auto &seen : s.logFilesSeen) EXPECT_EQ(seen, dir / "w.log") << "the configuration is loaded again";
    // Each run began a fresh file: run 3 in w.log, run 2 in w_1.log, run 1 in w_2.log.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"w.log", "run 3"}, {"w_1.log", "run 2"}, {"w_2.log", "run 1"}};
    for (const auto &[name, run] : files) {
        SCOPED_TRACE(name);
        const std::string text = readFile(dir / name);
        EXPECT_NE(text.find("msg:<***>\tLogger startup\n"), std::string::npos);
        EXPECT_NE(text.find("msg:[TEST] " + run + "\n"), std::string::npos);
        // The searched text is 26 characters long, so a last match at size - 26 means that the
        // file ends with the shutdown line.
        EXPECT_EQ(text.rfind("msg:<***>\tLogger shutdown\n"), text.size() - 26);
    }
    EXPECT_EQ(gLogger.load(), nullptr);
}

TEST(ServiceRestart, ExceptionInTheRunEndsIt) {
    TempDir dir;
    const std::string conf = writeConfig(dir);
    scriptedService s;
    s.throwInRun = true;
    EXPECT_EQ(runInShell(s, {conf}), -1);
    EXPECT_EQ(s.logFilesSeen.size(), 1u);
    EXPECT_NE(readFile(dir / "w.log").find("\tE\tmsg:<***>\tException in main: boom\n"), std::string::npos);
}

TEST(ServiceRestart, StopSignalDuringRestartStopsTheProgram) {
    TempDir dir;
    const std::string conf = writeConfig(dir);
    scriptedService s;
    // A wrongly started second run would also return 0, so the run count below, not the result,
    // proves the stop.
    s.results = {45, 0};
    bool stopSeen = false;
    s.during = [&] {
        if (s.logFilesSeen.size() != 1) return;
        kill(getpid(), SIGTERM);
        // Holds the first run until the stop has been noticed. Otherwise its 45 could be acted on
        // before the signal had arrived.
        stopSeen = waitForSingleObject(gStopEvent, 10000) == 1;
    };
    // A stop signal that arrives while a run that asked for a restart is ending.
    EXPECT_EQ(runInShell(s, {conf}), 0);
    EXPECT_TRUE(stopSeen);
    EXPECT_EQ(s.logFilesSeen.size(), 1u) << "no second run after the stop";
}

TEST(ServiceRestart, ExtraWordsStartNoRun) {
    TempDir dir;
    const std::string conf = writeConfig(dir);
    scriptedService s;
    s.results = {0};
    EXPECT_EQ(runInShell(s, {conf, "a", "b"}), -1);
    EXPECT_TRUE(s.logFilesSeen.empty());
    EXPECT_EQ(readFile(dir / "w.log"), "");
    // The reset in serviceRun was never reached, so the test does it.
    gConfig.resetOptions();
}

// Collects the text of every message that reaches it.
struct recordingElement : Vantor_logger::logger_element<Vantor_logger::message> {
    explicit recordingElement(std::shared_ptr<std::vector<std::string>> l) : m_lines(std::move(l)) {}
    void hook1() override {}
    void hook2() override {}
    void log(const Vantor_logger::message &m) override {
        m_lines->push_back(std::string(1, m.type()) + ":" + m.fields().at("msg").hideAsString());
    }
    // Shared with the test, which reads the lines after the logger has been deleted.
    std::shared_ptr<std::vector<std::string>> m_lines;
};

TEST(HandleMsg, CodesAndTheirLines) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto *l = new loggerThread;
    l->addElement(new recordingElement(lines));
    l->start();
    gLogger = l;
    for (int code = 0; code <= 11; ++code) {
        handleMsg(serviceMessageCode(code));
        // A marker after each code ties the lines before it to that code and shows which codes log
        // nothing.
        ILOG("-- " + std::to_string(code));
    }
    gLogger = nullptr;
    // This message adds no line to the expected list. After join the logger thread has ended, so
    // the lines can be read without a lock.
    l->log(Vantor_logger::message());
    l->join();
    delete l;
    // Code 3 built an admin server (adminport 0: no socket) in the empty wait list.
    EXPECT_NE(gAdminServer, nullptr);
    stopAdminServer();
    waitHandles.clear();
    const std::vector<std::string> expected = {
        "I:-- 0",
        "I:-- 1",
        "I:-- 2",
        "I:[MAIN] Admin server restart",
        "I:-- 3",
        "I:[MAIN] DJ server restart",
        "I:-- 4",
        "I:[MAIN] VU image reload",
        "I:-- 5",
        "I:[MAIN] DJ replay gain adjust",
        "I:-- 6",
        "I:[MAIN] capture replay gain adjust",
        "I:-- 7",
        "I:[MAIN] Flash policy server restart",
        "I:-- 8",
        "I:-- 9",
        "I:-- 10",
        "I:-- 11",
    };
    EXPECT_EQ(*lines, expected);
}

// Codes 1 and 2 act on the run's capture with the options of the moment.
TEST(HandleMsg, CaptureCodesRestartAndStopTheRunsCapture) {
    captureTest::pipeDevice dev;
    setCaptureDeviceForTesting(&dev);
    // Capture must not start under a stop flag left set by an earlier test.
    setStopFlag(false);
    createInputRings();
    gCapture = new capture;
    const std::map<std::string, std::string> first{{"capturedevice", "/dev/dsp"}, {"capturesamplerate", "44100"}};
    gConfig.setOptions(first.begin(), first.end());

    handleMsg(serviceMessageCode(serviceMessageCode::RESTART_CAPTURE));
    EXPECT_TRUE(gCapture->running());
    EXPECT_EQ(dev.opens(), 1);
    handleMsg(serviceMessageCode(serviceMessageCode::RESTART_CAPTURE));
    EXPECT_EQ(dev.opens(), 1) << "the same options leave capture running";
    handleMsg(serviceMessageCode(serviceMessageCode::STOP_CAPTURE));
    EXPECT_FALSE(gCapture->running());
    EXPECT_FALSE(gCaptureActive);
    handleMsg(serviceMessageCode(serviceMessageCode::RESTART_CAPTURE));
    EXPECT_TRUE(gCapture->running()) << "code 1 after code 2 starts capture again";
    // The opens so far are 1 for the first start, none for the repeat and 1 after the stop.
    EXPECT_EQ(dev.opens(), 2);
    const std::map<std::string, std::string> second{{"capturesamplerate", "22050"}};
    gConfig.setOptions(second.begin(), second.end());
    handleMsg(serviceMessageCode(serviceMessageCode::RESTART_CAPTURE));
    EXPECT_EQ(dev.opens(), 3) << "a changed rate reopens the device";

    // Capture goes first, while the rings and the local device it was working with still exist.
    delete gCapture;
    gCapture = nullptr;
    deleteInputRings();
    setCaptureDeviceForTesting(nullptr);
    gConfig.resetOptions();
}

} // namespace
