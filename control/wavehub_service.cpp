#include "control/wavehub_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "audio/vu_meter.h"
#include "audio/vu_meter_stream.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "control/api/api_request.h"
#include "control/api/api_server.h"
#include "control/calendar/calendar_manager.h"
#include "control/calendar/calendar_run_components.h"
#include "control/flashpolicy/flash_policy_server.h"
#include "control/service_components.h"
#include "control/web_commands.h"
#include "foundation/utilities.h"
#include "outputs/broadcaster.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/special_file_converter.h"
#include "sources/capture.h"
#include "sources/decode.h"
#include "sources/dj/dj_manager.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/relay/source_relay.h"
#include "sources/replay_gain_calculator.h"
#include "sources/source_answers.h"

namespace {

constexpr int kRotationIntervalMs = 86400000;
constexpr int kLogBackups = 5;

} // namespace

int runService(const serviceArgs &words) {
    auto service = std::make_unique<wavehubService>();
    return service->runService(words);
}

void wavehubService::addFallbackElements() {
    gLogger.load()->addElement(new Vantor_logger::consoleLogger_element(config::programName()));
}

void wavehubService::addConfiguredElements() {
    loggerThread *l = gLogger.load();
    installApiLogger(l);
    // Both are made before either is handed over, so a constructor that throws leaves
    // nothing of this call half-added to the logger.
    std::unique_ptr<Vantor_logger::fileLogger_element> file;
    std::unique_ptr<Vantor_logger::consoleLogger_element> console;
    const std::string logFile = gConfig.logFile();
    if (!logFile.empty())
        file = std::make_unique<Vantor_logger::fileLogger_element>(config::programName(), logFile,
                                                                   kRotationIntervalMs, kLogBackups);
    if (gConfig.screenLog()) console = std::make_unique<Vantor_logger::consoleLogger_element>(config::programName());
    if (file) {
        l->addElement(file.get());
        file.release();
    }
    if (console) {
        l->addElement(console.get());
        console.release();
    }
}

void wavehubService::loggerStartup(const std::string &version, const std::string &build) {
    try {
        stdServiceUnixgeneric::loggerStartup(version, build);
    } catch (...) {
        gApiLogger = nullptr; // deleted with the logger that failed to start
        throw;
    }
}

void wavehubService::beforeRun() {
    // A write past the file-size limit fails with EFBIG instead of ending the daemon:
    // the configuration write-back then reports it and leaves the old file in place.
    ::signal(SIGXFSZ, SIG_IGN);
    beforeRunHook();
    rememberWorkingDirectory();
}

void wavehubService::loggerShutdown() {
    gApiLogger = nullptr; // deleted with the logger
    stdServiceUnixgeneric::loggerShutdown();
}

int wavehubService::serviceBody(const serviceArgs &words) {
    for (;;) {
        tryResetEvent(gStopEvent);
        // A stop signal that came while the previous run was ending (or before the
        // first) would be lost with the reset above: end instead of running again.
        if (stopSignalReceived()) return 0;

        const serviceArgs rest = gConfig.loadConfig(words);
        if (!rest.empty()) {
            std::string text = "Bad cmd line parameters ";
            for (const auto &w : rest) text.append(w).append(" ");
            throw std::runtime_error(text);
        }
        const auto versions = config::versionStrings();
        loggerStartup(versions.first, versions.second);
        DLOG("<***>\t" + config::bannerNote());

        int result;
        try {
            result = serviceRun();
        } catch (const std::exception &e) {
            ELOG(std::string("<***>\tException in main: ") + e.what());
            result = -1;
        } catch (...) {
            ELOG("<***>\tUnknown exception in main()");
            result = -1;
        }
        afterBodyHook();
        loggerShutdown();
        if (result != restartResult) return result;
    }
}

void fatalStartupError(const std::string &text) { throw std::runtime_error(text); }

