#include "sources/dj/dj_manager.h"

#include <atomic>
#include <ctime>
#include <stdexcept>

#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "sources/playlist/playlist_manager.h"

djManager *gDjManager = nullptr;

namespace {

bool djDebug() { return gConfig.djdebug(); }

void debugLine(const std::string &text) {
    if (djDebug()) DLOG(text);
}

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

const char *flag(bool b) { return b ? "1" : "0"; }

// Counted for the whole process, so that no two grants share a number, whatever
// manager made them.
std::atomic<uint64_t> gGrants{0};

} // namespace

int djManager::requestRunPermission(const std::string &name, const std::string &password,
                                    const std::string &remoteAddress, unsigned remotePort, uint8_t &archive) {
    stackLock sl(m_lock);
    debugLine("[DJMGR] DJ " + name + " requesting run permission");

    auto it = m_djs.find(name);
    if (it == m_djs.end()) {
        debugLine("[DJMGR] DJ " + name + " not found. Run permission denied.");
        return kDenied;
    }
    DJInfo &dj = it->second;
    archive = dj.m_archive ? 1 : 0;

    if (!dj.m_enabled) {
        debugLine("[DJMGR] DJ " + name + " not enabled. Run permission denied.");
        return kDenied;
    }
    if (dj.m_banTime != 0) {
        if (dj.m_banTime >= now()) {
            debugLine("[DJMGR] DJ " + name + " is banned. Run permission denied.");
            return kDenied;
        }
        dj.m_banTime = 0;
    }
    if (!constantTimeEquals(password, dj.m_password)) {
        debugLine("[DJMGR] DJ " + name + " bad password. " + " Run permission denied.");
        return kDenied;
    }

    if (m_active) {
        // A dropped DJ is leaving anyway: whoever comes next waits for it, not for priority.
        if (!m_dropped && name != m_activeDJ.m_login && m_activeDJ.m_priority >= dj.m_priority) {
            debugLine("[DJMGR] DJ " + name + " does not have greater priority than " + m_activeDJ.m_login +
                      ". Run permission denied.");
            return kDenied;
        }
        m_stopRequested = true;
        debugLine("[DJMGR] DJ " + name + " has permission to run, but we must stop DJ " + m_activeDJ.m_login +
                  " first.");
        return kNotYet;
    }
    if (!m_transitionAllowed) {
        debugLine("[DJMGR] No DJ currently active, but transitioning not yet allowed for " + name);
        return kNotYet;
    }

    ILOG("[DJMGR] No DJ currently active. Run permission granted for " + name);
    m_activeDJ = dj;
    m_remoteAddress = remoteAddress;
    m_remotePort = remotePort;
    m_contentType.clear();
    m_active = true;
    m_lastGrant = ++gGrants;
    // The gate is open, so the decode thread is not inside its DJ step and no reader
    // holds the ring: what an earlier DJ left unplayed goes.
    if (gDjStreamBuffer) gDjStreamBuffer->clear();
    // A decode thread waiting for an empty playlist serves the DJ at once.
    if (gPlaylistManager) gPlaylistManager->wakeEntryWait();
    return kGranted;
}

int djManager::requestContinuePermission(const std::string &name, const std::string &password,
                                         const std::string &contentType) {
    (void)password;
    stackLock sl(m_lock);
    if (!m_active) {
        ELOG("[DJMGR] DJ " + name + " requested continue permission, but no DJ is registered as active.");
        return kNotYet;
    }
    if (name != m_activeDJ.m_login) {
        ELOG("[DJMGR] DJ " + name + " requested continue permission, but DJ " + m_activeDJ.m_login +
             " is the one registered as active.");
        return kNotYet;
    }
    if (m_stopRequested) {
        debugLine("[DJMGR] DJ " + name + " is being told to stop.");
        return kNotYet;
    }
    m_contentType = contentType;
    return kGranted;
}

void djManager::djDone(const std::string &name) {
    stackLock sl(m_lock);
    if (!m_active) {
        ELOG("[DJMGR] DJ " + name + " said it was done, but no DJ is registered as active.");
        return;
    }
    if (name != m_activeDJ.m_login) {
        ELOG("[DJMGR] DJ " + name + " said it was done, but DJ " + m_activeDJ.m_login +
             " is the one registered as active.");
        return;
    }
    m_active = false;
    m_stopRequested = false;
    m_dropped = false;
    ILOG("[DJMGR] DJ " + name + " is done.");
}

void djManager::dropActiveDJ(const std::string &name) {
    stackLock sl(m_lock);
    if (!m_active || name != m_activeDJ.m_login) return;
    m_stopRequested = true;
    m_dropped = true;
}

bool djManager::getActiveDJ(DJInfo &dj, std::string &contentType, std::string &remoteAddress, unsigned &remotePort) {
    stackLock sl(m_lock);
    dj = m_activeDJ;
    contentType = m_contentType;
    remoteAddress = m_remoteAddress;
    remotePort = m_remotePort;
    return m_active && !m_dropped;
}

bool djManager::isDJActive() {
    stackLock sl(m_lock);
    return m_active && !m_dropped;
}

uint64_t djManager::lastGrant() {
    stackLock sl(m_lock);
    return m_lastGrant;
}

void djManager::allowTransition() {
    stackLock sl(m_lock);
    m_transitionAllowed = true;
}

