// The process's outer frame: the command line picks a mode, both run modes block the
// signal set, run a signal thread that turns signals into events, and run the
// application service through the framework below, which owns the logger's life.
#pragma once

#include <string>
#include <vector>

#include "foundation/threading.h"

// The command-line words after the program name; the mode word is removed before the
// list reaches the service.
using serviceArgs = std::vector<std::string>;

// The application service's entry: builds the service, runs it, returns its result.
// main hands it to the shell, which lives below the application in the link order.
using runServiceFn = int (*)(const serviceArgs &);

// Set by the signal thread; they live for the whole process.
extern event gStopEvent;     // manual reset: SIGINT, SIGQUIT, SIGTERM
extern event gSigwinchEvent; // automatic reset, as the three below
extern event gSighupEvent;
extern event gSigusr1Event;
extern event gSigusr2Event;

// True once a stop signal arrived. The service resets gStopEvent at the start of
// every run; a restart tests this afterwards so that a stop asked for while the
// previous run was ending is not lost.
bool stopSignalReceived();

// What daemon mode asks before it forks, with the words it would run on: 0 lets the
// run go ahead; anything else is the exit status, the reasons already written to
// standard error.
using checkBeforeForkFn = int (*)(const serviceArgs &);

// The mode dispatch: "run", "daemon", "install", "uninstall" (any case), or a
// configuration file name, which runs as with "run". Where the file is named (first,
// or after run or daemon), "--help" or "-h" prints the usage on standard output and
// gives 0; any other word beginning with "-" is an unknown flag: a line naming it and
// the usage on standard error, -1. Nothing starts in either case.
int serviceCommand(serviceArgs words, runServiceFn runService, checkBeforeForkFn checkBeforeFork = nullptr);
int run_run(const serviceArgs &words, runServiceFn runService);
// Relative configuration paths are made absolute before the daemon changes to "/";
// checkBeforeFork (when given) then runs on them before the fork.
int goDaemon(serviceArgs words, runServiceFn runService, checkBeforeForkFn checkBeforeFork = nullptr);

// The signal thread's body: sigwait on the signal set until the shell ends it.
int signalThread();

// A thread object that runs a plain function. The shell ends the signal thread
// through stop(): it asks the thread to end, wakes it with SIGTERM and joins it.
class signalThreadRunner : public thread_CORE {
public:
    explicit signalThreadRunner(int (*fn)()) : m_fn(fn), m_running(true) {}
    ~signalThreadRunner() { stop(); }

    // Throws the texts of thread::start.
    void start();
    void stop();

private:
    static void *entry(void *self);

    int (*m_fn)();
    pthread_t m_self{};
    event m_running;
};

// The service framework: the order of a run and the logger's creation, start-up and
// shut-down with their log lines.
class stdServiceBase {
public:
    virtual ~stdServiceBase() = default;

    // beforeRun, serviceBody; an exception out of them is reported with reportFatal
    // and gives -1; afterRun always runs.
    int runService(const serviceArgs &words);

protected:
    virtual void addFallbackElements() = 0;
    virtual void addConfiguredElements() = 0;
    virtual void beforeRun() = 0;
    virtual int serviceBody(const serviceArgs &words) = 0;
    virtual void afterRun();
    virtual void afterBodyHook() {}
    virtual void beforeRunHook() = 0;
    virtual void afterRunHook() = 0;
    // "<***>\tLogger shutdown", end marker, join, delete; nothing when no logger runs.
    virtual void loggerShutdown();
    // A new logger with the configured elements, started, with the start-up lines.
    // When a step throws, the logger is deleted and the exception goes on.
    virtual void loggerStartup(const std::string &version, const std::string &build);
    // A logger with the fallback elements only; every failure is swallowed.
    virtual void createLogger();
    virtual void reportFatal(const std::string &text) = 0;
    virtual void rememberWorkingDirectory() = 0;
};

class stdServiceUnixgeneric : public stdServiceBase {
public:
    // Both write "<mode> not supported on this platform" to standard error.
    static int install();
    static int uninstall();

protected:
    void beforeRunHook() override {}
    void afterRunHook() override {}
    // "<***>\t" + text through a logger made only for it, so the error reaches the
    // console even when the configured logger never started.
    void reportFatal(const std::string &text) override;
    void rememberWorkingDirectory() override;
};

// The application service: stdServiceUnix<service tag, configuration class>.
template <class Service, class Config>
class stdServiceUnix;
