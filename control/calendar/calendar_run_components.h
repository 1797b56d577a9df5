// The calendar's switches over the run's real components: the source relay, the DJ
// manager and the playlist manager of the current run. The run installs one with
// setCalendarComponents after the managers exist and removes it after the calendar
// is deleted.
#pragma once

#include "control/calendar/calendar_components.h"

class calendarRunComponents : public calendarComponents {
public:
    void enableRelayEvent(const std::string &url, int priority) override;
    void disableRelayEvent(const std::string &url, int priority) override;
    // A missing DJ or playlist manager throws: the event's check logs it.
    bool enableDJ(const uniString::utf8 &name, bool archive) override;
    void disableDJ(const uniString::utf8 &name) override;
    bool activatePlaylist(int calendarId, const uniString::utf8 &name, bool loopAtEnd, int priority, bool shuffle,
                          int duration, time_t now) override;
    void deactivateByCalendarID(int calendarId) override;
};

// The one adapter the run installs.
calendarRunComponents &runCalendarComponents();
