// HTTP date texts: the RFC 1123 formatter and the tolerant parser of the dates that
// clients send in If-Modified-Since and If-Unmodified-Since. C-style: no state, no
// exceptions; failures are reported by the results described below.
#pragma once

#include <cstddef>
#include <ctime>

// Room that httpDateFormat writes into (longer zone names are cut to fit).
constexpr size_t httpDateTextSize = 64;

// Writes "Thu, 01 Jan 1970 00:00:00 GMT" style text into dest, which must hold
// httpDateTextSize bytes. gmt: UTC and the zone text "GMT"; otherwise local time and the
// local zone's abbreviation. Returns dest.
char *httpDateFormat(time_t t, char *dest, bool gmt);

// 0 to 11 when text starts with one of "Jan" ... "Dec" (case-sensitive), -1 otherwise.
int httpMonthIndex(const char *text);

// Offset east of UTC in seconds of a zone name ("UT", "GMT", "EST", ...) or of a numeric
// zone "+HHMM"/"-HHMM"; 1 marks a zone that is neither.
int httpZoneOffset(const char *text);

// The start of the token after the one at text (its non-blank characters and the blanks
// after them are skipped); null when the text ends first.
const char *httpNextToken(const char *text);

// True when the fields of a parsed date (tm_mday, tm_mon, tm_year, tm_hour, tm_min,
// tm_sec) are in range and the zone offset is not the missing-zone mark 1.
bool httpDateValid(const struct tm &fields, int zoneOffset);

// Seconds since the epoch of a date text such as "Sun, 06 Nov 1994 08:49:37 GMT" (the
// weekday may be left out, the zone may be numeric); 0 when the text is not a valid date.
time_t httpDateParse(const char *text);
