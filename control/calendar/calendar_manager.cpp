/*
 * Holds the calendar's events by id and decides, slice by slice, which to switch on, switch off or
 * drop. The add methods fill in defaults, refuse bad input and hand a new entry to insert, which
 * owns it from then on. timeSliceAt first carries out the queued switch-offs, then asks checkEvent
 * about each event and erases those it answers false for. The manager's own lock covers the
 * events, while m_deferredLock covers the queue and the set of known ids; where both are held, the
 * manager's is taken first.
 */
#include "control/calendar/calendar_manager.h"

#include <climits>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/xml.h"

calendarManager *gCalendarManager = nullptr;

namespace {

const std::string kTag = "[CALENDARMGR] ";

bool debugOn() { return gConfig.calendardebug(); }

// The text starts with its own blank because it follows the id directly: "id=7" and " is active".
void debugLine(const calendarEntry &e, const char *text) {
    if (debugOn()) DLOG(kTag + "id=" + tos(e.m_id) + text);
}

// Dates as stored, year then month then day, without normalising.
bool dateAfter(const struct tm &a, const struct tm &b) {
    // The first field that differs decides: 2024/05/01 is after 2024/04/30 by its month, and the
    // day is not looked at. Equal dates give false, so an event still counts as valid on its end
    // date.
    if (a.tm_year != b.tm_year) return a.tm_year > b.tm_year;
    if (a.tm_mon != b.tm_mon) return a.tm_mon > b.tm_mon;
    return a.tm_mday > b.tm_mday;
}

bool sameDate(const struct tm &a, const struct tm &b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// m_repeat is a bit set: bits 1 to 64 are the weekdays and 128 marks a periodic event. So 62 is
// weekly from Monday to Friday (2+4+8+16+32), 128 is periodic on any day, and 130 is periodic on
// Mondays.
bool isPeriodic(const calendarEntry &e) { return (e.m_repeat & 0xff & 128) != 0; }

bool weekdayMatches(const calendarEntry &e, const struct tm &nowTm) {
    // Indexed by tm_wday, where 0 is Sunday, so Sunday is bit 1 and Saturday bit 64.
    static const int bits[7] = {1, 2, 4, 8, 16, 32, 64};
    if (nowTm.tm_wday < 0 || nowTm.tm_wday > 6) return false;
    return (e.m_repeat & bits[nowTm.tm_wday]) != 0;
}

// The window holds its start but not its end: from 08:00:00 with 3600 seconds, 08:59:59 is inside
// and 09:00:00 is not. Without a duration it stays open from the start on; a duration of 0 gives
// an empty window. The sum is made in long long so that it cannot overflow a narrow time_t.
bool inWindow(const calendarEntry &e, time_t start, time_t now) {
    if (now < start) return false;
    if (!e.m_hasDuration) return true;
    return static_cast<long long>(now) < static_cast<long long>(start) + e.m_duration;
}

// The day's date fields of from, the time of day given, and daylight saving left to
// mktime: the start of an occurrence on a change day must not take the flag of the
// moment it is judged at.
struct tm startOfDay(const struct tm &from, int hour, int min, int sec) {
    struct tm t = from;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    // A negative flag makes mktime work out daylight saving for the given date and time.
    t.tm_isdst = -1;
    return t;
}

// For a periodic event the start time is not a time of day but the distance between runs: 00:15:00
// gives 900 seconds. Hours are not limited to 23, hence the wide type.
long long periodOf(const calendarEntry &e) {
    return static_cast<long long>(e.m_startDate.tm_hour) * 3600 + static_cast<long long>(e.m_startDate.tm_min) * 60 +
           e.m_startDate.tm_sec;
}

// The bytes are read as unsigned, since with a signed char the bytes of multi-byte UTF-8 text
// would be negative and count as below 0x20.
bool hasControlByte(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

const char *kPeriodError = "Periodic event needs a start time (period) above 00:00:00";

// A periodic event with no positive period would have no next occurrence.
void checkPeriod(const std::string &startTime, const std::string &repeat) {
    // A throwaway entry parses the texts, so the check judges the same values the real event will
    // have. It is not inserted, so its id 0 does not matter.
    calendarEntry_relay probe(0, "", "", startTime, "", "", repeat, "", 0);
    if (isPeriodic(probe) && periodOf(probe) <= 0) throw std::runtime_error(kPeriodError);
}

} // namespace

calendarManager::calendarManager() = default;

// Deletes the events without switching them off; deactivateAll is the separate step for that.
calendarManager::~calendarManager() { clear(); }

// Empties the document, the events and the known ids together. m_nextId is left alone, so ids are
// not handed out again after a reload and an old id still waiting in the queue cannot hit a new
// event.
void calendarManager::clear() {
    delete m_document;
    m_document = nullptr;
    for (auto &kv : m_events) delete kv.second;
    m_events.clear();
    stackLock sl(m_deferredLock);
    m_knownIds.clear();
}

// Takes ownership of e. m_knownIds repeats the keys of m_events under the smaller lock, so
// deactivateByID can test an id without the manager's lock; insert, erase and clear have to keep
// the two in step.
void calendarManager::insert(calendarEntry *e) {
    m_events[e->m_id] = e;
    stackLock sl(m_deferredLock);
    m_knownIds.insert(e->m_id);
}

// Deletes the entry without switching it off and invalidates its iterator, so callers that walk
// m_events collect ids first and erase afterwards. An unknown id is ignored.
void calendarManager::erase(int id) {
    auto it = m_events.find(id);
    if (it == m_events.end()) return;
    delete it->second;
    m_events.erase(it);
    stackLock sl(m_deferredLock);
    m_knownIds.erase(id);
}

// ---- adding

int calendarManager::addRelayEvent(const std::string &startDate, const std::string &endDate,
                                   const std::string &startTime, const std::string &duration,
                                   const std::string &timeOffset, const std::string &repeat, const std::string &url,
                                   const std::string &priority) {
    // Empty texts get their defaults here, for the calendar file and for other callers alike: no
    // repeat means a one-shot event.
    const std::string r = repeat.empty() ? "0" : repeat;
    const std::string p = priority.empty() ? "1" : priority;
    if (url.empty()) throw std::runtime_error("Relay url cannot be empty");
    // Checked before the id is taken, so a refused event uses up no number.
    checkPeriod(startTime, r);
    int id = m_nextId++;
    int priorityValue = 0;
    // A priority outside the int range becomes 0, as does one without digits; only an empty one
    // becomes 1.
    if (!calendarIntValue(p, priorityValue)) priorityValue = 0;
    auto *e = new calendarEntry_relay(id, startDate, endDate, startTime, duration, timeOffset, r, url, priorityValue);
    insert(e);
    ILOG(kTag + "Adding relay event " + e->dump().hideAsString());
    return id;
}

int calendarManager::addDjEvent(const std::string &startDate, const std::string &endDate,
                                const std::string &startTime, const std::string &duration,
                                const std::string &timeOffset, const std::string &repeat,
                                const std::string &archive, const std::string & /*priority: no effect*/,
                                const uniString::utf8 &djName) {
    // Same order as for a relay: defaults, refusals, then the id and the insert. A missing archive
    // text becomes "inherit", and the priority argument is accepted but unused.
    const std::string r = repeat.empty() ? "0" : repeat;
    const std::string a = archive.empty() ? "inherit" : archive;
    if (djName.empty()) throw std::runtime_error("DJ name cannot be empty");
    checkPeriod(startTime, r);
    int id = m_nextId++;
    auto *e = new calendarEntry_dj(id, startDate, endDate, startTime, duration, timeOffset, r, a, djName);
    insert(e);
    ILOG(kTag + "Adding DJ event " + e->dump().hideAsString());
    return id;
}

int calendarManager::addPlaylistEvent(const std::string &startDate, const std::string &endDate,
                                      const std::string &startTime, const std::string &duration,
                                      const std::string &timeOffset, const std::string &repeat,
                                      const std::string &loopAtEnd, const std::string &shuffle,
                                      const std::string &priority, const uniString::utf8 &playlist) {
    const std::string r = repeat.empty() ? "0" : repeat;
    const std::string l = loopAtEnd.empty() ? "0" : loopAtEnd;
    // Missing shuffle text becomes "inherit", while a missing loopatend is plainly off.
    const std::string s = shuffle.empty() ? "inherit" : shuffle;
    const std::string p = priority.empty() ? "1" : priority;
    if (playlist.empty()) throw std::runtime_error("Playlist name cannot be empty");
    checkPeriod(startTime, r);
    int id = m_nextId++;
    auto *e = new calendarEntry_playlist(id, startDate, endDate, startTime, duration, timeOffset, r, l, s, p, playlist);
    insert(e);
    ILOG(kTag + "Adding playlist event " + e->dump().hideAsString());
    return id;
}

int calendarManager::addRelayEventLocked(const std::string &startDate, const std::string &endDate,
                                         const std::string &startTime, const std::string &duration,
                                         const std::string &timeOffset, const std::string &repeat,
                                         const std::string &url, const std::string &priority) {
    // The methods ending in Locked take the manager's lock themselves; the plain ones expect the
    // caller to hold it. The text is checked before the lock, as it needs no shared state.
    if (hasControlByte(url)) throw std::runtime_error("Relay url cannot hold control characters");
    stackLock sl(*this);
    return addRelayEvent(startDate, endDate, startTime, duration, timeOffset, repeat, url, priority);
}

int calendarManager::addDjEventLocked(const std::string &startDate, const std::string &endDate,
                                      const std::string &startTime, const std::string &duration,
                                      const std::string &timeOffset, const std::string &repeat,
                                      const std::string &archive, const std::string &priority,
                                      const uniString::utf8 &djName) {
    if (hasControlByte(djName.hideAsString())) throw std::runtime_error("Event name cannot hold control characters");
    stackLock sl(*this);
    return addDjEvent(startDate, endDate, startTime, duration, timeOffset, repeat, archive, priority, djName);
}

int calendarManager::addPlaylistEventLocked(const std::string &startDate, const std::string &endDate,
                                            const std::string &startTime, const std::string &duration,
                                            const std::string &timeOffset, const std::string &repeat,
                                            const std::string &loopAtEnd, const std::string &shuffle,
                                            const std::string &priority, const uniString::utf8 &playlist) {
    if (hasControlByte(playlist.hideAsString()))
        throw std::runtime_error("Event name cannot hold control characters");
    stackLock sl(*this);
    return addPlaylistEvent(startDate, endDate, startTime, duration, timeOffset, repeat, loopAtEnd, shuffle,
                            priority, playlist);
}

// ---- removing and switching off

void calendarManager::removeEvent(int id) {
    if (id <= 0) throw std::runtime_error("id value is out of range");
    auto it = m_events.find(id);
    if (it == m_events.end()) throw std::runtime_error("id not found");
    it->second->deactivate();
    ILOG(kTag + "Removing event " + it->second->dump().hideAsString());
    erase(id);
}

void calendarManager::removeEventLocked(int id) {
    stackLock sl(*this);
    removeEvent(id);
}

// Removes the events of one DJ account. The ids are collected first because removeEvent erases
// from the map being walked.
void calendarManager::removeDjEvents(const uniString::utf8 &djName) {
    stackLock sl(*this);
    std::vector<int> ids;
    for (auto &kv : m_events) {
        // The cast gives null for relays and playlists, which are passed over.
        auto *dj = dynamic_cast<calendarEntry_dj *>(kv.second);
        if (dj && dj->djName() == djName) ids.push_back(kv.first);
    }
    for (int id : ids) removeEvent(id);
}

// Switches the event off but leaves it in the list. The next slice judges it afresh: a one-shot
// that has run is removed then, and a weekly one whose last run is dated today is not started
// again.
void calendarManager::abortEvent(int id) {
    stackLock sl(*this);
    if (id < 1) throw std::runtime_error("id value is out of range");
    auto it = m_events.find(id);
    if (it == m_events.end()) throw std::runtime_error("id not found");
    it->second->deactivate();
}

// Takes no lock itself, unlike its neighbours abortEvent and removeDjEvents.
void calendarManager::deactivateAll() {
    for (auto &kv : m_events)
        if (kv.second->isActive()) kv.second->deactivate();
}

// Queues a switch-off for the next time slice instead of doing it here. It needs only
// m_deferredLock, so the caller does not wait for a slice that holds the manager's lock. An id of
// 0 or below is ignored without a log line.
void calendarManager::deactivateByID(int id) {
    if (id <= 0) return;
    stackLock sl(m_deferredLock);
    if (m_knownIds.count(id) == 0) {
        ELOG(kTag + "deactivateByID id " + tos(id) + " not found");
        return;
    }
    m_deferredDeactivations.push_back(id);
}

// Joins the elements one after another in their API form; no enclosing root element is added here.
uniString::utf8 calendarManager::listEvents() {
    stackLock sl(*this);
    uniString::utf8 out;
    for (auto &kv : m_events) out += kv.second->writeXML(false);
    return out;
}

// ---- the rules

bool calendarManager::checkEvent(calendarEntry &e, const struct tm &nowTm, time_t now) {
    try {
        // 1. Deactivation check.
        if (e.isActive()) {
            debugLine(e, " is active. running deactivation check");
            // A duration takes precedence: the end date then does not switch off a running event.
            // With neither, this check leaves the event on.
            if (e.m_hasDuration) {
                // The comparison is strict, so a run from 08:00:00 lasting 3600 seconds is still
                // on at 09:00:00 and goes off in the first slice after that second.
                if (static_cast<long long>(now) > static_cast<long long>(e.m_occurrenceStart) + e.m_duration) {
                    debugLine(e, " Deactivating. duration exceeded");
                    e.deactivate();
                }
            } else if (e.m_hasEndDate && dateAfter(nowTm, e.m_endDate)) {
                debugLine(e, " Deactivating. end date exceeded");
                e.deactivate();
            }
            if (e.isActive()) return true;
        }

        // Exactly one of the three kinds holds: 0 is one-shot, bit 128 makes it periodic, and any
        // other value is weekly.
        const bool periodic = isPeriodic(e);
        const bool weekly = e.m_repeat != 0 && !periodic;
        const bool oneShot = e.m_repeat == 0;
        bool r = true;

        // 2. A one-shot event that has run only waits for its removal.
        if (oneShot && e.m_runCount != 0) {
            debugLine(e, " is not active. Checking for removal");
        } else {
            // 3. Activation check.
            debugLine(e, " is not active. running activation check.");
            bool go = true;
            if (e.m_hasStartDate && dateAfter(e.m_startDate, nowTm)) go = false;
            if (go) {
                debugLine(e, " start date range is ok");
                if (e.m_hasEndDate && dateAfter(nowTm, e.m_endDate)) go = false;
            }
            if (go) {
                debugLine(e, " end date range is ok");
                if (oneShot) {
                    debugLine(e, " is a non-repeating event");
                    // With a start date the event can begin on that day only. One set for 23:30
                    // for two hours may still be joined at 23:45, but not at 00:15.
                    if (e.m_hasStartDate && !sameDate(e.m_startDate, nowTm)) go = false;
                    if (go) {
                        debugLine(e, " start date is today");
                        if (e.m_runCount != 0) go = false;
                    }
                    if (go) {
                        debugLine(e, " has not yet run");
                        // Without a start date the current day is used, so the event starts the
                        // next time its window is open.
                        struct tm t = startOfDay(e.m_hasStartDate ? e.m_startDate : nowTm, e.m_startDate.tm_hour,
                                                 e.m_startDate.tm_min, e.m_startDate.tm_sec);
                        time_t s = mktime(&t);
                        if (s < 0) throw std::runtime_error("Fatal date/time conversion error");
                        if (inWindow(e, s, now)) {
                            debugLine(e, " non-repeating event activating.");
                            // The scheduled start is passed on, not the present time. Joined at
                            // 08:30, a run from 08:00 with 3600 seconds is meant to end around
                            // 09:00. A false result from activate asks for the event's removal.
                            r = e.activate(nowTm, now, s);
                        }
                    }
                } else if (weekly) {
                    debugLine(e, " is a repeating event");
                    if (!weekdayMatches(e, nowTm)) go = false;
                    if (go) {
                        debugLine(e, " repeating event day of week matches");
                        // Limits a weekly event to one run per calendar day, even if it was
                        // switched off while its window was still open.
                        if (sameDate(e.m_lastRunTm, nowTm)) go = false;
                    }
                    if (go) {
                        debugLine(e, " repeating event not yet run today");
                        struct tm t = startOfDay(nowTm, e.m_startDate.tm_hour, e.m_startDate.tm_min,
                                                 e.m_startDate.tm_sec);
                        time_t s = mktime(&t);
                        if (s < 0) throw std::runtime_error("Fatal date/time conversion error. id=" + tos(e.m_id));
                        if (inWindow(e, s, now)) {
                            debugLine(e, " repeating event activating.");
                            r = e.activate(nowTm, now, s);
                        }
                    }
                } else {
                    debugLine(e, " is a time periodic event");
                    // With 128 alone the weekday does not matter; with day bits beside it, as in
                    // 130, today has to match one of them.
                    if ((e.m_repeat & 0xff) != 128 && !weekdayMatches(e, nowTm)) go = false;
                    const long long period = periodOf(e);
                    // Refused when added; one found here anyway is never due.
                    if (period <= 0) go = false;
                    if (go) {
                        debugLine(e, " time periodic event day of week matches");
                        // Runs are counted from a base on the current day: the time offset if
                        // there is one, otherwise midnight. The base moves with the date, so the
                        // grid starts anew each day.
                        struct tm bt = e.m_hasTimeOffset
                                           ? startOfDay(nowTm, e.m_timeOffset.tm_hour, e.m_timeOffset.tm_min,
                                                        e.m_timeOffset.tm_sec)
                                           : startOfDay(nowTm, 0, 0, 0);
                        time_t b = mktime(&bt);
                        if (b < 0) throw std::runtime_error("Fatal date/time conversion error (next). id=" + tos(e.m_id));
                        time_t l = mktime(&e.m_lastRunTm);
                        if (l < 0) throw std::runtime_error("Fatal date/time conversion error (last). id=" + tos(e.m_id));
                        // The first base + k * period later than the last run.
                        long long c = b;
                        // Midnight base, 900 second period, last run at 01:20 (4800 s after base):
                        // 4800 / 900 is 5, k is 6, and c is 5400 s, 01:30. A last run exactly at
                        // 01:15 also gives 01:30, since the + 1 keeps c later than the last run.
                        // If the last run lies before the base, the base itself is due.
                        if (static_cast<long long>(b) <= static_cast<long long>(l)) {
                            long long k = (static_cast<long long>(l) - b) / period + 1;
                            c = b + k * period;
                        }
                        if (static_cast<long long>(now) >= c) {
                            debugLine(e, " time periodic event activating.");
                            // The result is not taken over into r, so a failed start does not
                            // remove a periodic event; it can be tried again in a later slice.
                            // There is no window test here either: a late slice still starts the
                            // occurrence.
                            e.activate(nowTm, now, static_cast<time_t>(c));
                        }
                    }
                }
            }
            // 5.
            if (e.isActive()) return r;
            debugLine(e, " is not active. Checking for removal");
        }

        // 6. Removal check.
        if (e.m_hasEndDate && dateAfter(nowTm, e.m_endDate)) {
            debugLine(e, " end date passed. removing");
            r = false;
        }
        if (!oneShot) return r;
        if (e.m_runCount != 0) {
            debugLine(e, " non-repating event concluded. removing");
            return false;
        }
        return r;
    } catch (const std::exception &ex) {
        ELOG(kTag + ex.what());
        // A source whose switch-off failed is still on: the event stays, and the next
        // slice switches it off again.
        return e.isActive();
    }
}

// ---- the time slice

void calendarManager::timeSlice() { timeSliceAt(calendarNow()); }

// Runs one slice for the given instant, with the manager's lock held throughout. Exceptions are
// logged and end the slice; they do not reach the caller.
void calendarManager::timeSliceAt(time_t now) {
    stackLock sl(*this);
    try {
        if (debugOn()) DLOG(kTag + "timeSlice");
        struct tm nowTm {};
        // Converted once, so the events of a slice are judged by the same date and time.
        localtime_r(&now, &nowTm);

        std::vector<int> deferred;
        {
            stackLock dl(m_deferredLock);
            // The swap empties the queue under a short lock, and deactivate then runs without
            // m_deferredLock. Ids queued meanwhile wait for the next slice.
            deferred.swap(m_deferredDeactivations);
        }
        // Done before the checks, so a one-shot event that ended early can be removed in this same
        // slice.
        for (int id : deferred) {
            auto it = m_events.find(id);
            // deactivateByID tested the id when it was queued, but the event may have been removed
            // since.
            if (it == m_events.end()) {
                ELOG(kTag + "timeSlice id " + tos(id) + " not found");
                continue;
            }
            if (debugOn()) DLOG(kTag + "id=" + tos(id) + " Deactivating. deferred deactivate from playlistmgr.");
            // Caught for each id, so one failing switch-off does not hold up the others.
            try {
                it->second->deactivate();
            } catch (const std::exception &ex) {
                ELOG(kTag + "timeSlice " + ex.what());
            }
        }

        // Erasing waits until the walk is over, because erase would invalidate the iterator the
        // loop stands on.
        std::vector<int> remove;
        for (auto &kv : m_events)
            if (!checkEvent(*kv.second, nowTm, now)) remove.push_back(kv.first);

        for (int id : remove) {
            auto it = m_events.find(id);
            if (it == m_events.end())
                throw std::runtime_error("Internal error. Could not find entry " + tos(id) + " in calendar list");
            // Logged first, since erase deletes the entry that dump reads.
            ILOG(kTag + "Removing event " + it->second->dump().hideAsString());
            erase(id);
        }
    } catch (const std::exception &ex) {
        ELOG(kTag + "timeSlice " + ex.what());
    } catch (...) {
        ELOG(kTag + "timeSlice Unknown exception");
    }
}
