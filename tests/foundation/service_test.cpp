/*
 * Tests the command shell around a service, the thread that turns signals into events, and the
 * base class that runs a service body with its logger. The shell tests pass in a fake service that
 * records its arguments and runs a closure, so a test can act while the shell and its signal
 * thread are up. The base class tests derive a service whose log elements write to memory, one
 * list for the fallback logger and one for the configured logger. Several globals, among them the
 * stop event, outlive a run, so tests reset them before relying on them.
 */
#include "foundation/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/utilities.h"

namespace {

// What a fake application service saw, and what it does inside the shell.
serviceArgs gSeen;
// Tells a service that ran with no words from one that was not called at all.
int gCalls = 0;
std::function<void()> gInside;

int fakeService(const serviceArgs &words) {
    ++gCalls;
    gSeen = words;
    if (gInside) gInside();
    // A value the shell does not produce by itself in these tests, so a 7 coming back shows that
    // the service's own result was passed through.
    return 7;
}

TEST(ServiceCommand, ModeDispatch) {
    struct Case {
        serviceArgs words;
        bool runs;
        serviceArgs seen;
        int result;
    };
    // Mode words match in any letter case and are removed before the service sees the rest: "RUN
    // my.conf" arrives as "my.conf". A first word that is neither a mode nor a flag is kept as the
    // first argument.
    const std::vector<Case> cases = {
        {{}, true, {}, 7},
        {{"run", "my.conf"}, true, {"my.conf"}, 7},
        {{"RUN", "my.conf"}, true, {"my.conf"}, 7},
        {{"Run"}, true, {}, 7},
        {{"my.conf"}, true, {"my.conf"}, 7},
        {{"my.conf", "extra"}, true, {"my.conf", "extra"}, 7},
        {{"install"}, false, {}, -1},
        {{"UNINSTALL", "x"}, false, {}, -1},
        // Flags where the file is named: the usage, or an unknown flag refused.
        {{"--help"}, false, {}, 0},
        {{"run", "-H"}, false, {}, 0},
        {{"daemon", "--help"}, false, {}, 0},
        {{"--version"}, false, {}, -1},
        {{"run", "-x", "my.conf"}, false, {}, -1},
        {{"daemon", "--foreground", "my.conf"}, false, {}, -1},
        // Only the word where the file is named is a flag; "-" alone is a file name.
        {{"-"}, true, {"-"}, 7},
        {{"my.conf", "-v"}, true, {"my.conf", "-v"}, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words.front());
        gCalls = 0;
        // A marker that no case expects, so an empty argument list seen afterwards must have come
        // from the call.
        gSeen = {"untouched"};
        gInside = nullptr;
        EXPECT_EQ(serviceCommand(c.words, fakeService), c.result);
        EXPECT_EQ(gCalls, c.runs ? 1 : 0);
        if (c.runs) {
            EXPECT_EQ(gSeen, c.seen);
        }
    }
}

// Daemon mode asks its check before it forks: a refusal is the exit status at once,
// without a fork and without the service; the check gets the words the run would.
TEST(ServiceCommand, DaemonChecksBeforeItForks) {
    // Static storage lets the lambdas below write to it without a capture.
    static serviceArgs checked;
    checked.clear();
    gCalls = 0;
    // The check returns -2 so that its status can be told from the -1 that the shell gives for
    // refused words.
    const int status = serviceCommand({"daemon", "/etc/x.conf", "more"}, fakeService, [](const serviceArgs &w) {
        checked = w;
        return -2;
    });
    EXPECT_EQ(status, -2);
    EXPECT_EQ(gCalls, 0);
    EXPECT_EQ(checked, (serviceArgs{"/etc/x.conf", "more"}));
    // A relative name reaches the check made absolute, as the run would get it.
    serviceCommand({"DAEMON", "rel.conf"}, fakeService, [](const serviceArgs &w) {
        checked = w;
        return -1;
    });
    ASSERT_EQ(checked.size(), 1u);
    // The name is appended without a slash, so currentDirectory() has to end with one.
    EXPECT_EQ(checked[0], currentDirectory() + "rel.conf");
    EXPECT_EQ(gCalls, 0);
}

// A successful wait consumes an automatic-reset event, so asking twice about one signal gives true
// and then false.
bool signalled(event &e, int ms) { return waitForSingleObject(e, ms) == 1; }

TEST(SignalThread, TurnsSignalsIntoEvents) {
    struct Case {
        int sig;
        // A signal with an entry here must set this event and none of the others.
        event *expected; // null: nothing may be set
    };
    const std::vector<Case> cases = {
        {SIGHUP, &gSighupEvent},     {SIGUSR1, &gSigusr1Event}, {SIGUSR2, &gSigusr2Event},
        {SIGWINCH, &gSigwinchEvent}, {SIGPIPE, nullptr},        {SIGCHLD, nullptr},
    };
    // Problems are gathered as text inside the shell and checked once it has returned.
    std::vector<std::string> failures;
    gInside = [&] {
        // An earlier run may have left the stop event set, which would be reported below as a stop
        // caused by the signal.
        tryResetEvent(gStopEvent);
        for (const auto &c : cases) {
            kill(getpid(), c.sig);
            if (c.expected && !signalled(*c.expected, 5000)) failures.push_back(strsignal(c.sig));
            // A later SIGHUP proves the signal was taken and the thread goes on.
            kill(getpid(), SIGHUP);
            if (!signalled(gSighupEvent, 5000)) failures.push_back(std::string("alive after ") + strsignal(c.sig));
            // The expected event and the SIGHUP one were consumed by the waits above, so with a
            // zero time-out anything still set is an extra.
            for (event *e : {&gSighupEvent, &gSigusr1Event, &gSigusr2Event, &gSigwinchEvent})
                if (signalled(*e, 0)) failures.push_back(std::string("extra event after ") + strsignal(c.sig));
            if (signalled(gStopEvent, 0)) failures.push_back(std::string("stop after ") + strsignal(c.sig));
        }
    };
    EXPECT_EQ(run_run({}, fakeService), 7);
    // The closure refers to locals of this test and must not stay behind for a later one.
    gInside = nullptr;
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_FALSE(stopSignalReceived()) << "the shell's own wake-up is no stop request";
}

TEST(SignalThread, StopSignalsSetTheStopEventAndTheThreadSurvives) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        bool stopped = false, latched = false, alive = false;
        gInside = [&] {
            tryResetEvent(gStopEvent);
            kill(getpid(), sig);
            stopped = signalled(gStopEvent, 5000);
            // Read before the stop event is reset: the event and this flag are separate records of
            // the signal.
            latched = stopSignalReceived();
            // A restart resets the stop event; later signals must still arrive.
            tryResetEvent(gStopEvent);
            kill(getpid(), SIGUSR1);
            // SIGUSR1 arriving after the stop signal shows that the signal thread did not end with
            // the first stop request.
            alive = signalled(gSigusr1Event, 5000);
        };
        EXPECT_EQ(run_run({}, fakeService), 7);
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(latched);
        EXPECT_TRUE(alive);
    }
    gInside = nullptr;
}

