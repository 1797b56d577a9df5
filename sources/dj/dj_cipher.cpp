#include "sources/dj/dj_cipher.h"

#include <cstdint>

#include "config/config.h"
#include "outputs/vesper_frame.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Eight characters read as a hexadecimal number: blanks skipped, then digits up to
// the first other character or the end of the eight.
uint32_t readWord(const char *p) {
    int i = 0;
    while (i < 8 && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
    uint32_t v = 0;
    for (; i < 8; ++i) {
        const int d = hexDigit(p[i]);
        if (d < 0) break;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

void appendWord(std::string &out, uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((w >> shift) & 0xFF);
        if (c == 0) return;
        out += c;
    }
}

} // namespace

std::string djCipherKey(config &cfg) { return cfg.djcipher(0); }

std::string decodeCredential(const std::string &enciphered, const std::string &keyText) {
    if (enciphered.empty()) return "";
    uint32_t key[4];
    vespKeyWords(reinterpret_cast<const uint8_t *>(keyText.data()), keyText.size(), key);

    std::string text = enciphered;
    text.append((16 - text.size() % 16) % 16, '0');
    std::string out;
    for (size_t at = 0; at < text.size(); at += 16) {
        uint32_t v[2] = {readWord(text.data() + at), readWord(text.data() + at + 8)};
        xteaDecipher(v, key, 32);
        appendWord(out, v[0]);
        appendWord(out, v[1]);
    }
    return out;
}
