/*
 * Turns option text into values in two ways that must be kept apart. The textTo functions and
 * paramAsInt are lenient: they take the leading number, clamp or cut it, and have no way to report
 * bad text. The strict readers and switchWord trim the text, demand that all of it fits, and leave
 * the output untouched when it doesn't. The option kinds parse with the strict set, then apply
 * rangeReason for their own limits.
 */
#include "config/option_types.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

int integerRule(const std::string &text) {
    // strtoll saturates at the 64-bit range; the 32-bit clamp follows.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    // "3000000000" gives 2147483647 here; a plain cast would wrap it to a negative number.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The text without the blanks and tabs around it.
std::string trimmed(const std::string &text) {
    const size_t b = text.find_first_not_of(" \t");
    // Text of blanks alone ends here, so the search from the back below is sure to find a
    // character. For "  12 " it finds position 3, giving length 3 - 2 + 1 = 2.
    if (b == std::string::npos) return std::string();
    return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

} // namespace

std::string strictInteger(const std::string &text, long long &out) {
    const std::string t = trimmed(text);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Catches both empty text and a sign with no digits after it.
    if (i == t.size()) return "not a whole number";
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return "not a whole number";
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look out of range.
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return "out of range";
    out = v;
    return std::string();
}

std::string strictReal(const std::string &text, double &out) {
    const std::string t = trimmed(text);
    if (t.empty()) return "not a number";
    char *end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // The number must reach the end of the text, so "1.5dB" is refused rather than read as 1.5.
    if (end != t.c_str() + t.size()) return "not a number";
    // strtod also accepts "inf" and "nan", and turns "1e999" into infinity.
    if (!std::isfinite(v)) return "not a finite number";
    out = v;
    return std::string();
}

bool switchWord(const std::string &text, bool &out) {
    std::string t = trimmed(text);
    for (char &c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "true" || t == "yes" || t == "on") {
        out = true;
        return true;
    }
    if (t == "false" || t == "no" || t == "off") {
        out = false;
        return true;
    }
    // Here out still holds the caller's value, so the result must be tested before out is used.
    return false;
}

std::string shownValue(const std::string &value) {
    // Exactly 512 bytes pass uncut; 513 become 512 and three dots.
    return value.size() > kMaxShownValue ? value.substr(0, kMaxShownValue) + "..." : value;
}

std::string optionKinds::rangeReason(long long v, long long lo, long long hi) {
    if (v >= lo && v <= hi) return std::string();
    // With the upper limit at the top of the int range only the lower one can be missed, since
    // strictInteger has already refused anything larger. So "-5" for bitrate reads "below 0",
    // while 70000 for a port reads "outside 1 to 65535".
    if (hi >= INT_MAX) return "below " + tos(lo);
    return "outside " + tos(lo) + " to " + tos(hi);
}

void textToInt(const std::string &text, int &out) { out = integerRule(text); }

void textToUInt(const std::string &text, unsigned int &out) { out = static_cast<unsigned int>(integerRule(text)); }

void textToShort(const std::string &text, short &out) {
    // Going through unsigned makes the mask work on the plain bit pattern: 70000 keeps its low 16
    // bits and gives 4464.
    out = static_cast<short>(static_cast<uint16_t>(static_cast<unsigned int>(integerRule(text)) & 0xFFFFu));
}

// Reading stops at the first character that isn't a digit, so "0.5" counts as 0 and gives false.
void textToBool(const std::string &text, bool &out) { out = integerRule(text) != 0; }

void textToDouble(const std::string &text, double &out) { out = std::strtod(text.c_str(), nullptr); }

int paramAsInt(const std::map<std::string, std::string> &params, const std::string &key, int def) {
    auto i = params.find(key);
    // The default stands in for a missing key only; a key that is present with text such as "abc"
    // gives 0.
    if (i == params.end()) return def;
    int v;
    textToInt(i->second, v);
    return v;
}