void djManager::disallowTransition() {
    stackLock sl(m_lock);
    m_transitionAllowed = false;
}

void djManager::addDJ(const std::string &login, const std::string &password, int priority) {
    stackLock sl(m_lock);
    if (m_djs.count(login)) throw std::runtime_error("DJ " + login + " already exists");
    ILOG("[DJMGR] Adding DJ " + login + "(" + tos(priority) + ")");
    m_djs[login] = DJInfo(priority, login, password);
}

void djManager::modifyDJ(const std::string &login, const std::string &password, int priority) {
    stackLock sl(m_lock);
    auto it = m_djs.find(login);
    if (it == m_djs.end()) throw std::runtime_error("DJ " + login + " could not be found");
    ILOG("[DJMGR] Modifying DJ " + login + "(" + tos(priority) + ")");
    it->second.m_password = password;
    it->second.m_priority = priority;
}

void djManager::deleteDJ(const std::string &login) {
    stackLock sl(m_lock);
    auto it = m_djs.find(login);
    if (it == m_djs.end()) throw std::runtime_error("deleteDJ " + login + " does not exist.");
    if (m_active && m_activeDJ.m_login == login) m_stopRequested = true;
    ILOG("[DJMGR] Deleting DJ " + login);
    m_djs.erase(it);
}

void djManager::banDJ(const std::string &login, int seconds) {
    ILOG("[DJMGR] Banning DJ " + login);
    if (m_active && m_activeDJ.m_login == login) m_stopRequested = true;
    auto it = m_djs.find(login);
    if (it == m_djs.end()) {
        WLOG("[DJMGR] DJ " + login + " cannot be banned because (s)he's not in the system anymore.");
        return;
    }
    it->second.m_banTime = now() + static_cast<int64_t>(seconds);
}

void djManager::banDJLocked(const std::string &login, int seconds) {
    stackLock sl(m_lock);
    banDJ(login, seconds);
}

void djManager::banActiveDJ(int seconds) {
    stackLock sl(m_lock);
    if (!m_active) {
        WLOG("[DJMGR] No active DJ available to ban.");
        return;
    }
    banDJ(m_activeDJ.m_login, seconds);
}

void djManager::unbanDJ(const std::string &login) {
    stackLock sl(m_lock);
    ILOG("[DJMGR] Unbanning " + login);
    auto it = m_djs.find(login);
    if (it == m_djs.end()) throw std::runtime_error("DJ " + login + " was not found");
    it->second.m_banTime = 0;
}

bool djManager::enableDJ(const std::string &login, bool archive) {
    stackLock sl(m_lock);
    auto it = m_djs.find(login);
    if (it == m_djs.end()) {
        ELOG("[DJMGR] Enable request for DJ " + login + " failed because the DJ is not registered with the system.");
        return false;
    }
    it->second.m_enabled = true;
    it->second.m_archive = archive;
    debugLine("[DJMGR] DJ " + login + " enabled. Archive flag is " + (archive ? "true" : "false"));
    return true;
}

void djManager::disableDJ(const std::string &login) {
    stackLock sl(m_lock);
    auto it = m_djs.find(login);
    if (it == m_djs.end()) {
        ELOG("[DJMGR] Disable request for DJ " + login + " failed because the DJ is not registered with the system.");
        return;
    }
    it->second.m_enabled = false;
    if (m_active && m_activeDJ.m_login == login) m_stopRequested = true;
    debugLine("[DJMGR] DJ " + login + " disabled");
}

std::vector<DJInfo> djManager::listDJs() {
    stackLock sl(m_lock);
    std::vector<DJInfo> out;
    out.reserve(m_djs.size());
    const int64_t t = now();
    for (const auto &e : m_djs) {
        out.push_back(e.second);
        if (out.back().m_banTime != 0 && out.back().m_banTime < t) out.back().m_banTime = 0;
    }
    return out;
}

djManager::djTable djManager::getDJTable() {
    stackLock sl(m_lock);
    return m_djs;
}

void djManager::setDJTable(const djTable &table) {
    stackLock sl(m_lock);
    m_djs = table;
    if (djDebug()) dumpDJs();
}

void djManager::dumpDJs() {
    DLOG("[DJMGR] DJ Information");
    for (const auto &e : m_djs) {
        const DJInfo &d = e.second;
        DLOG("[DJMGR] " + e.first + " -" + " L:" + d.m_login + " R:" + tos(d.m_priority) + " B:" + tos(d.m_banTime) +
             " E:" + flag(d.m_enabled) + " C:" + flag(d.m_thirdFlag));
    }
}

void djManager::setDJInfo(const std::string &login, const DJInfo &info) {
    stackLock sl(m_lock);
    auto it = m_djs.find(login);
    if (it == m_djs.end()) throw std::runtime_error("setDJInfo " + login + " does not exist.");
    it->second = info;
}

DJInfo djManager::getDJInfo(const std::string &login) {
    stackLock sl(m_lock);
    auto it = m_djs.find(login);
    if (it == m_djs.end()) throw std::runtime_error("getDJInfo " + login + " does not exist.");
    return it->second;
}

bool djManager::djExists(const std::string &login) {
    stackLock sl(m_lock);
    return m_djs.count(login) != 0;
}