namespace {

void logBanner() {
    const auto versions = config::versionStrings();
    const std::string stars(79, '*');
    ILOG(stars);
    ILOG("** Tidewave Harbor: playlists, live DJs, relays and a sound card, encoded and streamed to servers");
    ILOG("** Use \"wavehub filename.conf\" to specify a config file.");
    ILOG(stars);
    ILOG("[Tidewave] Harbor/posix(linux) v " + versions.first + " b " + versions.second +
         "  (Dec 12 2010) starting up...");
    ILOG("[MAIN] PID: " + std::to_string(::getpid()));
}

// An error that ends the run (mostly its start-up): logged, and written to standard
// error too when no console element shows the log there, so that whoever started the
// daemon sees why.
void runEndingErrorLine(const std::string &text) {
    ELOG(text);
    if (gConfig.screenLog()) return;
    const std::string line = config::programName() + ": " + text + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
        // Nothing is left to tell.
    }
}

// Every endpoint is checked before any output starts: one that its encoder or its
// stream would refuse, or one of whose values the configuration refused (it would run
// on the value kept instead, to another server or at another rate), ends the
// start-up, instead of a run that streams what the operator did not write or stops
// itself a moment later. The lines naming each refused endpoint, then the one that
// ends the start-up; none when every endpoint may start.
std::vector<std::string> endpointStartRefusals() {
    std::vector<endpointRecord> endpoints;
    gConfig.getEndpoints(endpoints);
    std::vector<std::string> lines;
    int refused = 0;
    for (uint32_t i = 0; i < endpoints.size(); ++i) {
        const std::string start = "[MAIN] Endpoint " + shownValue(endpoints[i].m_name) + " cannot start: ";
        const std::vector<config::refusedValue> values = gConfig.refusedEndpointValues(i);
        for (const config::refusedValue &v : values)
            lines.push_back(start + v.key + "=" + shownValue(v.value) + " - " + v.reason);
        const endpointRefusal r =
            values.empty() ? endpointSettingsRefusal(endpoints[i], i, endpoints[i].m_name) : endpointRefusal{};
        if (!r.reason.empty()) lines.push_back(start + r.key + "=" + shownValue(r.value) + " - " + r.reason);
        if (!values.empty() || !r.reason.empty()) ++refused;
    }
    if (refused)
        lines.push_back("[MAIN] No output started: the settings of " + std::to_string(refused) + " endpoint" +
                        (refused == 1 ? " are" : "s are") + " refused");
    return lines;
}

void checkEndpointsBeforeStart() {
    std::vector<std::string> lines = endpointStartRefusals();
    if (lines.empty()) return;
    for (size_t i = 0; i + 1 < lines.size(); ++i) runEndingErrorLine(lines[i]);
    fatalStartupError(lines.back());
}

// The configuration file the run reads; "" when it may, else the line that ends it.
std::string configFileRefusal(const std::string &configFile) {
    if (configFile.empty()) return "[MAIN] No config file passed";
    if (!config::fileExists(configFile))
        return "[MAIN] Passed config file does not exist (check the file path exists)";
    if (!config::isRegularFile(configFile)) return "[MAIN] Passed config file is not a regular file: " + configFile;
    return std::string();
}

// Logged and passed over: shutdown goes on after a failed step.
template <class F>
void shutdownStep(const char *what, F &&step) {
    try {
        step();
    } catch (const std::exception &e) {
        ELOG(std::string("[MAIN] ") + what + ": " + e.what());
    } catch (...) {
        ELOG(std::string("[MAIN] ") + what + ": Unknown exception");
    }
}

} // namespace

