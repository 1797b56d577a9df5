// How option values are kept, turned into text and read from text. One traits type
// per kind of option; the accessors of every row of the option table are built from
// them, so each row still names its own vector and default and nothing dispatches on a
// type at run time.
#pragma once

#include <cstdint>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "foundation/utilities.h"

// The integer rule of the configuration (as atoi reads it): optional leading white
// space, an optional sign and decimal digits up to the first other character; no
// digits give 0; values beyond the signed 32-bit range are clamped to it.
void textToInt(const std::string &text, int &out);
// The integer rule, the 32-bit result read as unsigned ("-1" gives 4294967295).
void textToUInt(const std::string &text, unsigned int &out);
// The integer rule, then the low 16 bits as a signed value ("40000" gives -25536).
void textToShort(const std::string &text, short &out);
// True when the integer rule gives a nonzero value ("true" and "yes" are false).
void textToBool(const std::string &text, bool &out);
// The longest leading part that atof reads as a number; 0.0 when there is none.
void textToDouble(const std::string &text, double &out);

// The integer rule applied to params[key]; def when the map has no such key.
int paramAsInt(const std::map<std::string, std::string> &params, const std::string &key, int def);

// The element at index, or def when the vector is shorter. Defaults are never stored.
template <class T>
T optionValue(const std::vector<T> &values, uint32_t index, const T &def) {
    return index < values.size() ? values[index] : def;
}

// Element index becomes value; any missing lower elements take the default first.
template <class T>
void storeAt(std::vector<T> &values, uint32_t index, const T &value, const T &def) {
    if (values.size() <= index) values.resize(size_t(index) + 1, def);
    values[index] = value;
}

// Strict readings for values that an operator types (the configuration file, the admin
// API's setoptions): the whole text, surrounding blanks aside, must be the number. Each
// returns "" and sets out, or says why the text is not such a number.
std::string strictInteger(const std::string &text, long long &out);
std::string strictReal(const std::string &text, double &out);

// True when the text, surrounding blanks aside, is one of the switch words true, yes,
// on (out true) or false, no, off (out false), in any case.
bool switchWord(const std::string &text, bool &out);

// A value as messages show it: long values are cut, as every outside text in the log.
constexpr size_t kMaxShownValue = 512;
std::string shownValue(const std::string &value);

// Each traits type: the element type, parse (the text as a value of the option, or why
// it is none: "" when taken; nothing is stored otherwise) and show (the value as it is
// written back). Numbers are read strictly, so "128k" or "maybe" is refused with its
// reason instead of silently becoming another value.
namespace optionKinds {

// Why v is outside [lo, hi] ("" when inside), in words an operator reads.
std::string rangeReason(long long v, long long lo, long long hi);

struct text {
    using type = std::string;
    static std::string parse(const std::string &s, type &out) {
        out = s;
        return std::string();
    }
    static std::string show(const type &v) { return v; }
};

// A whole number from Lo to Hi, kept as T.
template <class T, long long Lo, long long Hi>
struct wholeNumber {
    using type = T;
    static std::string parse(const std::string &s, type &out) {
        long long v = 0;
        std::string why = strictInteger(s, v);
        if (why.empty()) why = rangeReason(v, Lo, Hi);
        if (why.empty()) out = static_cast<type>(v);
        return why;
    }
    static std::string show(type v) { return tos<long long>(v); }
};

using integer = wholeNumber<int, INT32_MIN, INT32_MAX>;
// Durations in seconds, counts, rates and bit rates (whether an encoder takes a rate is
// its own check, made for the whole endpoint).
using nonNegative = wholeNumber<int, 0, INT32_MAX>;
// A port to listen on; 0 starts no listener.
using listenPort = wholeNumber<int, 0, 65535>;
// A TCP port to connect to: only 1 to 65535.
using port = wholeNumber<uint16_t, 1, 65535>;
// The output protocol: 2 is Vesper 2.0, 3 Vesper 2.1, any other number the Beacon protocol.
using protocol = wholeNumber<int32_t, INT32_MIN, INT32_MAX>;
// Crossfade seconds. The hub keeps that many seconds of every output's audio in
// memory: a minute (about 11 MiB per output at 48 kHz stereo) is more than any fade.
constexpr long long kMaxCrossfadeSeconds = 60;
using crossfadeSeconds = wholeNumber<unsigned int, 0, kMaxCrossfadeSeconds>;

// A switch: a whole number, 0 off and any other on, or one of the words true, yes,
// on / false, no, off in any case ("1" or "0" as it is written back).
struct boolean {
    using type = bool;
    static std::string parse(const std::string &s, type &out) {
        long long v = 0;
        if (strictInteger(s, v).empty()) {
            out = v != 0;
            return std::string();
        }
        if (switchWord(s, out)) return std::string();
        return "not a switch value (1, true, yes or on; 0, false, no or off)";
    }
    static std::string show(type v) { return v ? "1" : "0"; }
};

// A finite number; gains in dB and title-delay corrections may be negative.
struct real {
    using type = double;
    static std::string parse(const std::string &s, type &out) { return strictReal(s, out); }
    static std::string show(type v) { return tos<double>(v); }
};

// A finite number of seconds, not negative.
struct nonNegativeReal {
    using type = double;
    static std::string parse(const std::string &s, type &out) {
        double v = 0;
        std::string why = strictReal(s, v);
        if (why.empty() && v < 0) why = "below 0";
        if (why.empty()) out = v;
        return why;
    }
    static std::string show(type v) { return tos<double>(v); }
};

} // namespace optionKinds
