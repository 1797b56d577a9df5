// Any bytes as a calendar file: the load either succeeds or fails with its log line;
// what it loaded is written, and that file loads again and is written byte for byte
// the same; a time slice over the loaded events (against recording components)
// neither crashes nor hangs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "control/calendar/calendar_components.h"
#include "control/calendar/calendar_manager.h"
#include "fuzz/fuzz_support.h"

namespace {

struct nullComponents : calendarComponents {
    void enableRelayEvent(const std::string &, int) override {}
    void disableRelayEvent(const std::string &, int) override {}
    bool enableDJ(const uniString::utf8 &name, bool) override { return name.size() % 2 == 0; }
    void disableDJ(const uniString::utf8 &) override {}
    bool activatePlaylist(int id, const uniString::utf8 &, bool, int, bool, int, time_t) override { return id % 2; }
    void deactivateByCalendarID(int) override {}
};

// Beside the fuzzer binary (libFuzzer ends without running exit handlers, so only
// an empty folder is left behind: every input's files are removed after it).
std::string &workDir() {
    static std::string dir = [] {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string base = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
        base = base.substr(0, base.rfind('/') + 1) + "fuzz_calendar.XXXXXX";
        const char *d = mkdtemp(base.data());
        if (!d) std::abort();
        setenv("TZ", "America/New_York", 1);
        tzset();
        return std::string(d);
    }();
    return dir;
}

time_t fixedNow() { return 1715000000; } // a Monday in May 2024

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static nullComponents components;
    setCalendarComponents(&components);
    setCalendarClock(&fixedNow);
    const std::string in = workDir() + "/in.xml", first = workDir() + "/first.xml",
                      second = workDir() + "/second.xml";
    FILE *f = std::fopen(in.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);

    calendarManager m;
    if (m.load(in)) {
        FUZZ_CHECK(m.save(first));
        calendarManager again;
        FUZZ_CHECK(again.load(first));
        FUZZ_CHECK(again.events().size() == m.events().size());
        FUZZ_CHECK(again.save(second));
        FUZZ_CHECK(fuzzReadFile(first) == fuzzReadFile(second));
        for (int i = 0; i < 3; ++i) m.timeSliceAt(fixedNow() + i * 3600);
        m.deactivateAll();
    } else {
        FUZZ_CHECK(m.events().empty());
        FUZZ_CHECK(!m.save(in)); // a file that failed to load is kept
    }
    for (const std::string *p : {&in, &first, &second}) unlink(p->c_str());
    return 0;
}
