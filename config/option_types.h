// How option values are kept, turned into text and read from text. One traits type
// per kind of option; the accessors of every row of the option table are built from
// them, so each row still names its own vector and default and nothing dispatches on a
// type at run time.
#pragma once

#include <cstdint>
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

// Each traits type: the element type, parse (false when the text is no value of the
// option at all; only ports refuse text) and show (the value as it is written back).
namespace optionKinds {

struct text {
    using type = std::string;
    static bool parse(const std::string &s, type &out) { out = s; return true; }
    static std::string show(const type &v) { return v; }
};

struct integer {
    using type = int;
    static bool parse(const std::string &s, type &out) { textToInt(s, out); return true; }
    static std::string show(type v) { return tos<int>(v); }
};

// The output protocol: 2 is Vesper 2.0, 3 Vesper 2.1, anything else the Beacon protocol.
struct protocol {
    using type = int32_t;
    static bool parse(const std::string &s, type &out) {
        int v;
        textToInt(s, v);
        out = v;
        return true;
    }
    static std::string show(type v) { return tos<int>(v); }
};

struct unsignedInteger {
    using type = unsigned int;
    static bool parse(const std::string &s, type &out) { textToUInt(s, out); return true; }
    static std::string show(type v) { return tos<unsigned int>(v); }
};

// A TCP port: the integer rule, and only 1 to 65535 is accepted, so that a mistyped
// port is reported instead of silently becoming another port.
struct port {
    using type = uint16_t;
    static bool parse(const std::string &s, type &out) {
        int v;
        textToInt(s, v);
        if (v < 1 || v > 65535) return false;
        out = static_cast<type>(v);
        return true;
    }
    static std::string show(type v) { return tos<unsigned int>(v); }
};

struct boolean {
    using type = bool;
    static bool parse(const std::string &s, type &out) { textToBool(s, out); return true; }
    static std::string show(type v) { return v ? "1" : "0"; }
};

struct real {
    using type = double;
    static bool parse(const std::string &s, type &out) { textToDouble(s, out); return true; }
    static std::string show(type v) { return tos<double>(v); }
};

} // namespace optionKinds
