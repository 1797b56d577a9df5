#include "foundation/service.h"

#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "foundation/logger.h"
#include "foundation/utilities.h"

event gStopEvent(true);
event gSigwinchEvent(false);
event gSighupEvent(false);
event gSigusr1Event(false);
event gSigusr2Event(false);

namespace {

std::atomic<bool> sSignalThreadEnd{false};
std::atomic<bool> sStopSignal{false};
std::string sWorkingDirectory;

void writeStderrLine(const std::string &text) {
    const std::string line = text + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
        // Nothing is left to tell.
    }
}

// What --help and -h print: the modes and the configuration file they take.
const char kUsage[] =
    "Usage: wavehub [run | daemon] CONFIG_FILE\n"
    "  wavehub CONFIG_FILE          run in the foreground on that configuration file\n"
    "  wavehub run CONFIG_FILE      the same\n"
    "  wavehub daemon CONFIG_FILE   run in the background; a relative file name is taken\n"
    "                               from the folder wavehub was started in\n"
    "  wavehub --help | -h          this text (after run or daemon too)\n"
    "SIGINT or SIGTERM ends a run.\n";

} // namespace

bool stopSignalReceived() { return sStopSignal.load(); }

int signalThread() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGTERM, SIGCHLD, SIGWINCH}) sigaddset(&set, s);
    // Only the shell ends this thread: a stop signal ends the service, and the thread
    // must outlive restarts so that later signals still reach the program.
    while (!sSignalThreadEnd.load()) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            sStopSignal = true;
            trySetEvent(gStopEvent);
            break;
        }
        if (sSignalThreadEnd.load()) break; // the shell's own wake-up
        switch (sig) {
        case SIGHUP: trySetEvent(gSighupEvent); break;
        case SIGUSR1: trySetEvent(gSigusr1Event); break;
        case SIGUSR2: trySetEvent(gSigusr2Event); break;
        case SIGWINCH: trySetEvent(gSigwinchEvent); break;
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            sStopSignal = true;
            trySetEvent(gStopEvent);
            break;
        default: break; // SIGPIPE, SIGCHLD
        }
    }
    return 0;
}

void signalThreadRunner::start() {
    if (started()) throw std::runtime_error("thread::start() - Already exists");
    sSignalThreadEnd = false;
    sStopSignal = false;
    tryResetEvent(m_running);
    startWith(&signalThreadRunner::entry, this);
}

void *signalThreadRunner::entry(void *arg) {
    auto *self = static_cast<signalThreadRunner *>(arg);
    blockThreadSignals();
    self->m_self = pthread_self();
    trySetEvent(self->m_running);
    int r = self->m_fn();
    return reinterpret_cast<void *>(static_cast<intptr_t>(r));
}

void signalThreadRunner::stop() {
    if (!started()) return;
    sSignalThreadEnd = true;
    m_running.wait(); // the thread's handle is known once it runs
    pthread_kill(m_self, SIGTERM);
    join();
}

