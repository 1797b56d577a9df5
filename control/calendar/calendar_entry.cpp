/*
 * Reads calendar events from their text attributes, switches them on and off and writes them back
 * as XML. The base constructor parses dates, times, duration and repeat once, and the has-flags
 * record which of the optional ones were usable. The relay, DJ and playlist kinds add their own
 * element and ask the installed calendarComponents to do the switching; their activate calls the
 * base only after that has worked, so a failed switch leaves the run state alone. Components must
 * be installed before an event is switched.
 */
#include "control/calendar/calendar_entry.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "control/calendar/calendar_components.h"
#include "foundation/utilities.h"

namespace {

calendarClockFunction gCalendarClock = nullptr;
calendarComponents *gCalendarComponents = nullptr;

// The exception leaves activate or deactivate before the base method runs, so the entry keeps its
// state.
calendarComponents &components() {
    if (!gCalendarComponents) throw std::runtime_error("Calendar components are not installed");
    return *gCalendarComponents;
}

} // namespace

// False comes only for a number outside int, and value is then untouched. strtoll stops at the
// first character that does not fit, so "12x" gives 12, and "" or "x" gives 0 with true. errno is
// cleared first because strtoll sets it only on failure.
bool calendarIntValue(const std::string &piece, int &value) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(piece.c_str(), &end, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

namespace {

// On false, values may be partly filled, so callers must not use it: "1:2:99999999999" fails on
// range with 1 and 2 already stored.
bool threePieces(const std::string &text, char sep, int (&values)[3]) {
    std::vector<std::string> pieces;
    tokenizeByChar(pieces, text, sep);
    if (pieces.size() != 3) return false;
    for (int i = 0; i < 3; ++i)
        if (!calendarIntValue(pieces[i], values[i])) return false;
    return true;
}

std::string twoDigits(long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld", v);
    return buf;
}

// The value goes in as it is, so free text must first pass through calendarXmlText. The leading
// blank lets calls be strung together.
std::string attribute(const char *name, const std::string &value) {
    return std::string(" ") + name + "=\"" + value + "\"";
}

} // namespace

void setCalendarClock(calendarClockFunction clock) { gCalendarClock = clock; }

// The pointer is read on each call, so a newly set clock counts at once; setting null brings back
// the system time.
time_t calendarNow() { return gCalendarClock ? gCalendarClock() : ::time(nullptr); }

void setCalendarComponents(calendarComponents *c) { gCalendarComponents = c; }

calendarComponents *installedCalendarComponents() { return gCalendarComponents; }

// Writes only the three time fields, which lets the constructor add the start time to a date
// already parsed. The numbers are not limited to clock ranges, so a duration of "36:00:00" is
// accepted. A text that fails changes nothing.
bool parseCalendarTime(const std::string &text, struct tm &target) {
    int v[3];
    if (!threePieces(text, ':', v)) return false;
    target.tm_hour = v[0];
    target.tm_min = v[1];
    target.tm_sec = v[2];
    return true;
}

// Clears target first, so a time of day must be parsed after the date, and a failed date leaves
// zeros. "2024/03/15" is stored as tm_year 124, tm_mon 2 and tm_mday 15; tm_isdst -1 leaves it to
// mktime to find out whether summer time applies.
bool parseCalendarDate(const std::string &text, struct tm &target) {
    target = tm{};
    int v[3];
    if (!threePieces(text, '/', v)) return false;
    // The year and month are stored as offsets; their extremes would overflow.
    if (v[0] < INT_MIN + 1900 || v[1] == INT_MIN) return false;
    target.tm_year = v[0] - 1900;
    target.tm_mon = v[1] - 1;
    target.tm_mday = v[2];
    target.tm_isdst = -1;
    return true;
}

std::string dumpTm(const struct tm &t) {
    return "year:" + tos(t.tm_year) + ",mon:" + tos(t.tm_mon) + ",mday:" + tos(t.tm_mday) + ",hour:" +
           tos(t.tm_hour) + ",min:" + tos(t.tm_min) + ",sec:" + tos(t.tm_sec) + ",isdst:" + tos(t.tm_isdst) +
           ",wday:" + tos(t.tm_wday) + ",yday:" + tos(t.tm_yday);
}

std::string formatDate(const struct tm &t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld/%02lld/%02lld", static_cast<long long>(t.tm_year) + 1900,
                  static_cast<long long>(t.tm_mon) + 1, static_cast<long long>(t.tm_mday));
    return buf;
}

