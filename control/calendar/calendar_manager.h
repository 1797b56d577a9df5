// The calendar: every scheduled event of the run by id, its time slice that switches
// the events on and off, the calendar file, and the operations the admin API uses.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/calendar/calendar_entry.h"
#include "foundation/threading.h"
#include "foundation/unicode.h"

class xmlNode;

// Why a calendar may not be written to path, or "" when it may: the file written, which
// is path itself or, where path is a symbolic link, the file its links lead to, must be
// absent, or a regular file that is empty or holds a calendar document (root element
// eventlist), so that pointing calendarfile elsewhere cannot overwrite an unrelated
// file. mode, when given, receives the mode the file keeps (0644 for a new one); target
// the file to replace.
std::string calendarFileRefusal(const std::string &path, mode_t *mode = nullptr, std::string *target = nullptr);

class calendarManager : public Vantor_namespace::mutex {
public:
    // The largest calendar file that load reads.
    static constexpr long maxFileSize = 16L * 1024 * 1024;

    calendarManager();
    ~calendarManager() override;
    calendarManager(const calendarManager &) = delete;
    calendarManager &operator=(const calendarManager &) = delete;

    // Caller holds the lock. Deletes the events without switching them off.
    void clear();

    // Locks. False when the file could not be read or parsed (logged); bad entries are
    // logged and skipped without making it false. Only a regular file is read; a
    // symbolic link that save would refuse is refused here too, with its reason.
    bool load(const std::string &fileName);
    // Locks. Replaces the file (through symbolic links, the file they lead to)
    // atomically; false (logged) when it could not be written,
    // when it is the file whose last load failed although it exists, or when
    // calendarFileRefusal refuses it.
    bool save(const std::string &fileName);
    // Locks. Reads the clock once and runs the slice at that instant.
    void timeSlice();
    void timeSliceAt(time_t now);
    // Locks. The API's list: every event's element with its active flag and id.
    uniString::utf8 listEvents();

    // Caller holds the lock. Each returns the new event's id or throws
    // std::runtime_error without using an id.
    int addRelayEvent(const std::string &startDate, const std::string &endDate, const std::string &startTime,
                      const std::string &duration, const std::string &timeOffset, const std::string &repeat,
                      const std::string &url, const std::string &priority);
    int addDjEvent(const std::string &startDate, const std::string &endDate, const std::string &startTime,
                   const std::string &duration, const std::string &timeOffset, const std::string &repeat,
                   const std::string &archive, const std::string &priority, const uniString::utf8 &djName);
    int addPlaylistEvent(const std::string &startDate, const std::string &endDate, const std::string &startTime,
                         const std::string &duration, const std::string &timeOffset, const std::string &repeat,
                         const std::string &loopAtEnd, const std::string &shuffle, const std::string &priority,
                         const uniString::utf8 &playlist);
    // Lock, and refuse names and URLs holding control bytes, for the admin API.
    int addRelayEventLocked(const std::string &startDate, const std::string &endDate, const std::string &startTime,
                            const std::string &duration, const std::string &timeOffset, const std::string &repeat,
                            const std::string &url, const std::string &priority);
    int addDjEventLocked(const std::string &startDate, const std::string &endDate, const std::string &startTime,
                         const std::string &duration, const std::string &timeOffset, const std::string &repeat,
                         const std::string &archive, const std::string &priority, const uniString::utf8 &djName);
    int addPlaylistEventLocked(const std::string &startDate, const std::string &endDate,
                               const std::string &startTime, const std::string &duration,
                               const std::string &timeOffset, const std::string &repeat,
                               const std::string &loopAtEnd, const std::string &shuffle,
                               const std::string &priority, const uniString::utf8 &playlist);

    // Caller holds the lock: switches the event off, then deletes it.
    void removeEvent(int id);
    void removeEventLocked(int id);
    // Locks. Every DJ event of exactly that name.
    void removeDjEvents(const uniString::utf8 &djName);
    // Locks. Switches the event off now and keeps it.
    void abortEvent(int id);
    // Main thread, without the lock: switches off every active event.
    void deactivateAll();
    // Any thread; never waits for a time slice. The event is switched off at the next
    // slice.
    void deactivateByID(int id);

    // The rules of one event at one instant; true keeps it. Caller holds the lock.
    bool checkEvent(calendarEntry &e, const struct tm &nowTm, time_t now);

    // For tests and the API: the events by id (caller holds the lock).
    const std::map<int, calendarEntry *> &events() const { return m_events; }
    int nextId() const { return m_nextId; }

    xmlNode *m_document = nullptr;
    std::map<int, calendarEntry *> m_events;
    int m_nextId = 1;
    std::vector<int> m_deferredDeactivations;

private:
    void insert(calendarEntry *e);
    void erase(int id);
    bool loadLocked(const std::string &fileName);
    void readEntries();

    // The deferred list and the ids in the map, under a lock of their own, so that the
    // playlist manager's report never waits for a slice that waits for it.
    Vantor_namespace::mutex m_deferredLock;
    std::set<int> m_knownIds;
    // The existing file whose last load failed: saving over it would lose it.
    std::string m_unloadedFile;
};

// The run's calendar (null between runs); written only on the main thread.
extern calendarManager *gCalendarManager;
