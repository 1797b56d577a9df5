// The application service: the restart loop, one run's start-up and main loop, and
// the actions of the signals and of the main message queue.
#pragma once

#include <string>

#include "foundation/logger.h"
#include "foundation/message_queue.h"
#include "foundation/service.h"

class config;
struct wavehub_service {};

template <>
class stdServiceUnix<wavehub_service, config> : public stdServiceUnixgeneric {
public:
    // The result of a run that asked for a restart in the same process.
    static constexpr int restartResult = 45;

protected:
    void addFallbackElements() override;
    void addConfiguredElements() override;
    void beforeRun() override;
    // Load, start the logger, run, stop the logger; again while runs end in restart.
    int serviceBody(const serviceArgs &words) override;
    // The API's in-memory element (gApiLogger) lives and dies with the run's logger.
    void loggerStartup(const std::string &version, const std::string &build) override;
    void loggerShutdown() override;

    // One run: start-up, main loop, shut-down. Its result is 45 for a restart.
    virtual int serviceRun();

private:
    int mainLoop();
};

using wavehubService = stdServiceUnix<wavehub_service, config>;

// Builds the service, runs it through the framework and returns the result.
int runService(const serviceArgs &words);

// What daemon mode checks before it forks, so that whoever started it learns why the
// run would end: the command line, the configuration file, the log file, every
// endpoint (as the start-up checks them) and the admin port. Each reason goes to
// standard error as a line; the result is 0 when nothing refuses the run, else the
// status the run would end with (-1 or -2). The configuration is reset afterwards.
int checkBeforeDaemon(const serviceArgs &words);

// Ends the start-up: throws std::runtime_error with the text.
[[noreturn]] void fatalStartupError(const std::string &text);

// Sets the global stop flag: the main loop ends at its next test.
void requestStop();

// The actions of the signals (SIGWINCH, SIGHUP, SIGUSR1, SIGUSR2); the admin commands
// reach them too. cause names what asked in the log line: the signal or the command
// path ("[MAIN] /nextsong; Next Song").
void nextSong(const char *cause);
void rotateLogs(const char *cause);
void reloadPlaylist(const char *cause);
void toggleShuffle(const char *cause);

// One code taken from the main message queue (codes 1 to 10; others do nothing);
// never throws.
void handleMsg(serviceMessageCode code);
