#include "control/wavehub_service.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/utilities.h"
#include "outputs/broadcaster.h"
#include "outputs/source_and_endpoint_manager.h"
#include "sources/source_answers.h"

namespace {

// Stands in the admin server's place among the wait handles until that server
// exists; nothing ever signals it.
event sAdminRequestEvent(true);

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
    gTimeMultiplier = static_cast<int64_t>(gConfig.timemultiplier());
    for (const auto &m : gConfig.loadMessages()) WLOG(m);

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
            gDspRegistry->djReplayGain(gConfig.djreplaygain());
            gDspRegistry->captureReplayGain(gConfig.capturereplaygain());
            gBroadcastStallManager = new broadcastStallManager;
            ILOG("[MAIN] Streaming thread starting");
            gDecodedDataHub->setCrossfade(gConfig.xfade() != 0);
            installSourceAnswers(); // before any broadcaster asks for the head start
            sourceAndEndpointManager::startup();
            if (sourceAndEndpointManager::currentSource() == sourceID::capture())
                sourceAndEndpointManager::setSourceMetadata(metadataItem("Live", metadata(), 0), sourceID::capture(),
                                                            false);
            result = mainLoop();
            ILOG("[MAIN] Exiting loop");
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
    gConfig.resetOptions();
    return result;
}

int wavehubService::mainLoop() {
    Win32SyncObject *handles[] = {&gStopEvent,    &gSigwinchEvent,    &gSighupEvent,     &gSigusr1Event,
                                  &gSigusr2Event, &sAdminRequestEvent, gMainMessageQueue};
    constexpr int count = sizeof handles / sizeof handles[0];
    while (!getStopFlag()) {
        switch (waitForMultipleObjects(count, handles, false, 1000)) {
        case 1: setStopFlag(true); break;
        case 2: nextSong(); break;
        case 3: rotateLogs(); break;
        case 4: reloadPlaylist(); break;
        case 5: toggleShuffle(); break;
        case 6: break; // admin requests arrive with the admin server
        case 7: handleMsg(gMainMessageQueue->pop()); break;
        default: break; // time-out, or a wait that failed: wait again
        }
    }
    return 0;
}

void nextSong() { ILOG("[MAIN] SIGWINCH; Next Song"); }

void rotateLogs() {
    // Logged first, so the line still lands in the file that is rotated away.
    ILOG("[MAIN] SIGHUP; Rotating Log File");
    Vantor_logger::log(Vantor_logger::message::rotate());
}

void reloadPlaylist() { ILOG("[MAIN] SIGUSR1; Reload Playlist"); }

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
        case serviceMessageCode::ADMIN_SERVER_RESTART: ILOG("[MAIN] Admin server restart"); break;
        case serviceMessageCode::DJ_SERVER_RESTART: ILOG("[MAIN] DJ server restart"); break;
        case serviceMessageCode::VU_IMAGE_RELOAD: ILOG("[MAIN] VU image reload"); break;
        case serviceMessageCode::DJ_REPLAY_GAIN_ADJUST:
            ILOG("[MAIN] DJ replay gain adjust");
            if (gDspRegistry) gDspRegistry->djReplayGain(gConfig.djreplaygain());
            break;
        case serviceMessageCode::CAPTURE_REPLAY_GAIN_ADJUST:
            ILOG("[MAIN] capture replay gain adjust");
            if (gDspRegistry) gDspRegistry->captureReplayGain(gConfig.capturereplaygain());
            break;
        case serviceMessageCode::FLASH_POLICY_SERVER_RESTART: ILOG("[MAIN] Flash policy server restart"); break;
        // Capture (1, 2) and the intro and backup file jobs (9, 10) log nothing; their
        // components act on them once they exist.
        default: break;
        }
    } catch (const std::exception &e) {
        ELOG(e.what());
    } catch (...) {
        ELOG("handleMsg Unknown exception");
    }
}