namespace {

std::string lowerAscii(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

int serviceCommand(serviceArgs words, runServiceFn runService, checkBeforeForkFn checkBeforeFork) {
    if (words.empty()) return run_run(words, runService);
    const std::string mode = lowerAscii(words.front());
    if (mode == "install") {
        stdServiceUnixgeneric::install();
        return -1;
    }
    if (mode == "uninstall") {
        stdServiceUnixgeneric::uninstall();
        return -1;
    }
    const bool daemon = mode == "daemon";
    if (daemon || mode == "run") words.erase(words.begin());
    // A flag where the configuration file is named: nothing starts, no signal thread,
    // no configuration, no logger. One we do not know is no file name either (a file
    // whose name begins with "-" is named as ./-name).
    if (!words.empty() && words.front().size() > 1 && words.front().front() == '-') {
        const std::string flag = lowerAscii(words.front());
        if (flag == "--help" || flag == "-h") return ::write(1, kUsage, sizeof kUsage - 1) < 0 ? -1 : 0;
        writeStderrLine("wavehub: unknown option " + words.front());
        if (::write(2, kUsage, sizeof kUsage - 1) < 0) {
            // Nothing is left to tell.
        }
        return -1;
    }
    return daemon ? goDaemon(words, runService, checkBeforeFork) : run_run(words, runService);
}

// The run after the signal mask is in place.
static int runWithSignalThread(const serviceArgs &words, runServiceFn runService) {
    signalThreadRunner signals(signalThread);
    signals.start();
    int result;
    try {
        result = runService(words);
    } catch (...) {
        signals.stop();
        throw;
    }
    signals.stop();
    return result;
}

int run_run(const serviceArgs &words, runServiceFn runService) {
    if (blockThreadSignals() != 0) {
        writeStderrLine("pthread_sigmask failed in run_run()");
        exit(-1);
    }
    return runWithSignalThread(words, runService);
}

int goDaemon(serviceArgs words, runServiceFn runService, checkBeforeForkFn checkBeforeFork) {
    tryResetEvent(gStopEvent);
    // The configuration file is named relative to where the operator started us.
    if (!words.empty() && !words.front().empty() && words.front().front() != '/') {
        try {
            words.front() = currentDirectory() + words.front();
        } catch (const std::exception &e) {
            writeStderrLine(e.what());
            return -1;
        }
    }
    // Past the fork only the log could tell why the run ended: whoever started us
    // learns it here, and the exit status says it.
    if (checkBeforeFork) {
        const int refused = checkBeforeFork(words);
        if (refused != 0) return refused;
    }
    fflush(nullptr); // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        const std::string line = "wavehub going daemon with PID [" + tos(pid) + "]\n";
        if (::write(1, line.data(), line.size()) < 0) {
            // The child runs whether or not the line could be shown.
        }
        _exit(0);
    }
    setsid();
    if (chdir("/") != 0) {
        // "/" always exists; a failure leaves us where we were.
    }
    // The caller's terminal, pipe or files are not ours to hold: whoever reads our
    // output (a script through a pipe) would wait for us for ever. The log file is the
    // record from here on.
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(devNull, fd);
        if (devNull > 2) ::close(devNull);
    }
    umask(027);
    blockThreadSignals();
    return runWithSignalThread(words, runService);
}

int stdServiceBase::runService(const serviceArgs &words) {
    int result;
    try {
        beforeRun();
        result = serviceBody(words);
    } catch (const std::exception &e) {
        reportFatal(e.what());
        result = -1;
    } catch (...) {
        reportFatal("Unknown exception");
        result = -1;
    }
    afterRun();
    return result;
}

void stdServiceBase::afterRun() {
    afterRunHook();
    trySetEvent(gStopEvent);
}

void stdServiceBase::loggerShutdown() {
    loggerThread *l = gLogger.load();
    if (!l) return;
    ILOG("<***>\tLogger shutdown");
    l->log(Vantor_logger::message());
    l->join();
    gLogger = nullptr;
    delete l;
}

void stdServiceBase::loggerStartup(const std::string &version, const std::string &build) {
    loggerShutdown();
    auto *l = new loggerThread;
    gLogger = l;
    try {
        addConfiguredElements();
        l->start();
        ILOG("<***>\tLogger startup");
        ILOG("<***>\tversion " + version + " build " + build);
    } catch (...) {
        gLogger = nullptr;
        if (l->started()) {
            l->log(Vantor_logger::message());
            l->join();
        }
        delete l;
        throw;
    }
}

void stdServiceBase::createLogger() {
    try {
        loggerShutdown();
        gLogger = new loggerThread;
        addFallbackElements();
        gLogger.load()->start();
    } catch (...) {
    }
}

int stdServiceUnixgeneric::install() {
    writeStderrLine("install not supported on this platform");
    return -1;
}

int stdServiceUnixgeneric::uninstall() {
    writeStderrLine("uninstall not supported on this platform");
    return -1;
}

void stdServiceUnixgeneric::reportFatal(const std::string &text) {
    rememberWorkingDirectory();
    createLogger();
    ELOG("<***>\t" + text);
    loggerShutdown();
}

void stdServiceUnixgeneric::rememberWorkingDirectory() {
    try {
        sWorkingDirectory = currentDirectory();
    } catch (...) {
    }
}
