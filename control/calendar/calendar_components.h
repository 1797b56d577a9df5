// The operations of the relay, the DJ manager and the playlist manager that calendar
// events switch. The run installs an implementation over the real components; tests
// install recording fakes. The calendar owns nothing of it.
#pragma once

#include <ctime>
#include <string>

#include "foundation/unicode.h"

class calendarComponents {
public:
    virtual ~calendarComponents() = default;

    // Relay sources: switched on and off by URL and priority.
    virtual void enableRelayEvent(const std::string &url, int priority) = 0;
    virtual void disableRelayEvent(const std::string &url, int priority) = 0;
    // DJ accounts: false when the DJ manager does not know the name.
    virtual bool enableDJ(const uniString::utf8 &name, bool archive) = 0;
    virtual void disableDJ(const uniString::utf8 &name) = 0;
    // Calendar playlists: false when no playlist of that name is registered. duration
    // is how long the playlist may play from now (0: no limit).
    virtual bool activatePlaylist(int calendarId, const uniString::utf8 &name, bool loopAtEnd, int priority,
                                  bool shuffle, int duration, time_t now) = 0;
    virtual void deactivateByCalendarID(int calendarId) = 0;
};

// Installed by the run before the calendar's first slice and removed (nullptr) after
// the calendar is gone; only the main thread changes it. An event switched while
// nothing is installed throws "Calendar components are not installed".
void setCalendarComponents(calendarComponents *components);
calendarComponents *installedCalendarComponents();
