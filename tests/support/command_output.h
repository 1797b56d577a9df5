// What a shell command writes to its standard output (and, with "2>&1", its errors),
// for tests that check files with real tools (ffprobe, sox, flac, ...).
#pragma once

#include <cstdio>
#include <string>

namespace testSupport {

inline std::string commandOutput(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace testSupport
