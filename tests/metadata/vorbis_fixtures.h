// Audio fixtures for the Vorbis-comment tests, made by the real tools (sox, oggenc, flac,
// metaflac, ffmpeg) into a temporary directory, and the tools' views of the results.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace vorbisFixtures {

struct toolResult {
    int status = -1; // the shell's exit status
    std::string output; // standard output and standard error together
};

inline toolResult run(const std::string &command) {
    toolResult r;
    FILE *p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int rc = pclose(p);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}

inline std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A 16-bit stereo sine of the given length as a WAV file.
inline bool makeSine(const std::string &wav, double seconds, int frequency = 440, int rate = 44100) {
    return run("sox -n -r " + std::to_string(rate) + " -c 2 -b 16 " + quote(wav) + " synth " +
               std::to_string(seconds) + " sine " + std::to_string(frequency))
               .status == 0;
}

// oggenc of a WAV file with a fixed serial and the comments given as KEY=value.
inline bool makeOgg(const std::string &ogg, const std::string &wav, int serial,
                    const std::vector<std::string> &comments = {}) {
    std::string cmd = "oggenc -Q -q 0 -s " + std::to_string(serial) + " -o " + quote(ogg);
    for (const auto &c : comments) cmd += " -c " + quote(c);
    return run(cmd + " " + quote(wav)).status == 0;
}

// flac of a WAV file; padding < 0 means none at all.
inline bool makeFlac(const std::string &flac, const std::string &wav, int padding,
                     const std::vector<std::string> &comments = {}) {
    std::string cmd = "flac -s -f -o " + quote(flac);
    cmd += padding < 0 ? std::string(" --no-padding") : " --padding=" + std::to_string(padding);
    for (const auto &c : comments) cmd += " -T " + quote(c);
    return run(cmd + " " + quote(wav)).status == 0;
}

// MD5 of the decoded audio of one stream, as ffmpeg computes it.
inline std::string decodedMd5(const std::string &file, int audioStream = 0) {
    toolResult r = run("ffmpeg -v error -i " + quote(file) + " -map 0:a:" + std::to_string(audioStream) +
                       " -f md5 - 2>/dev/null");
    return r.status == 0 ? r.output : "ffmpeg failed: " + r.output;
}

inline ino_t inodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in a directory, sorted.
inline std::vector<std::string> listDir(const std::string &dir) {
    toolResult r = run("ls -A " + quote(dir));
    std::vector<std::string> names;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        if (end > start) names.push_back(r.output.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

} // namespace vorbisFixtures
