#include "control/wavehub_service.h"

#include <signal.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "audio/vu_meter.h"
#include "audio/vu_meter_stream.h"
#include "config/config.h"
#include "control/api/api_server.h"
#include "control/service_components.h"
#include "control/web_commands.h"
#include "foundation/utilities.h"
#include "outputs/broadcaster.h"
#include "outputs/source_and_endpoint_manager.h"
#include "sources/playlist/playlist_manager.h"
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
    // Every element is made before any is handed over, so a constructor that throws
    // leaves nothing half-added to the logger.
    auto api = std::make_unique<apiLogger_element>();
    std::unique_ptr<Vantor_logger::fileLogger_element> file;
    std::unique_ptr<Vantor_logger::consoleLogger_element> console;
    const std::string logFile = gConfig.logFile();
    if (!logFile.empty())
        file = std::make_unique<Vantor_logger::fileLogger_element>(config::programName(), logFile,
                                                                   kRotationIntervalMs, kLogBackups);
    if (gConfig.screenLog()) console = std::make_unique<Vantor_logger::consoleLogger_element>(config::programName());

    loggerThread *l = gLogger.load();
    m_apiLog = api.get();
    l->addElement(api.release());
    if (file) l->addElement(file.release());
    if (console) l->addElement(console.release());
}

void wavehubService::beforeRun() {
    // A write past the file-size limit fails with EFBIG instead of ending the daemon:
    // the configuration write-back then reports it and leaves the old file in place.
    ::signal(SIGXFSZ, SIG_IGN);
    beforeRunHook();
    rememberWorkingDirectory();
}

void wavehubService::loggerShutdown() {
    m_apiLog = nullptr; // deleted with the logger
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

int wavehubService::serviceRun() {
    setStopFlag(false);
    gRestartPending = false;
    gTimeMultiplier = 1;
    gTimeShift = 0.0;
    gReloadPlaylistRequest = 0;
    for (const auto &m : gConfig.loadMessages()) WLOG(m);
    // 0 or less would stop the paced clock.
    int multiplier = gConfig.timemultiplier();
    if (multiplier < 1) {
        WLOG("[MAIN] timemultiplier " + std::to_string(multiplier) + " is below 1; using 1");
        multiplier = 1;
    }
    gTimeMultiplier = static_cast<int64_t>(multiplier);
    {
        std::ostringstream shift;
        shift << gTimeShift.load();
        ILOG("TimeMultiplier = " + std::to_string(gTimeMultiplier.load()) + "  TimeShift = " + shift.str());
    }

    int result = 0;
    try {
        const std::string configFile = gConfig.configFileName();
        if (configFile.empty()) {
            ELOG("[MAIN] No config file passed");
            result = -2;
        } else if (!config::fileExists(configFile)) {
            ELOG("[MAIN] Passed config file does not exist (check the file path exists)");
            result = -2;
        } else if (!config::isRegularFile(configFile)) {
            ELOG("[MAIN] Passed config file is not a regular file");
            result = -2;
        } else {
            ILOG("[MAIN] Loaded config from " + configFile);
            gMainMessageQueue = new mainMessageQueue;
            createInputRings();
            gDecodedDataHub = new decodedDataHub;
            gDspRegistry = new dspRegistry;
            gDspRegistry->createDsps();
            applyDjReplayGain();
            applyCaptureReplayGain();
            gBroadcastStallManager = new broadcastStallManager;
            createVuImages();
            ILOG("[MAIN] Streaming thread starting");
            gDecodedDataHub->setCrossfade(gConfig.xfade() != 0);
            installSourceAnswers(); // before any broadcaster asks for the head start
            sourceAndEndpointManager::startup();
            startDjReceivers();
            waitHandles = {&gStopEvent, &gSigwinchEvent, &gSighupEvent, &gSigusr1Event, &gSigusr2Event};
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
                    gConfig.writeConfig();
                } catch (const std::exception &e) {
                    ELOG(std::string("[MAIN] ") + e.what());
                }
            }
            // The calendar manager's save (calendarrewrite) joins here with the calendar.
        }
    } catch (const std::exception &e) {
        ELOG(e.what());
        result = -2;
    } catch (...) {
        ELOG("[MAIN] Unknown exception caught");
        result = -1;
    }

    setStopFlag(true);
    trySetEvent(gStopEvent);
    stopAdminServer();
    stopDjReceivers();
    deleteVuImages();
    // Every encoder and broadcaster is joined before the hub and the stall manager go.
    try {
        sourceAndEndpointManager::shutdown();
    } catch (const std::exception &e) {
        ELOG(e.what());
    }
    delete gBroadcastStallManager;
    gBroadcastStallManager = nullptr;
    deleteInputRings();
    delete gMainMessageQueue;
    gMainMessageQueue = nullptr;
    delete gDecodedDataHub;
    gDecodedDataHub = nullptr;
    delete gDspRegistry;
    gDspRegistry = nullptr;
    vuShutdown();
    waitHandles.clear();
    gConfig.resetOptions();
    return result;
}

int wavehubService::mainLoop() {
    int result = 0;
    while (!getStopFlag()) {
        const int r = waitForMultipleObjects(static_cast<int>(waitHandles.size()), waitHandles.data(), false, 1000);
        // The calendar manager's time slice joins here, after every wait, with the calendar.
        if (r == 1) {
            requestStop();
        } else if (r == 2) {
            nextSong();
        } else if (r == 3) {
            rotateLogs();
        } else if (r == 4) {
            reloadPlaylist();
        } else if (r == 5) {
            toggleShuffle();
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

void nextSong() { ILOG("[MAIN] SIGWINCH; Next Song"); }

void rotateLogs() {
    // Logged first, so the line still lands in the file that is rotated away.
    ILOG("[MAIN] SIGHUP; Rotating Log File");
    Vantor_logger::log(Vantor_logger::message::rotate());
}

void reloadPlaylist() {
    gReloadPlaylistRequest = 1; // the playlist manager's next selection reads the main playlist again
    ILOG("[MAIN] SIGUSR1; Reload Playlist");
}

void toggleShuffle() {
    try {
        const std::map<std::string, std::string> change{{"shuffle", gConfig.shuffle() != 0 ? "0" : "1"}};
        gConfig.setOptions(change.begin(), change.end());
        std::string text = "[MAIN] SIGUSR2; Toggle Shuffle ";
        text.append(gConfig.shuffle() != 0 ? "on" : "off");
        ILOG(text);
    } catch (const std::exception &e) {
        ELOG(std::string("[MAIN] ") + e.what());
    }
}

void handleMsg(serviceMessageCode code) {
    try {
        switch (code.code()) {
        // Capture (1, 2) acts on the capture object, which joins with the sources; until
        // then there is none, and the codes do nothing, as the design has it.
        case serviceMessageCode::RESTART_CAPTURE: break;
        case serviceMessageCode::STOP_CAPTURE: break;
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
            // The Flash policy listener's restart joins here with that listener.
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
