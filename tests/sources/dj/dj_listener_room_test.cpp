// Both DJ listeners with every slot held by idle peers that reconnect as soon as they
// are closed: a DJ from an address of its own whose login takes seconds still gets in
// at its first attempt, however many addresses the idle peers come from (up to one
// fewer than there are slots).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/dj/dj_test_support.h"
#include "support/churning_peers.h"

using namespace djTest;

namespace {

struct floodCase {
    const char *what;
    bool vesper;
    int addresses;
    int perAddress;
};

template <class Rig>
void slowLoginGetsIn(const floodCase &c) {
    Rig rig;
    rig.addDJ("dj", "pw", 1);
    testSupport::churningPeers flood(rig.port(), c.addresses, c.perAddress);
    // Let the flood take the slots first (the DJ must also hold its own once it comes
    // second: the idle peers keep reconnecting).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto t0 = Clock::now();
    pythonClient dj("--port " + std::to_string(rig.port()) +
                        " --source 127.0.0.2 --login dj --password pw --login-spread 2.5 --hold 1 --connect-timeout 20" +
                        (c.vesper ? " --version 2.1" : ""),
                    c.vesper ? "vesper_dj_client.py" : "dj_client.py");
    EXPECT_TRUE(waitFor([&] { return rig.onAir() == "dj"; }, 20000)) << "not on air";
    const std::string out = dj.output();
    if (c.vesper)
        EXPECT_NE(out.find("1001\tb'ACK:2.1:Allow'"), std::string::npos) << out;
    else
        EXPECT_EQ(dj.reply(), kOkLiteral) << out;
    EXPECT_EQ(out.find("closed by the listener"), std::string::npos) << out;
    EXPECT_TRUE(dj.ok());
    EXPECT_GT(flood.reopened(), 0u) << "the idle peers never lost a slot: the listener was not full";
    std::printf("[ %s ] DJ done after %.1f s, idle peers reopened %llu times\n", c.what,
                std::chrono::duration<double>(Clock::now() - t0).count(),
                static_cast<unsigned long long>(flood.reopened()));
}

} // namespace

TEST(DjListenerRoom, ASlowLoginGetsInPastChurningIdlePeers) {
    const std::vector<floodCase> cases = {
        {"Beacon, 8 addresses x 8", false, 8, 8},
        {"Beacon, 49 addresses x 8", false, 49, 8},
        {"Vesper, 8 addresses x 8", true, 8, 8},
        {"Vesper, 49 addresses x 8", true, 49, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.vesper)
            slowLoginGetsIn<vespRig>(c);
        else
            slowLoginGetsIn<beaconRig>(c);
    }
}
