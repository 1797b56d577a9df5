// The replay-gain work list that feeds the calculator, and the head start that the
// decode thread and the broadcasters wait for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/service.h"
#include "sources/playlist/playlist_manager.h"

namespace {

const char kTag[] = "[PLAYLISTMGR] ";

// How often waitHeadStart looks at the stop flag, which has no wake-up of its own (a
// stop signal's event wakes it at once).
constexpr int kStopCheckMs = 1000;

} // namespace

// The station goes on air after this, whatever the calculator does (one song's
// measurement can take minutes): well inside what a listener waits for a stream.
std::atomic<int> gHeadStartLimitMs{5000};

void playlistManager::insertGainWork(gainWorkItem *item) {
    auto at = m_gainWorkList.begin();
    while (at != m_gainWorkList.end() && (*at)->m_priority > item->m_priority) ++at;
    m_gainWorkList.insert(at, item);
}

songEntry playlistManager::takeNextGainEntry() {
    while (!m_gainWorkList.empty()) {
        gainWorkItem *item = m_gainWorkList.front();
        if (!item->m_entries.empty()) {
            songEntry e = item->m_entries.front();
            item->m_entries.pop_front();
            return e;
        }
        ILOG(std::string(kTag) + "Deactivating playlist for replay gain " + item->m_name);
        m_gainWorkList.pop_front();
        delete item;
    }
    return songEntry();
}

void playlistManager::removeGainWork(const std::string &name) {
    for (auto i = m_gainWorkList.begin(); i != m_gainWorkList.end(); ++i)
        if ((*i)->m_name == name) {
            ILOG(std::string(kTag) + "Deactivating playlist for replay gain " + name);
            delete *i;
            m_gainWorkList.erase(i);
            return;
        }
    ILOG(std::string(kTag) + "Could not deactivate playlist for replay gain with name " + name + ". It was not found.");
}

songEntry playlistManager::getNextReplayGainFile() {
    stackLock l(m_mutex);
    songEntry e = takeNextGainEntry();
    if (e.m_path.empty()) {
        setHeadStart();
        return e;
    }
    // Sign-extended: a negative run-ahead never gives the head start before the work ends.
    const uint64_t runAhead = static_cast<uint64_t>(static_cast<int64_t>(gConfig.replaygainrunahead()));
    const uint64_t before = m_gainFilesHandedOut++;
    if (before >= runAhead) setHeadStart();
    return e;
}

void playlistManager::setHeadStart() { m_headStart.setEvent(); }

bool playlistManager::headStartGiven() { return m_headStart.timedWait(0); }

void playlistManager::waitHeadStart() {
    Win32SyncObject *objects[] = {&m_headStart, &gStopEvent};
    const int limitMs = gHeadStartLimitMs;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!getStopFlag()) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // Given here, so that every waiter after this one goes on at once as well.
            if (!headStartGiven()) {
                ILOG(std::string(kTag) + "Head start given after " + std::to_string(limitMs) +
                     " ms; the replay gain calculator goes on meanwhile");
                setHeadStart();
            }
            return;
        }
        int r = waitForMultipleObjects(2, objects, false, static_cast<int>(left < kStopCheckMs ? left : kStopCheckMs));
        if (r == 1 || r == 2 || r < 0) return;
    }
}