int wavehubService::serviceRun() {
    gRestartPending = false;
    gCaptureActive = false;
    setStopFlag(false);
    gNextSongRequest = 0;
    gReloadPlaylistRequest = 0;
    gTimeMultiplier = 1;
    gTimeShift = 0.0;
    ::srand(static_cast<unsigned>(::time(nullptr)));

    std::unique_ptr<Tthread<replayGainCalculator>> calculator;
    std::unique_ptr<decodeThread> decoder;
    int result = 0;
    try {
        gDjManager = new djManager;
        gCalendarManager = new calendarManager;
        setCalendarComponents(&runCalendarComponents());
        gMainMessageQueue = new mainMessageQueue;
        createInputRings(); // DJ, capture and relay rings, 1 MiB each, allocated in full
        gDecodedDataHub = new decodedDataHub;
        gPlaylistManager = new playlistManager;
        gDspRegistry = new dspRegistry;
        gBroadcastStallManager = new broadcastStallManager;

        for (const auto &m : gConfig.loadMessages()) WLOG(m);
        logBanner();

        // 0 or less would stop the paced clock.
        int multiplier = gConfig.timemultiplier();
        if (multiplier < 1) {
            WLOG("[MAIN] timemultiplier " + std::to_string(multiplier) + " is below 1; using 1");
            multiplier = 1;
        }
        gTimeMultiplier = static_cast<int64_t>(multiplier);
        ILOG("TimeMultiplier = " + std::to_string(gTimeMultiplier.load()) + "  TimeShift = " +
             doubleText(gTimeShift.load()));

        gCalendarManager->load(gConfig.calendarfile());

        gDspRegistry->createDsps();
        applyDjReplayGain();
        applyCaptureReplayGain();
        createVuImages();

        gPlaylistManager->init(gConfig.playlistfile(), gConfig.playlists(), gConfig.archive());
        gPlaylistManager->registerPlaylists(gConfig.playlistTableFromConfig());
        // Called by the decode thread, which is joined before the calendar is deleted.
        gPlaylistManager->setEndedReporter([](int calendarId) {
            if (gCalendarManager) gCalendarManager->deactivateByID(calendarId);
        });
        gDjManager->setDJTable(gConfig.djTableFromConfig());

        gSourceRelay.start();

        const std::string configFile = gConfig.configFileName();
        const std::string fileRefusal = configFileRefusal(configFile);
        if (!fileRefusal.empty()) fatalStartupError(fileRefusal);
        ILOG("[MAIN] Loaded config from " + configFile);
        checkEndpointsBeforeStart();

        ILOG("[MAIN] Streaming thread starting");
        gDecodedDataHub->setCrossfade(gConfig.xfade() != 0);
        gCapture = new capture;
        installSourceAnswers(); // before any broadcaster asks for the head start
        sourceAndEndpointManager::startup();

        if (gConfig.capture()) {
            ILOG("[MAIN] Starting audio capture");
            gCapture->start(gConfig.capturedevice(), gConfig.captureinput(), gConfig.capturesamplerate(),
                            gConfig.capturechannels());
        }

        calculator = std::make_unique<Tthread<replayGainCalculator>>();
        calculator->start();
        ILOG("[MAIN] Playlist decoder thread starting");
        decoder = std::make_unique<decodeThread>();
        decoder->start();

        startDjReceivers();
        gSpecialFileConverterThread = new specialFileConverterThread(gConfig.getEndpointList());
        gSpecialFileConverterThread->start();
        if (!gConfig.serverbackupfile().empty()) postSpecialFileJob(gConfig.serverbackupfile(), 0);
        if (!gConfig.serverintrofile().empty()) postSpecialFileJob(gConfig.serverintrofile(), 1);

        waitHandles = {&gStopEvent, &gSigwinchEvent, &gSighupEvent, &gSigusr1Event, &gSigusr2Event};
        startFlashPolicyServer();
        startAdminServer();
        waitHandles.push_back(gMainMessageQueue);

        if (sourceAndEndpointManager::currentSource() == sourceID::capture())
            sourceAndEndpointManager::setSourceMetadata(metadataItem("Live", metadata(), 0), sourceID::capture(),
                                                        false);
        vuEnable();
        result = mainLoop();

        ILOG("[MAIN] Exiting loop");
        if (gConfig.configrewrite()) {
            // A failed write-back is reported; the old file stays and shutdown goes on.
            try {
                writeConfigWithManagers();
            } catch (const std::exception &e) {
                ELOG(std::string("[MAIN] ") + e.what());
            }
        }
        if (gConfig.calendarrewrite()) gCalendarManager->save(gConfig.calendarfile());
    } catch (const std::exception &e) {
        runEndingErrorLine(e.what());
        result = -2;
    } catch (...) {
        runEndingErrorLine("[MAIN] Unknown exception caught");
        result = -1;
    }

    // Every worker polls the stop flag or waits on the stop event: all wind down at once.
    setStopFlag(true);
    trySetEvent(gStopEvent);
    stopAdminServer();
    // The stop flag cuts a conversion short; the stop job then ends the thread.
    if (specialFileConverterThread *c = gSpecialFileConverterThread) {
        c->post(specialFileJob::stop());
        c->join();
        gSpecialFileConverterThread = nullptr;
        delete c;
    }
    stopFlashPolicyServer();
    stopDjReceivers();
    // Whatever feeds the hub or reads the input rings is joined before they go.
    if (decoder) decoder->join();
    shutdownStep("relay stop", [] { gSourceRelay.stop(); });
    if (gCapture) {
        shutdownStep("capture stop", [] { gCapture->stop(); });
        delete gCapture;
        gCapture = nullptr;
    }
    if (calculator) calculator->join();
    decoder.reset();
    calculator.reset();
    deleteVuImages();
    // Every encoder and broadcaster is joined before the hub and the stall manager go.
    shutdownStep("output shutdown", [] { sourceAndEndpointManager::shutdown(); });
    delete gBroadcastStallManager;
    gBroadcastStallManager = nullptr;
    delete gPlaylistManager;
    gPlaylistManager = nullptr;
    deleteInputRings();
    delete gMainMessageQueue;
    gMainMessageQueue = nullptr;
    delete gDecodedDataHub;
    gDecodedDataHub = nullptr;
    delete gDspRegistry;
    gDspRegistry = nullptr;
    delete gCalendarManager;
    gCalendarManager = nullptr;
    setCalendarComponents(nullptr);
    delete gDjManager;
    gDjManager = nullptr;
    vuShutdown();
    waitHandles.clear();
    gConfig.resetOptions();
    return result;
}