std::string formatTimeOfDay(const struct tm &t) {
    return twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec);
}

// Hours are not folded into days: 90061 seconds give "25:01:01", which parseCalendarTime accepts
// again.
std::string formatDuration(int seconds) {
    long long s = seconds;
    return twoDigits(s / 3600) + ":" + twoDigits((s % 3600) / 60) + ":" + twoDigits(s % 60);
}

std::string calendarXmlText(const std::string &text) {
    std::string out = uniString::escapeXML(uniString::utf8(text)).hideAsString();
    // The file form keeps the apostrophe as it is: every '&' of the text is already
    // "&amp;", so "&apos;" here can only stand for one. TAB, LF and CR become character
    // references, since a reader turns them into blanks in attribute values and CR
    // into LF in text: a value must read back as it was.
    std::string result;
    result.reserve(out.size());
    for (size_t i = 0; i < out.size();) {
        if (out.compare(i, 6, "&apos;") == 0) {
            result.push_back('\'');
            i += 6;
        } else if (out[i] == '\t' || out[i] == '\n' || out[i] == '\r') {
            result += "&#" + tos(static_cast<int>(out[i++])) + ";";
        } else {
            result.push_back(out[i++]);
        }
    }
    return result;
}

std::string calendarLoggedUrl(const std::string &url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    // With end 0 the subtraction would wrap to the largest size_t and search the whole text.
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    return url.substr(0, start) + "(hidden)" + url.substr(at);
}

// ---- calendarEntry

calendarEntry::calendarEntry(int id, const std::string &startDate, const std::string &endDate,
                             const std::string &startTime, const std::string &duration,
                             const std::string &timeOffset, const std::string &repeat)
    : m_id(id) {
    m_hasTimeOffset = parseCalendarTime(timeOffset, m_timeOffset);
    m_hasStartDate = parseCalendarDate(startDate, m_startDate);
    m_hasEndDate = parseCalendarDate(endDate, m_endDate);
    // Must follow the start date, whose parsing clears the whole struct. The result is not kept:
    // with a start time that does not parse, the time stays 00:00:00.
    parseCalendarTime(startTime, m_startDate);
    struct tm d {};
    m_hasDuration = parseCalendarTime(duration, d);
    if (m_hasDuration) {
        // Added up in long long so that large hours cannot overflow: "1:30:00" is 5400, while
        // "600000:00:00" is 2160000000, above INT_MAX, and is dropped.
        long long seconds = static_cast<long long>(d.tm_hour) * 3600 + static_cast<long long>(d.tm_min) * 60 + d.tm_sec;
        // A length the int cannot hold (or a negative one) counts as not given.
        if (seconds < INT_MIN || seconds > INT_MAX) m_hasDuration = false;
        m_duration = m_hasDuration ? static_cast<int>(seconds) : 0;
    }
    int r = 0;
    if (!calendarIntValue(repeat, r)) r = 0;
    m_repeat = r;
    // With bit 128 set, m_lastRunTm starts out as the present local time although the entry has
    // not run yet. A repeat of 129 has the bit, 127 has not.
    if (m_repeat & 128) {
        time_t now = calendarNow();
        localtime_r(&now, &m_lastRunTm);
    }
}

