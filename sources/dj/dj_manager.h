// The DJ manager: the DJ accounts (keyed by login) and the one DJ allowed on air.
//
// The DJ protocols ask it for permission to start (granted, ask again later, denied)
// and, on every step while they stream, for permission to go on; a DJ that must make
// way (a stronger DJ, the same login again, a ban, a disable, a delete) is only marked
// to stop, and the newcomer is granted once the old connection has said it is done and
// the decode thread's transition gate is open. The calendar enables and disables
// accounts, the admin API edits them, the decode thread reads the DJ on air.
//
// One mutex guards everything; every operation takes it once (banDJ expects it held).
// While holding it the manager calls out only to the logger, the configuration's
// locked getters and the DJ ring's own lock, never the other way round.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/dj_info.h"
#include "foundation/threading.h"

class djManager {
public:
    using djTable = std::map<std::string, DJInfo>;

    // Answers of requestRunPermission and requestContinuePermission.
    static constexpr int kGranted = 0;
    static constexpr int kNotYet = 1; // also "stop" for a continue request
    static constexpr int kDenied = 2;

    djManager() = default;
    djManager(const djManager &) = delete;
    djManager &operator=(const djManager &) = delete;

    // ---- Run time; never throw.

    // 0 granted, 1 ask again later, 2 denied. archive receives the account's archive
    // flag for every known login. A grant empties the DJ ring, so that no unplayed tail
    // of an earlier DJ opens the new show.
    int requestRunPermission(const std::string &name, const std::string &password, const std::string &remoteAddress,
                             unsigned remotePort, uint8_t &archive);
    // 0 go on, 1 stop. Stores contentType as the on-air DJ's stream type.
    int requestContinuePermission(const std::string &name, const std::string &password,
                                  const std::string &contentType);
    void djDone(const std::string &name);
    // The decode thread found the on-air DJ's stream unplayable (silent, or nothing
    // decodable): when name is the DJ on air, it is off air at once, as if its
    // connection had dropped, and that connection is told to stop. Its registration
    // lasts until the connection says it is done, so the next DJ is granted after that.
    void dropActiveDJ(const std::string &name);
    // The on-air fields, whether or not a DJ is on air; the result is the active flag
    // (false for a dropped DJ).
    bool getActiveDJ(DJInfo &dj, std::string &contentType, std::string &remoteAddress, unsigned &remotePort);
    bool isDJActive();
    // The number of the last grant (unique in the process; 0 before the first): the
    // decode thread tells one show from the next by it, also under the same login.
    uint64_t lastGrant();
    void allowTransition();
    void disallowTransition();

    // ---- Accounts. The API's operations throw std::runtime_error for a missing or
    // duplicate login; the calendar's log instead.
    void addDJ(const std::string &login, const std::string &password, int priority);
    void modifyDJ(const std::string &login, const std::string &password, int priority);
    void deleteDJ(const std::string &login);
    // The caller holds lock(). A ban lasts until now + seconds (64-bit, so a long ban
    // cannot wrap into "not banned").
    void banDJ(const std::string &login, int seconds);
    void banDJLocked(const std::string &login, int seconds);
    void banActiveDJ(int seconds);
    void unbanDJ(const std::string &login);
    bool enableDJ(const std::string &login, bool archive);
    void disableDJ(const std::string &login);
    // Copies in table order; an expired ban shows as 0.
    std::vector<DJInfo> listDJs();
    djTable getDJTable();
    void setDJTable(const djTable &table);
    // Logs the table at debug level; the caller holds lock().
    void dumpDJs();
    void setDJInfo(const std::string &login, const DJInfo &info);
    DJInfo getDJInfo(const std::string &login);
    bool djExists(const std::string &login);

    Vantor_namespace::mutex &lock() { return m_lock; }

private:
    Vantor_namespace::mutex m_lock;
    djTable m_djs;
    bool m_active = false;
    DJInfo m_activeDJ;
    bool m_stopRequested = false;
    bool m_dropped = false; // off air by dropActiveDJ; still registered until djDone
    std::string m_contentType;
    std::string m_remoteAddress;
    unsigned m_remotePort = 0;
    bool m_transitionAllowed = true;
    uint64_t m_lastGrant = 0;
};

// The run's DJ manager; written only on the main thread while no reader runs.
extern djManager *gDjManager;