namespace {

// Why the logger of a run could not open its file ("" when it can): as the logger
// opens it, a regular file (not through a link) that may be written, or a folder it
// may be made in. Nothing is created here.
std::string logFileProblem(const std::string &name) {
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return "not a regular file";
        return ::access(name.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
    }
    if (errno != ENOENT) return std::strerror(errno);
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    return ::access(folder.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
}

} // namespace

int checkBeforeDaemon(const serviceArgs &words) {
    std::vector<std::string> lines;
    int result = 0;
    try {
        const serviceArgs rest = gConfig.loadConfig(words);
        if (!rest.empty()) {
            std::string text = "Bad cmd line parameters ";
            for (const auto &w : rest) text.append(w).append(" ");
            lines.push_back(text);
            result = -1;
        }
        std::string why;
        if (result == 0 && !(why = configFileRefusal(gConfig.configFileName())).empty()) {
            lines.push_back(why);
            result = -2;
        }
        if (result == 0) {
            // The daemon works from "/": a relative log file is taken from there.
            std::string logFile = gConfig.logFile();
            if (!logFile.empty() && logFile.front() != '/') logFile = "/" + logFile;
            if (!logFile.empty() && !(why = logFileProblem(logFile)).empty()) {
                lines.push_back("logger could not open file " + logFile + " (" + why + ")");
                result = -1;
            }
        }
        if (result == 0) {
            lines = endpointStartRefusals();
            if (!lines.empty()) result = -2;
        }
        const long long adminPort = gConfig.adminport();
        if (result == 0 && adminPort != 0 && !(why = listenPortProblem(adminPort)).empty()) {
            lines.push_back("API server startup error. Error opening port " + std::to_string(adminPort) + " (" +
                            why + ")");
            result = -2;
        }
    } catch (const std::exception &e) {
        lines.push_back(e.what());
        result = -1;
    }
    // The daemon loads the file again for its run.
    gConfig.resetOptions();
    for (const std::string &l : lines) {
        const std::string line = config::programName() + ": " + l + "\n";
        if (::write(2, line.data(), line.size()) < 0) {
            // Nothing is left to tell.
        }
    }
    return result;
}

int wavehubService::mainLoop() {
    int result = 0;
    while (!getStopFlag()) {
        const int r = waitForMultipleObjects(static_cast<int>(waitHandles.size()), waitHandles.data(), false, 1000);
        if (gCalendarManager) gCalendarManager->timeSlice();
        if (r == 1) {
            requestStop();
        } else if (r == 2) {
            nextSong("SIGWINCH");
        } else if (r == 3) {
            rotateLogs("SIGHUP");
        } else if (r == 4) {
            reloadPlaylist("SIGUSR1");
        } else if (r == 5) {
            toggleShuffle("SIGUSR2");
        } else if (r >= 1 && r - 1 == gAdminEventIndex) {
            if (handleWebEvent(gAdminServer)) {
                result = restartResult;
                requestStop();
            }
        } else if (r >= 1 && static_cast<size_t>(r) == waitHandles.size() && gMainMessageQueue) {
            handleMsg(gMainMessageQueue->pop());
        }
        // 0: a second without events; any other value: a wait that failed. Wait again.
    }
    return result;
}

void requestStop() { setStopFlag(true); }

void nextSong(const char *cause) {
    ILOG(std::string("[MAIN] ") + cause + "; Next Song");
    gNextSongRequest = 1; // the playlist step moves to the next file and clears it
}

void rotateLogs(const char *cause) {
    // Logged first, so the line still lands in the file that is rotated away.
    ILOG(std::string("[MAIN] ") + cause + "; Rotating Log File");
    Vantor_logger::log(Vantor_logger::message::rotate());
}

void reloadPlaylist(const char *cause) {
    gReloadPlaylistRequest = 1; // the playlist manager's next selection reads the main playlist again
    if (gPlaylistManager) gPlaylistManager->wakeEntryWait(); // even a decode thread waiting for an entry
    ILOG(std::string("[MAIN] ") + cause + "; Reload Playlist");
}

void toggleShuffle(const char *cause) {
    try {
        const std::map<std::string, std::string> change{{"shuffle", gConfig.shuffle() != 0 ? "0" : "1"}};
        gConfig.setOptions(change.begin(), change.end());
        std::string text = std::string("[MAIN] ") + cause + "; Toggle Shuffle ";
        text.append(gConfig.shuffle() != 0 ? "on" : "off");
        ILOG(text);
    } catch (const std::exception &e) {
        ELOG(std::string("[MAIN] ") + e.what());
    }
}

void handleMsg(serviceMessageCode code) {
    try {
        switch (code.code()) {
        case serviceMessageCode::RESTART_CAPTURE:
            if (gCapture)
                gCapture->start(gConfig.capturedevice(), gConfig.captureinput(), gConfig.capturesamplerate(),
                                gConfig.capturechannels());
            break;
        case serviceMessageCode::STOP_CAPTURE:
            if (gCapture) gCapture->stop();
            break;
        case serviceMessageCode::ADMIN_SERVER_RESTART:
            ILOG("[MAIN] Admin server restart");
            restartAdminServer();
            // The VU clients belonged to the old server's connections.
            if (VUPush *v = gVU.load()) v->notifyPushers();
            break;
        case serviceMessageCode::DJ_SERVER_RESTART:
            ILOG("[MAIN] DJ server restart");
            restartDjReceivers();
            break;
        case serviceMessageCode::VU_IMAGE_RELOAD:
            ILOG("[MAIN] VU image reload");
            reloadVuImages();
            break;
        case serviceMessageCode::DJ_REPLAY_GAIN_ADJUST:
            ILOG("[MAIN] DJ replay gain adjust");
            applyDjReplayGain();
            break;
        case serviceMessageCode::CAPTURE_REPLAY_GAIN_ADJUST:
            ILOG("[MAIN] capture replay gain adjust");
            applyCaptureReplayGain();
            break;
        case serviceMessageCode::FLASH_POLICY_SERVER_RESTART:
            ILOG("[MAIN] Flash policy server restart");
            restartFlashPolicyServer();
            break;
        case serviceMessageCode::CONVERT_BACKUP_FILE: postSpecialFileJob(gConfig.serverbackupfile(), 0); break;
        case serviceMessageCode::CONVERT_INTRO_FILE: postSpecialFileJob(gConfig.serverintrofile(), 1); break;
        default: break;
        }
    } catch (const std::exception &e) {
        ELOG(e.what());
    } catch (...) {
        ELOG("handleMsg Unknown exception");
    }
}