// Records the run and cannot refuse, so an overriding activate calls it last, after its component
// has accepted the switch.
bool calendarEntry::activate(const struct tm &nowTm, time_t now, time_t occurrenceStart) {
    m_active = true;
    m_occurrenceStart = occurrenceStart;
    m_lastRunTime = now;
    m_lastRunTm = nowTm;
    ++m_runCount;
    return true;
}

void calendarEntry::deactivate() { m_active = false; }

// forFile leaves out the active flag and the id. The start time is written in any case, the other
// calendar attributes only when given; a repeat of 0 can be left out because the constructor reads
// an empty repeat as 0.
uniString::utf8 calendarEntry::writeXML(bool forFile) const {
    std::string x = "<event" + attribute("type", kindName()) + ">\n";
    x += kindLine() + "\n";
    if (!forFile) {
        x += std::string("<active>") + (m_active ? "1" : "0") + "</active>\n";
        x += "<id>" + tos(m_id) + "</id>\n";
    }
    x += "<calendar " + attribute("starttime", formatTimeOfDay(m_startDate));
    if (m_hasStartDate) x += attribute("startdate", formatDate(m_startDate));
    if (m_hasEndDate) x += attribute("enddate", formatDate(m_endDate));
    if (m_hasDuration) x += attribute("duration", formatDuration(m_duration));
    if (m_hasTimeOffset) x += attribute("timeoffset", formatTimeOfDay(m_timeOffset));
    if (m_repeat != 0) x += attribute("repeat", tos(m_repeat));
    x += " />\n</event>\n";
    return uniString::utf8(x);
}

std::string calendarEntry::baseDump() const {
    return " m_id=" + tos(m_id) + " m_startDate=" + dumpTm(m_startDate) + " m_endDate=" + dumpTm(m_endDate) +
           " m_duration=" + tos(m_duration) + " m_timeOffset=" + dumpTm(m_timeOffset) +
           " m_hasStartDate=" + (m_hasStartDate ? "1" : "0") + " m_hasEndDate=" + (m_hasEndDate ? "1" : "0") +
           " m_hasDuration=" + (m_hasDuration ? "1" : "0") + " m_hasTimeOffset=" + (m_hasTimeOffset ? "1" : "0") +
           " m_repeat=" + tos(m_repeat);
}

uniString::utf8 calendarEntry::dump() const { return uniString::utf8(baseDump()); }

// ---- relay

calendarEntry_relay::calendarEntry_relay(int id, const std::string &startDate, const std::string &endDate,
                                         const std::string &startTime, const std::string &duration,
                                         const std::string &timeOffset, const std::string &repeat,
                                         const std::string &url, int priority)
    : calendarEntry(id, startDate, endDate, startTime, duration, timeOffset, repeat), m_url(url),
      m_priority(priority) {}

std::string calendarEntry_relay::kindLine() const {
    return "<relay" + attribute("priority", tos(m_priority)) + attribute("url", calendarXmlText(m_url)) + " />";
}

// The dump gets the URL with its user part hidden, while kindLine writes it whole because it has
// to read back.
uniString::utf8 calendarEntry_relay::dump() const {
    return uniString::utf8(" m_url=" + calendarLoggedUrl(m_url) + "  m_priority=" + tos(m_priority) + " " +
                           baseDump());
}

// enableRelayEvent returns nothing, so only an exception keeps the entry from being marked active.
bool calendarEntry_relay::activate(const struct tm &nowTm, time_t now, time_t occurrenceStart) {
    components().enableRelayEvent(m_url, m_priority);
    return calendarEntry::activate(nowTm, now, occurrenceStart);
}

void calendarEntry_relay::deactivate() {
    components().disableRelayEvent(m_url, m_priority);
    calendarEntry::deactivate();
}

// ---- DJ

calendarEntry_dj::calendarEntry_dj(int id, const std::string &startDate, const std::string &endDate,
                                   const std::string &startTime, const std::string &duration,
                                   const std::string &timeOffset, const std::string &repeat,
                                   const std::string &archive, const uniString::utf8 &djName)
    : calendarEntry(id, startDate, endDate, startTime, duration, timeOffset, repeat), m_djName(djName),
      m_archive(archive == "1" ? 1 : archive == "0" ? 0 : 2) {}

