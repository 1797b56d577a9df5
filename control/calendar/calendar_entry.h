// Calendar events: one scheduled switch of a relay, a DJ account or a playlist, with
// its schedule texts parsed, its run state, and its XML and debug forms.
#pragma once

#include <ctime>
#include <string>

#include "foundation/unicode.h"

// The calendar's wall clock (time()); tests replace it to judge schedules at chosen
// instants. Read on the main thread only.
using calendarClockFunction = time_t (*)();
void setCalendarClock(calendarClockFunction clock); // nullptr: time()
time_t calendarNow();

// atoi of a decimal int (leading blanks and a sign, trailing junk ignored, no digits
// gives 0), except that a value outside the int range is false and leaves value.
bool calendarIntValue(const std::string &text, int &value);

// "h:m:s": exactly three non-empty pieces between colons (empty pieces are skipped),
// each a decimal int (atoi rules: leading blanks and a sign, trailing junk ignored).
// A piece outside the int range fails. On failure the target is unchanged.
bool parseCalendarTime(const std::string &text, struct tm &target);
// "y/m/d" the same way; the target is cleared first and stays cleared on failure.
bool parseCalendarDate(const std::string &text, struct tm &target);
// "year:Y,mon:M,mday:D,hour:H,min:M,sec:S,isdst:I,wday:W,yday:Y" of the raw fields.
std::string dumpTm(const struct tm &t);

// The file's value forms: 2024/05/01, 08:00:00, 100:00:00.
std::string formatDate(const struct tm &t);
std::string formatTimeOfDay(const struct tm &t);
std::string formatDuration(int seconds);

class calendarEntry {
public:
    calendarEntry(int id, const std::string &startDate, const std::string &endDate, const std::string &startTime,
                  const std::string &duration, const std::string &timeOffset, const std::string &repeat);
    virtual ~calendarEntry() = default;
    calendarEntry(const calendarEntry &) = delete;
    calendarEntry &operator=(const calendarEntry &) = delete;

    virtual uniString::utf8 writeXML(bool forFile) const;
    virtual uniString::utf8 dump() const;
    virtual bool activate(const struct tm &nowTm, time_t now, time_t occurrenceStart);
    virtual void deactivate();

    bool isActive() const { return m_active; }

    struct tm m_startDate {};
    struct tm m_endDate {};
    int m_duration = 0;
    struct tm m_timeOffset {};
    bool m_hasStartDate = false;
    bool m_hasEndDate = false;
    bool m_hasDuration = false;
    bool m_hasTimeOffset = false;
    int m_repeat = 0;
    int m_id = 0;
    int m_runCount = 0;
    time_t m_lastRunTime = 0;
    struct tm m_lastRunTm {};
    time_t m_occurrenceStart = 0;
    bool m_active = false;

protected:
    // The kind's line of the XML element and its part of the debug text.
    virtual std::string kindName() const = 0;
    virtual std::string kindLine() const = 0;
    std::string baseDump() const;
};

class calendarEntry_relay : public calendarEntry {
public:
    calendarEntry_relay(int id, const std::string &startDate, const std::string &endDate, const std::string &startTime,
                        const std::string &duration, const std::string &timeOffset, const std::string &repeat,
                        const std::string &url, int priority);

    uniString::utf8 dump() const override;
    bool activate(const struct tm &nowTm, time_t now, time_t occurrenceStart) override;
    void deactivate() override;

    std::string m_url;
    int m_priority = 1;

protected:
    std::string kindName() const override { return "relay"; }
    std::string kindLine() const override;
};

class calendarEntry_dj : public calendarEntry {
public:
    calendarEntry_dj(int id, const std::string &startDate, const std::string &endDate, const std::string &startTime,
                     const std::string &duration, const std::string &timeOffset, const std::string &repeat,
                     const std::string &archive, const uniString::utf8 &djName);

    uniString::utf8 dump() const override;
    bool activate(const struct tm &nowTm, time_t now, time_t occurrenceStart) override;
    void deactivate() override;

    const uniString::utf8 &djName() const { return m_djName; }

    uniString::utf8 m_djName;
    int m_archive = 2; // 1 record, 0 do not, 2 the djcapture option decides

protected:
    std::string kindName() const override { return "dj"; }
    std::string kindLine() const override;
};

class calendarEntry_playlist : public calendarEntry {
public:
    calendarEntry_playlist(int id, const std::string &startDate, const std::string &endDate,
                           const std::string &startTime, const std::string &duration, const std::string &timeOffset,
                           const std::string &repeat, const std::string &loopAtEnd, const std::string &shuffle,
                           const std::string &priority, const uniString::utf8 &playlist);

    uniString::utf8 dump() const override;
    bool activate(const struct tm &nowTm, time_t now, time_t occurrenceStart) override;
    void deactivate() override;

    bool m_loopAtEnd = false;
    int m_shuffle = 2; // 1 shuffle, 0 in order, 2 the shuffle option decides
    int m_priority = 1;
    uniString::utf8 m_playlist;

protected:
    std::string kindName() const override { return "playlist"; }
    std::string kindLine() const override;
};

// Text for the file and the API list: & < > " as entities, TAB, LF and CR as character
// references; bytes that are no UTF-8
// text and control characters other than TAB, LF and CR become U+FFFD.
std::string calendarXmlText(const std::string &text);
// A URL for log lines, its user-info (user:password@) shown as "(hidden)".
std::string calendarLoggedUrl(const std::string &url);
