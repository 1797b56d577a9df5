#include "config/option_types.h"

#include <climits>
#include <cstdlib>

namespace {

int integerRule(const std::string &text) {
    // strtoll saturates at the 64-bit range; the 32-bit clamp follows.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

void textToInt(const std::string &text, int &out) { out = integerRule(text); }

void textToUInt(const std::string &text, unsigned int &out) { out = static_cast<unsigned int>(integerRule(text)); }

void textToShort(const std::string &text, short &out) {
    out = static_cast<short>(static_cast<uint16_t>(static_cast<unsigned int>(integerRule(text)) & 0xFFFFu));
}

void textToBool(const std::string &text, bool &out) { out = integerRule(text) != 0; }

void textToDouble(const std::string &text, double &out) { out = std::strtod(text.c_str(), nullptr); }

int paramAsInt(const std::map<std::string, std::string> &params, const std::string &key, int def) {
    auto i = params.find(key);
    if (i == params.end()) return def;
    int v;
    textToInt(i->second, v);
    return v;
}
