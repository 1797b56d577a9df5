#include "foundation/net/http_date.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct zoneRow {
    const char *name;
    size_t compared;
    int offset;
};

// Tested in this order; only the first `compared` characters count, so "UTC" is "UT".
const zoneRow zoneTable[] = {
    {"UT", 2, 0},          {"GMT", 3, 0},         {"EDT", 3, -14400}, {"PST", 3, -28800},
    {"EST", 3, -18000},    {"CDT", 3, -18000},    {"MST", 3, -25200}, {"PDT", 3, -25200},
    {"CST", 3, -21600},    {"MDT", 3, -21600},
};

constexpr int missingZone = 1;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of the digits at p, or -1 when p holds no digit. Values beyond every
// valid field are capped so that long digit runs cannot overflow.
int leadingNumber(const char *p) {
    if (!p || !isDigit(*p)) return -1;
    int v = 0;
    for (; isDigit(*p); ++p)
        if (v < 1000000) v = v * 10 + (*p - '0');
    return v;
}

// The character after the next ':' inside the token at p, or null.
const char *afterColon(const char *p) {
    if (!p) return nullptr;
    for (; *p && !isBlank(*p); ++p)
        if (*p == ':') return p + 1;
    return nullptr;
}

} // namespace

char *httpDateFormat(time_t t, char *dest, bool gmt) {
    struct tm tmv;
    std::memset(&tmv, 0, sizeof(tmv));
    const bool ok = gmt ? gmtime_r(&t, &tmv) != nullptr : localtime_r(&t, &tmv) != nullptr;
    if (!ok || tmv.tm_wday < 0 || tmv.tm_wday > 6 || tmv.tm_mon < 0 || tmv.tm_mon > 11) {
        dest[0] = '\0';
        return dest;
    }
    const char *zone = gmt ? "GMT" : (tmv.tm_zone ? tmv.tm_zone : "");
    std::snprintf(dest, httpDateTextSize, "%s, %02d %s %d %02d:%02d:%02d %s", dayNames[tmv.tm_wday],
                  tmv.tm_mday, monthNames[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                  tmv.tm_sec, zone);
    return dest;
}

int httpMonthIndex(const char *text) {
    if (!text) return -1;
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(text, monthNames[i], 3) == 0) return i;
    return -1;
}

int httpZoneOffset(const char *text) {
    if (!text) return missingZone;
    for (const zoneRow &z : zoneTable)
        if (std::strncmp(text, z.name, z.compared) == 0) return z.offset;
    if ((text[0] == '+' || text[0] == '-') && isDigit(text[1]) && isDigit(text[2]) && isDigit(text[3]) &&
        isDigit(text[4])) {
        const int hh = (text[1] - '0') * 10 + (text[2] - '0');
        const int mm = (text[3] - '0') * 10 + (text[4] - '0');
        const int offset = hh * 3600 + mm * 60;
        return text[0] == '-' ? -offset : offset;
    }
    return missingZone;
}

const char *httpNextToken(const char *text) {
    if (!text) return nullptr;
    while (*text && !isBlank(*text)) ++text;
    while (isBlank(*text)) ++text;
    return *text ? text : nullptr;
}

bool httpDateValid(const struct tm &f, int zoneOffset) {
    return f.tm_mday >= 1 && f.tm_mday <= 31 && f.tm_mon >= 0 && f.tm_mon <= 11 && f.tm_year >= 0 &&
           f.tm_year <= 2000 && f.tm_hour >= 0 && f.tm_hour <= 23 && f.tm_min >= 0 && f.tm_min <= 59 &&
           f.tm_sec >= 0 && f.tm_sec <= 59 && zoneOffset != missingZone;
}

time_t httpDateParse(const char *text) {
    struct tm f;
    std::memset(&f, 0, sizeof(f));
    f.tm_mday = f.tm_mon = f.tm_year = f.tm_hour = f.tm_min = f.tm_sec = -1;
    int zone = missingZone;

    const char *p = text;
    while (p && *p && !isDigit(*p)) ++p;
    if (p && *p) {
        f.tm_mday = leadingNumber(p);
        const char *tok = p;
        for (int n = 1; n <= 5 && (tok = httpNextToken(tok)) != nullptr; ++n) {
            switch (n) {
            case 1:
                f.tm_mon = httpMonthIndex(tok);
                break;
            case 2: {
                const int year = leadingNumber(tok);
                f.tm_year = year < 0 ? -1 : year - 1900;
                break;
            }
            case 3: {
                // A time without both ":" parts is not a date (fields stay out of range).
                f.tm_hour = leadingNumber(tok);
                const char *m = afterColon(tok);
                f.tm_min = leadingNumber(m);
                f.tm_sec = leadingNumber(afterColon(m));
                break;
            }
            case 4:
                zone = httpZoneOffset(tok);
                break;
            default:
                std::printf("Parsing error converting Date !\n");
                break;
            }
        }
    }

    if (!httpDateValid(f, zone)) {
        std::printf("Invalid Date format!\n");
        return 0;
    }
    // The fields are the given zone's wall time: UTC of that, less the zone's offset.
    f.tm_isdst = 0;
    const time_t utc = timegm(&f);
    return utc - zone;
}
