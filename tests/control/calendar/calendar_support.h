// Shared by the calendar tests: recording fakes of the relay, DJ and playlist
// components, a settable clock and a time zone set for one test.
#pragma once

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/calendar/calendar_components.h"
#include "control/calendar/calendar_entry.h"

namespace calendarTest {

// Every call as one text: "relay+ URL P", "relay- URL P", "dj+ NAME archive", "dj- NAME",
// "playlist+ ID NAME loop prio shuffle duration now", "playlist- ID".
struct fakeComponents : calendarComponents {
    std::mutex m;
    std::vector<std::string> calls;
    std::set<std::string> knownDjs{"alice"};
    std::set<std::string> knownPlaylists{"morning"};
    bool throwOnEnable = false;
    bool throwOnDisable = false;

    void record(const std::string &s) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(s);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> c;
        c.swap(calls);
        return c;
    }
    void enableRelayEvent(const std::string &url, int priority) override {
        if (throwOnEnable) throw std::runtime_error("relay refused");
        record("relay+ " + url + " " + std::to_string(priority));
    }
    void disableRelayEvent(const std::string &url, int priority) override {
        if (throwOnDisable) throw std::runtime_error("relay stuck");
        record("relay- " + url + " " + std::to_string(priority));
    }
    bool enableDJ(const uniString::utf8 &name, bool archive) override {
        record("dj+ " + name.hideAsString() + " " + (archive ? "1" : "0"));
        return knownDjs.count(name.hideAsString()) != 0;
    }
    void disableDJ(const uniString::utf8 &name) override { record("dj- " + name.hideAsString()); }
    bool activatePlaylist(int id, const uniString::utf8 &name, bool loop, int priority, bool shuffle, int duration,
                          time_t now) override {
        record("playlist+ " + std::to_string(id) + " " + name.hideAsString() + " " + (loop ? "1" : "0") + " " +
               std::to_string(priority) + " " + (shuffle ? "1" : "0") + " " + std::to_string(duration) + " " +
               std::to_string(static_cast<long long>(now)));
        return knownPlaylists.count(name.hideAsString()) != 0;
    }
    void deactivateByCalendarID(int id) override { record("playlist- " + std::to_string(id)); }
};

inline time_t gFakeNow = 0;
inline time_t fakeClock() { return gFakeNow; }

// "2024-05-06 08:00:00" (or without seconds) as an instant in UTC.
inline time_t utc(const std::string &text) {
    struct tm t {};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// Installs the fakes and the clock, and sets TZ, for the life of the object.
struct scope {
    fakeComponents fakes;
    std::string savedTz;
    bool hadTz;
    explicit scope(const char *tz = "UTC0") {
        const char *old = std::getenv("TZ");
        hadTz = old != nullptr;
        if (old) savedTz = old;
        setenv("TZ", tz, 1);
        tzset();
        setCalendarComponents(&fakes);
        setCalendarClock(&fakeClock);
    }
    ~scope() {
        setCalendarComponents(nullptr);
        setCalendarClock(nullptr);
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

} // namespace calendarTest
