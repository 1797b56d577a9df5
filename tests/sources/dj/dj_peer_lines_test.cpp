// What the DJ listeners log for their peers stays little and says who: a flood of bad
// logins from a thousand addresses, and a logged-in DJ pushing far more than the DJ
// ring holds, with the project's own DJ clients and bare sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/input_rings.h"
#include "sources/dj/dj_test_support.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

using namespace djTest;

namespace {

size_t countContaining(const std::vector<std::string> &lines, const std::string &text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

std::string sourceOf(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

} // namespace

// Every address within its own limit, a thousand of them together: about two hundred
// lines, then one summary; each line names the address it came from.
TEST(DjPeerLines, AFloodFromAThousandAddressesAddsAboutTwoHundredLines) {
    beaconRig rig;
    rig.addDJ("dj", "pw", 1);
    testSupport::logCapture log;
    const int addresses = 1000;
    for (int i = 0; i < addresses; ++i) {
        for (const char *line : {"dj:guess\r\n", "nocolon\r\n"}) {
            peer p(rig.port(), sourceOf(i));
            p.send(line);
            ASSERT_TRUE(p.closedWithin(5000)) << i;
        }
    }
    rig.stop();
    const auto &lines = log.lines();
    const int perAddress = 2;
    const int limit = Vantor_logger::peerLineLimiter::kLinesInAllPerWindow;
    EXPECT_LE(lines.size(), size_t(limit) + 5) << "the flood took less than a minute";
    const std::string held = std::to_string(addresses * perAddress - limit);
    EXPECT_EQ(countContaining(lines, "W:" + held + " more lines caused by outside peers from "), 1u);
    size_t peerLines = 0;
    for (const auto &l : lines) {
        const bool denied = l.find("Login denied from dj") != std::string::npos;
        const bool malformed = l.find("Received password is in wrong format") != std::string::npos;
        if (!denied && !malformed) continue;
        ++peerLines;
        const size_t at = l.find(" (peer 127.1.");
        EXPECT_NE(at, std::string::npos) << l;
        EXPECT_EQ(l.back(), ')') << l;
    }
    EXPECT_EQ(peerLines, size_t(limit));
}

// A logged-in DJ sending 6.4 MB at once into a ring of 1 MB that nobody reads: the lost
// data is told in a few lines, not one per receive.
TEST(DjPeerLines, APushFarBeyondTheRingAddsAFewLines) {
    testSupport::TempDir dir;
    std::string push(6400000, '\0');
    for (size_t i = 0; i < push.size(); ++i) push[i] = static_cast<char>((i * 13) >> 3);
    testSupport::writeFile(dir / "push.bin", push);
    struct pushCase {
        const char *what;
        bool vesper;
        std::string args;
    };
    const std::vector<pushCase> cases = {
        {"Beacon", false, "--chunk 65536"},
        {"Vesper 2.1", true, "--version 2.1 --payload 16000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        auto run = [&](auto &rig) {
            rig.addDJ("dj", "pw", 1);
            testSupport::logCapture log;
            pythonClient dj("--port " + std::to_string(rig.port()) + " --login dj --password pw --hold 0.5 " + c.args +
                                " --file '" + (dir / "push.bin") + "'",
                            c.vesper ? "vesper_dj_client.py" : "dj_client.py");
            EXPECT_TRUE(dj.ok()) << dj.output();
            rig.stop();
            lines = log.lines();
        };
        if (c.vesper) {
            vespRig rig;
            run(rig);
        } else {
            beaconRig rig;
            run(rig);
        }
        const size_t lost = countContaining(lines, "Data arriving too fast. Some has been lost (peer 127.0.0.1)");
        EXPECT_GE(lost, 1u) << "the ring of " << kInputRingBytes << " bytes was not overrun";
        size_t aboutLoss = 0;
        for (const auto &l : lines)
            aboutLoss += l.find("arriving too fast") != std::string::npos ||
                         l.find("lines of this connection were suppressed") != std::string::npos;
        EXPECT_LE(aboutLoss, 25u);
        EXPECT_LE(lines.size(), 50u);
    }
}