// Collects the lines that reach it; the log outlives the element.
using lines_t = std::shared_ptr<std::vector<std::string>>;
struct recordingElement : Vantor_logger::logger_element<Vantor_logger::message> {
    explicit recordingElement(lines_t l) : m_lines(std::move(l)) {}
    void hook1() override {}
    void hook2() override {}
    void log(const Vantor_logger::message &m) override {
        // The entry is the one-letter message type, a colon and the text, as in "I:[MAIN]
        // running".
        m_lines->push_back(std::string(1, m.type()) + ":" + m.fields().at("msg").hideAsString());
    }
    lines_t m_lines;
};

struct throwingElement : Vantor_logger::logger_element<Vantor_logger::message> {
    // Throwing from the constructor means that addElement is never reached with this object.
    throwingElement() { throw std::runtime_error("logger could not open file /nonexistent/x.log"); }
    void hook1() override {}
    void hook2() override {}
    void log(const Vantor_logger::message &) override {}
};

class testService : public stdServiceUnixgeneric {
public:
    lines_t fallback = std::make_shared<std::vector<std::string>>();
    lines_t configured = std::make_shared<std::vector<std::string>>();
    // Has to be set before runService, since serviceBody calls it without a test for empty.
    std::function<int()> body;
    bool failElements = false;
    bool afterRunCalled = false;

