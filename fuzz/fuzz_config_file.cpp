// Any bytes as a configuration file: the load never fails and never throws; what it
// loaded is written back, and that file loads to the same values (every option as it
// is written, the playlist and DJ tables) and is written again byte for byte the same.
// Inputs with an include line are passed over: they would read other files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "fuzz/fuzz_support.h"

namespace {

// The input's file: in /dev/shm where there is one (every write-back is fsynced, which
// memory makes cheap), else beside the fuzzer binary; named by the process, and removed
// after every input, so nothing is left behind.
const std::string &inputFile() {
    static const std::string file = [] {
        std::string dir = "/dev/shm/";
        if (access(dir.c_str(), W_OK) != 0) {
            char exe[4096];
            ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
            dir = dir.substr(0, dir.rfind('/') + 1);
        }
        return dir + "fuzz_config_file." + std::to_string(getpid()) + ".conf";
    }();
    return file;
}

// Every option but those of the tables, as key[_index]=text lines.
std::string snapshot(config &c) {
    static const char *const tables[] = {"playlistfilename", "playlistfilepath", "djlogin", "djpassword",
                                         "djpriority"};
    std::string r;
    stackLock sl(c);
    for (const auto &row : c.table()) {
        bool table = false;
        for (const char *t : tables) table = table || row.first == t;
        if (table) continue;
        const optionEntry &e = row.second;
        if (!(c.*e.m_isMulti)()) {
            r += row.first + "=" + (c.*e.m_valueString)(0) + "\n";
            continue;
        }
        for (uint32_t i = 0; i < (c.*e.m_count)(); ++i)
            r += row.first + "_" + std::to_string(i) + "=" + (c.*e.m_valueString)(i) + "\n";
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string lower = text;
    for (char &ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower.find("include") != std::string::npos) return 0;

    const std::string &in = inputFile();
    FILE *f = std::fopen(in.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);

    config c;
    FUZZ_CHECK(c.loadConfig({in}).empty());
    const std::string values = snapshot(c);
    const config::playlistTable playlists = c.playlistTableFromConfig();
    const config::djTable djs = c.djTableFromConfig();
    c.writeConfig();
    const std::string first = fuzzReadFile(in);

    config again;
    FUZZ_CHECK(again.loadConfig({in}).empty());
    FUZZ_CHECK(again.loadMessages().empty());
    FUZZ_CHECK(snapshot(again) == values);
    FUZZ_CHECK(again.playlistTableFromConfig() == playlists);
    const config::djTable djsAgain = again.djTableFromConfig();
    FUZZ_CHECK(djsAgain.size() == djs.size());
    for (auto a = djs.begin(), b = djsAgain.begin(); a != djs.end(); ++a, ++b)
        FUZZ_CHECK(a->first == b->first && a->second.m_password == b->second.m_password &&
                   a->second.m_priority == b->second.m_priority);
    again.writeConfig();
    FUZZ_CHECK(fuzzReadFile(in) == first);
    unlink(in.c_str());
    return 0;
}