// An archive text other than "1" or "0" was stored as 2, so "yes" is written back as "inherit".
std::string calendarEntry_dj::kindLine() const {
    const char *archive = m_archive == 1 ? "1" : m_archive == 0 ? "0" : "inherit";
    return "<dj" + attribute("archive", archive) + ">" + calendarXmlText(m_djName.hideAsString()) + "</dj>";
}

uniString::utf8 calendarEntry_dj::dump() const {
    return uniString::utf8(" m_djName=" + m_djName.hideAsString() + "  m_archive=" + tos(m_archive) + " " +
                           baseDump());
}

bool calendarEntry_dj::activate(const struct tm &nowTm, time_t now, time_t occurrenceStart) {
    // The inherited value is asked for at each activation, so a changed option counts from the
    // next one.
    bool archive = m_archive == 1 ? true : m_archive == 0 ? false : gConfig.djcapture();
    // For a name the DJ manager does not know, the entry stays unmarked and the caller sees false.
    if (!components().enableDJ(m_djName, archive)) return false;
    return calendarEntry::activate(nowTm, now, occurrenceStart);
}

void calendarEntry_dj::deactivate() {
    components().disableDJ(m_djName);
    calendarEntry::deactivate();
}

// ---- playlist

calendarEntry_playlist::calendarEntry_playlist(int id, const std::string &startDate, const std::string &endDate,
                                               const std::string &startTime, const std::string &duration,
                                               const std::string &timeOffset, const std::string &repeat,
                                               const std::string &loopAtEnd, const std::string &shuffle,
                                               const std::string &priority, const uniString::utf8 &playlist)
    : calendarEntry(id, startDate, endDate, startTime, duration, timeOffset, repeat), m_loopAtEnd(loopAtEnd == "1"),
      m_shuffle(shuffle == "1" ? 1 : shuffle == "0" ? 0 : 2), m_playlist(playlist) {
    int p = 0;
    // Empty is tested first because calendarIntValue would read it as 0: no priority gives 1, "7"
    // gives 7, and "x" or a number outside int gives 0.
    if (priority.empty())
        p = 1;
    else if (!calendarIntValue(priority, p))
        p = 0;
    m_priority = p;
}

std::string calendarEntry_playlist::kindLine() const {
    const char *shuffle = m_shuffle == 1 ? "1" : m_shuffle == 0 ? "0" : "inherit";
    return "<playlist" + attribute("loopatend", m_loopAtEnd ? "1" : "0") + attribute("shuffle", shuffle) +
           attribute("priority", tos(m_priority)) + " >" + calendarXmlText(m_playlist.hideAsString()) +
           "</playlist>";
}

uniString::utf8 calendarEntry_playlist::dump() const {
    return uniString::utf8(" m_playlist=" + m_playlist.hideAsString() + " m_loopAtEnd=" + (m_loopAtEnd ? "1" : "0") +
                           " m_priority=" + tos(m_priority) + " m_shuffle=" + tos(m_shuffle) + " " + baseDump());
}

bool calendarEntry_playlist::activate(const struct tm &nowTm, time_t now, time_t occurrenceStart) {
    bool shuffle = m_shuffle == 1 ? true : m_shuffle == 0 ? false : gConfig.shuffle() != 0;
    // m_id goes along as the key by which deactivate later names this playlist.
    if (!components().activatePlaylist(m_id, m_playlist, m_loopAtEnd, m_priority, shuffle, m_duration, now))
        return false;
    return calendarEntry::activate(nowTm, now, occurrenceStart);
}

void calendarEntry_playlist::deactivate() {
    components().deactivateByCalendarID(m_id);
    calendarEntry::deactivate();
}
