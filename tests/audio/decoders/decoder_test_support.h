// Shared by the decoder tests: running the real tools that make fixtures and give the
// reference PCM, a recording PCM sink, and counting the process's open descriptors.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace decoderTest {

// Runs a shell command; its standard output as bytes. Fails the test through the
// caller's check on ok.
inline std::string run(const std::string &command, bool *ok = nullptr) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

inline bool sh(const std::string &command) {
    bool ok = false;
    run("( " + command + " ) >/dev/null 2>&1", &ok);
    return ok;
}

// Single quotes for the shell.
inline std::string q(const std::string &s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

struct block {
    int rate;
    int channels;
    uint32_t bytes;
};

// What reached recordingSink since the last reset.
struct recording {
    std::vector<block> blocks;
    std::string pcm;
    void reset() {
        blocks.clear();
        pcm.clear();
    }
};

inline recording &recorded() {
    static recording r;
    return r;
}

inline void recordingSink(int rate, int channels, const int16_t *samples, uint32_t bytes) {
    recorded().blocks.push_back({rate, channels, bytes});
    recorded().pcm.append(reinterpret_cast<const char *>(samples), bytes);
}

// ID3v2 pieces for files whose tags get in the way of their audio: a tag header
// claiming body bytes, version-3 frames (the size may claim more than the data holds),
// and an interrupted copy of a song with a large cover, whose tag claims body bytes of
// which the file holds fileSize.
inline std::string bigEndian(uint32_t n, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += char((n >> (8 * i)) & 0xFF);
    return s;
}
inline std::string tagHeader(int version, uint32_t body) {
    const std::string size{char((body >> 21) & 0x7F), char((body >> 14) & 0x7F), char((body >> 7) & 0x7F),
                           char(body & 0x7F)};
    return std::string("ID3") + char(version) + '\0' + '\0' + size;
}
inline std::string frame3(const char *id, const std::string &data, uint32_t size) {
    return std::string(id, 4) + bigEndian(size, 4) + std::string(2, '\0') + data;
}
inline std::string frame3(const char *id, const std::string &data) { return frame3(id, data, uint32_t(data.size())); }
inline std::string cutOffCover(uint32_t body, size_t fileSize) {
    std::string s = tagHeader(3, body) + frame3("APIC", std::string("\0image/jpeg\0\3\0\xFF\xD8", 16), body - 10);
    s.resize(fileSize, 'j');
    return s;
}

inline int openDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

} // namespace decoderTest
