// Small internal requests carried to the main thread of the application service.
// The queue is itself a manual-reset event, signalled exactly while codes wait, so the
// main loop can wait on it together with the stop and signal events.
#pragma once

#include <deque>

#include "foundation/threading.h"

// One message: a code from 1 to 10; 0 means there is no message.
class serviceMessageCode {
public:
    static constexpr int NONE = 0;
    static constexpr int RESTART_CAPTURE = 1;
    static constexpr int STOP_CAPTURE = 2;
    static constexpr int ADMIN_SERVER_RESTART = 3;
    static constexpr int DJ_SERVER_RESTART = 4;
    static constexpr int VU_IMAGE_RELOAD = 5;
    static constexpr int DJ_REPLAY_GAIN_ADJUST = 6;
    static constexpr int CAPTURE_REPLAY_GAIN_ADJUST = 7;
    static constexpr int FLASH_POLICY_SERVER_RESTART = 8;
    static constexpr int CONVERT_BACKUP_FILE = 9;
    static constexpr int CONVERT_INTRO_FILE = 10;

    constexpr serviceMessageCode() = default;
    constexpr explicit serviceMessageCode(int code) : m_code(code) {}

    constexpr int code() const { return m_code; }
    constexpr bool operator==(const serviceMessageCode &) const = default;

    static constexpr serviceMessageCode restartCapture() { return serviceMessageCode(RESTART_CAPTURE); }
    static constexpr serviceMessageCode stopCapture() { return serviceMessageCode(STOP_CAPTURE); }
    static constexpr serviceMessageCode adminServerRestart() { return serviceMessageCode(ADMIN_SERVER_RESTART); }
    static constexpr serviceMessageCode djServerRestart() { return serviceMessageCode(DJ_SERVER_RESTART); }
    static constexpr serviceMessageCode vuImageReload() { return serviceMessageCode(VU_IMAGE_RELOAD); }
    static constexpr serviceMessageCode djReplayGainAdjust() { return serviceMessageCode(DJ_REPLAY_GAIN_ADJUST); }
    static constexpr serviceMessageCode captureReplayGainAdjust() {
        return serviceMessageCode(CAPTURE_REPLAY_GAIN_ADJUST);
    }
    static constexpr serviceMessageCode flashPolicyServerRestart() {
        return serviceMessageCode(FLASH_POLICY_SERVER_RESTART);
    }
    static constexpr serviceMessageCode convertBackupFile() { return serviceMessageCode(CONVERT_BACKUP_FILE); }
    static constexpr serviceMessageCode convertIntroFile() { return serviceMessageCode(CONVERT_INTRO_FILE); }

private:
    int m_code = NONE;
};

// Any thread pushes; only the main thread pops. Setting the event and appending happen
// under the same lock as the pop's test-and-reset, so the event is never left reset
// while a code waits.
class mainMessageQueue : public event {
public:
    mainMessageQueue() : event(true) {}

    void push(serviceMessageCode m);
    // The oldest code, or code 0 when empty; resets the event once the queue is empty.
    // Never blocks.
    serviceMessageCode pop();

private:
    Vantor_namespace::mutex m_lock;
    std::deque<serviceMessageCode> m_queue;
};

// The queue of the current run; null between runs. Created and deleted by the main
// thread of the application service.
extern mainMessageQueue *gMainMessageQueue;
