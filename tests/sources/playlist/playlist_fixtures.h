// Helpers of the playlist tests: tiny WAV files, options set through a loaded
// configuration file, deterministic random numbers and clock, and a manager set up on
// a temporary directory.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "sources/playlist/playlist_manager.h"
#include "support/temp_files.h"

namespace playlistTest {

// 16-bit mono PCM at 8000 Hz, frames samples long.
inline std::string wavBytes(uint32_t frames) {
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t data = frames * 2;
    std::string s = "RIFF" + le32(36 + data) + "WAVE";
    s += "fmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16);
    s += "data" + le32(data) + std::string(data, '\0');
    return s;
}

// Options as a configuration file gives them (deferred options included), on top of
// the defaults.
inline void setOptions(const std::map<std::string, std::string> &options) {
    testSupport::TempDir dir;
    std::string text;
    for (const auto &o : options) text += o.first + "=" + o.second + "\n";
    testSupport::writeFile(dir / "wavehub.conf", text);
    gConfig.resetOptions();
    gConfig.loadConfigFile(dir / "wavehub.conf");
}

// rand() replaced by a fixed sequence that repeats its last value.
struct randomSequence {
    std::vector<int> values;
    size_t at = 0;
};
inline randomSequence &sequence() {
    static randomSequence s;
    return s;
}
inline int sequenceRandom() {
    randomSequence &s = sequence();
    if (s.values.empty()) return 0;
    int v = s.values[s.at < s.values.size() ? s.at : s.values.size() - 1];
    ++s.at;
    return v;
}
inline void useRandomSequence(std::vector<int> values) {
    sequence().values = std::move(values);
    sequence().at = 0;
    setPlaylistRandomSource(&sequenceRandom);
}

inline time_t &fakeNow() {
    static time_t t = 1000000;
    return t;
}
inline time_t fakeClock() { return fakeNow(); }

// The names in a directory, without "." and "..".
inline std::vector<std::string> listDir(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

inline std::vector<std::string> paths(const songEntryList &entries) {
    std::vector<std::string> out;
    for (const auto &e : entries) out.push_back(e.m_path);
    return out;
}
inline std::vector<std::string> paths(const std::vector<songEntry> &entries) {
    std::vector<std::string> out;
    for (const auto &e : entries) out.push_back(e.m_path);
    return out;
}

} // namespace playlistTest