    // Lets a body written outside the class start the logger. The two strings come back in the log
    // line "version 1.2 build 3".
    void startLogger() { loggerStartup("1.2", "3"); }
    void stopLogger() { loggerShutdown(); }

protected:
    void addFallbackElements() override { gLogger.load()->addElement(new recordingElement(fallback)); }
    void addConfiguredElements() override {
        // The exception leaves this function before the recording element is added, so the
        // configured list stays empty in that case.
        if (failElements) gLogger.load()->addElement(new throwingElement);
        gLogger.load()->addElement(new recordingElement(configured));
    }
    void beforeRun() override {
        beforeRunHook();
        rememberWorkingDirectory();
    }
    int serviceBody(const serviceArgs &) override { return body(); }
    // Records that the hook ran, which the tests expect after a normal return and after an
    // exception alike.
    void afterRunHook() override { afterRunCalled = true; }
};

TEST(ServiceBase, LoggerStartupAndShutdownLines) {
    testService s;
    s.body = [&] {
        s.startLogger();
        ILOG("[MAIN] running");
        s.stopLogger();
        return 0;
    };
    // Cleared here so that the check at the end can only be met by this run.
    tryResetEvent(gStopEvent);
    EXPECT_EQ(s.runService({}), 0);
    EXPECT_EQ(*s.configured, (std::vector<std::string>{"I:<***>\tLogger startup", "I:<***>\tversion 1.2 build 3",
                                                       "I:[MAIN] running", "I:<***>\tLogger shutdown"}));
    EXPECT_TRUE(s.fallback->empty());
    EXPECT_EQ(gLogger.load(), nullptr);
    EXPECT_TRUE(s.afterRunCalled);
    EXPECT_TRUE(signalled(gStopEvent, 0)) << "afterRun sets the stop event";
}

TEST(ServiceBase, FatalErrorsReachTheFallbackLogger) {
    struct Case {
        const char *name;
        std::function<int(testService &)> body;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"std::exception", [](testService &) -> int { throw std::runtime_error("Bad cmd line parameters extra "); },
         "E:<***>\tBad cmd line parameters extra "},
        {"anything else", [](testService &) -> int { throw 42; }, "E:<***>\tUnknown exception"},
        {"logger that cannot start",
         [](testService &s) -> int {
             s.failElements = true;
             s.startLogger();
             return 0;
         },
         "E:<***>\tlogger could not open file /nonexistent/x.log"},
        {"exception while the configured logger runs",
         [](testService &s) -> int {
             s.startLogger();
             throw std::runtime_error("late");
         },
         "E:<***>\tlate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testService s;
        // Binds the service of this round, because the table is built before any service exists.
        s.body = [&] { return c.body(s); };
        EXPECT_EQ(s.runService({}), -1);
        // The comparison is exact: when the configured logger was already running, its startup
        // lines must not turn up in the fallback list, only the error and the shutdown line.
        EXPECT_EQ(*s.fallback, (std::vector<std::string>{c.line, "I:<***>\tLogger shutdown"}));
        EXPECT_EQ(gLogger.load(), nullptr);
        EXPECT_TRUE(s.afterRunCalled);
    }
}

} // namespace
