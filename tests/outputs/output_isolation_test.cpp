// One server's trouble stays with its own output, and an outage costs listeners no
// programme: the real encoders, hub and broadcasters against the project's test
// servers, in the decode thread's lock-step (tests/outputs/live_edge_rig.h). Each case
// of a table is its own test, so that the tables run side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "metadata/metadata_item.h"
#include "outputs/beacon_metadata.h"
#include "outputs/source_and_endpoint_manager.h"
#include "support/command_output.h"
#include "support/temp_files.h"
#include "tests/outputs/live_edge_rig.h"

using namespace std::chrono_literals;
using liveEdge::output;
using liveEdge::protocol;

namespace {

// The bytes sent by a broadcaster, watched: the longest time without a new byte and
// how many came over the whole watch.
struct flow {
    double longestGapSeconds = 0;
    uint64_t bytes = 0;
};
template <class Sent>
flow watchFlow(int ms, Sent sent) {
    flow f;
    const uint64_t first = sent();
    uint64_t last = first;
    auto lastChange = std::chrono::steady_clock::now();
    const auto end = lastChange + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        const auto now = std::chrono::steady_clock::now();
        const uint64_t s = sent();
        if (s != last) {
            last = s;
            lastChange = now;
        }
        f.longestGapSeconds = std::max(f.longestGapSeconds, std::chrono::duration<double>(now - lastChange).count());
    }
    f.bytes = last - first;
    return f;
}

// A thread joined however the test ends.
class joiningThread {
public:
    template <class F>
    void run(F f) {
        m_thread = std::thread(f);
    }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    ~joiningThread() { join(); }

private:
    std::thread m_thread;
};

// ---- A hung second output: the healthy one plays on in real time.

struct hungCase {
    const char *name;
    protocol via;
    std::vector<std::string> serverArgs; // the hung server's options
};
const hungCase kHungCases[] = {
    {"BeaconLoginUnanswered", protocol::beacon, {"--mode", "silent"}},
    {"Vesper21NegotiationUnanswered", protocol::vesper21, {"--mode", "silent", "--at", "4105"}}, // CIPHER
    {"ListenerThatNeverAccepts", protocol::vesper20, {"--mode", "noaccept"}},
};

void PrintTo(const hungCase &c, std::ostream *os) { *os << c.name; }

class HungOutput : public liveEdge::rig, public ::testing::WithParamInterface<hungCase> {};

// Over 20 s of the pacing clock (run twice as fast) the healthy server gets at least
// 90% of real time and never waits 2 s for a byte, while the other output's server
// holds its connection, negotiation or connect unanswered (none of them times out
// within the test).
TEST_P(HungOutput, TheHealthyServerGetsRealTime) {
    const hungCase &c = GetParam();
    gTimeMultiplier = 2;
    m_servers.push_back(serverFor(0, protocol::beacon, 0));
    m_servers.push_back(std::make_unique<liveEdge::server>(c.via, c.serverArgs));
    ASSERT_GT(m_servers[1]->port(), 0);
    startOutput({"mp3", 128000, 44100}, m_servers[0]->port());
    startOutput({"mp3", 32000, 22050, c.via}, m_servers[1]->port());
    ASSERT_TRUE(m_servers[0]->streams(10000));
    startFeeding();
    std::this_thread::sleep_for(500ms); // past the first portions
    const flow f = watchFlow(10000, [&] { return sent(0); });
    const double programme = 20.0; // 10 s at twice the pace
    EXPECT_GE(static_cast<double>(f.bytes), 0.9 * programme * byteRate(0)) << "got " << f.bytes << " bytes";
    EXPECT_LT(f.longestGapSeconds * 2, 2.0) << "the healthy server waited that long for a byte";
    EXPECT_NE(m_broadcasters[1]->status().hideAsString(), "OK") << "the second server was to hang";
    EXPECT_FALSE(getStopFlag());
}

INSTANTIATE_TEST_SUITE_P(Cases, HungOutput, ::testing::ValuesIn(kHungCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- An outage: the server away for a lost connection's wait (of the programme, 10 s for a
// Beacon output, a minute for a Vesper one) and back.

struct outageCase {
    const char *name;
    output away;  // the output whose server goes away
    bool another; // a second output, whose server stays, beside it
};
const outageCase kOutageCases[] = {
    {"Beacon128kAlone", {"mp3", 128000, 44100, protocol::beacon}, false},
    {"Beacon32kAlone", {"mp3", 32000, 22050, protocol::beacon}, false},
    {"Vesper128kAlone", {"mp3", 128000, 44100, protocol::vesper20}, false},
    {"Vesper32kAlone", {"mp3", 32000, 22050, protocol::vesper20}, false},
    {"Beacon128kBesideAnother", {"mp3", 128000, 44100, protocol::beacon}, true},
    {"Beacon32kBesideAnother", {"mp3", 32000, 22050, protocol::beacon}, true},
    {"Vesper128kBesideAnother", {"mp3", 128000, 44100, protocol::vesper20}, true},
    {"Vesper32kBesideAnother", {"mp3", 32000, 22050, protocol::vesper20}, true},
};
void PrintTo(const outageCase &c, std::ostream *os) { *os << c.name; }

class Outage : public liveEdge::rig, public ::testing::WithParamInterface<outageCase> {
protected:
    // What output 0's server had heard before the outage, and after it.
    std::string heardBefore() const {
        return m_outputs[0].via == protocol::beacon ? connectionOf(0, 0, 1) : recordOf(0, 0);
    }
    std::string heardAfter() const {
        return m_outputs[0].via == protocol::beacon ? connectionOf(0, 1, 1) : recordOf(0, 1);
    }
};

// Everything runs four times as fast: the pacing clock, and the broadcasters' steps
// (a quarter of a second, so a lost connection's wait and the prebuffer after it are as
// long in the programme as on air); faster, a loaded machine's tenth of a second would
// become a second of the programme. Alone, an output
// whose server was away loses nothing: what is heard after the outage follows what it
// had sent before within a second. Beside another, the other never pauses (its ring, which
// the programme keeps at the lead bound, never runs low, and its server gets real
// time), and the one that returns is on the live edge: as far behind the decoder as the
// other (within half a second), having lost the outage and no more.
TEST_P(Outage, CostsTheProgrammeNothingOrOnlyTheOutage) {
    const outageCase &c = GetParam();
    constexpr int kPace = 4;
    gTimeMultiplier = kPace;
    gBroadcasterWaitStepMs = 1000 / kPace;
    std::vector<output> outputs = {c.away};
    if (c.another) outputs.push_back({"mp3", 128000, 44100, protocol::beacon});
    startOutputs(outputs);
    for (auto &srv : m_servers) ASSERT_TRUE(srv->streams(10000));
    startFeeding();
    std::this_thread::sleep_for(2500ms); // 10 s of the programme
    const int port = m_servers[0]->streamPort();
    flow other;
    double otherLeast = 1e9;
    joiningThread watcher;
    std::atomic<bool> back{false};
    if (c.another) {
        watcher.run([&] {
            other = watchFlow(3000, [&] {
                otherLeast = std::min(otherLeast, leadSeconds(1));
                return sent(1);
            });
        });
    }
    const auto away = std::chrono::steady_clock::now();
    const uint64_t sentBefore = sent(0);
    m_servers[0].reset(); // away, its connection cut
    // Back before the output tries again (a lost connection's wait); if a loaded machine
    // starts it later, a Beacon output is refused once and waits a minute of the programme.
    m_servers[0] = serverFor(0, c.away.via, port, 1);
    ASSERT_EQ(m_servers[0]->streamPort(), port);
    ASSERT_TRUE(m_servers[0]->streams(25000)) << "the output did not come back";
    const double awayProgramme = kPace * std::chrono::duration<double>(std::chrono::steady_clock::now() - away).count();
    // 7 s of the programme: the ring that went out at once on its return is made again.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000 / kPace));
    if (c.another) {
        watcher.join();
        EXPECT_GT(otherLeast, 0.5) << "the other output's ring ran low: the programme was held";
        EXPECT_LT(other.longestGapSeconds * kPace, 3.0) << "the other output paused";
        EXPECT_GE(static_cast<double>(other.bytes), 0.9 * 3.0 * kPace * byteRate(1));
        double lead[2] = {0, 0};
        int samples = 0;
        watch(1000, [&] {
            for (size_t i = 0; i < 2; ++i) lead[i] += leadSeconds(i);
            ++samples;
        });
        EXPECT_NEAR(lead[0] / samples, lead[1] / samples, 0.5) << "the output that came back is off the live edge";
    }
    setStopFlag(true);
    for (auto &t : m_threads) t->join();
    const double heard = liveEdge::programmeAtEnd(liveEdge::programmeTimes(heardBefore()));
    const double after = liveEdge::programmeAtStart(liveEdge::programmeTimes(heardAfter()));
    ASSERT_GT(heard, 5.0) << "the sweep not found before the outage";
    ASSERT_GT(after, 0.0) << "the sweep not found after the outage";
    // What was on its way when the server went (our kernel queue, the server's socket,
    // up to seconds of it when a loaded machine let the server read late) went with the
    // server: the output had sent it. (A Vesper output's count has its frame headers too,
    // a fraction of a percent.)
    const uint64_t recorded = testSupport::readFile(heardBefore()).size();
    const double unheard =
        sentBefore > recorded ? static_cast<double>(sentBefore - recorded) / byteRate(0) : 0.0;
    const double before = heard + unheard;
    const double jump = after - before;
    if (!c.another) {
        EXPECT_GT(after - heard, -0.3) << "heard twice";
        EXPECT_LT(jump, 1.0) << "programme lost over the outage: sent " << before << " s (" << unheard
                             << " s of it unheard), then " << after << " s";
    } else {
        EXPECT_LT(jump, awayProgramme + 1.0) << "lost more than the outage of " << awayProgramme << " s (sent "
                                             << before << " s, " << unheard << " s of it unheard, then " << after
                                             << " s)";
        EXPECT_GT(jump, awayProgramme - 3.0) << "came back behind the live edge";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Outage, ::testing::ValuesIn(kOutageCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Every connection starts on a frame.

enum class cut { catchUp, clear, underTheBound };
struct frameCase {
    const char *name;
    output out;
    cut how;
};
const frameCase kFrameCases[] = {
    {"BeaconMp3AfterACatchUp", {"mp3", 128000, 44100, protocol::beacon}, cut::catchUp},
    {"BeaconMp3AfterAClear", {"mp3", 128000, 44100, protocol::beacon}, cut::clear},
    {"BeaconMp3UnderTheBound", {"mp3", 128000, 44100, protocol::beacon}, cut::underTheBound},
    {"BeaconAdtsAfterACatchUp", {"aacp", 64000, 44100, protocol::beacon}, cut::catchUp},
    {"BeaconAdtsAfterAClear", {"aacp", 64000, 44100, protocol::beacon}, cut::clear},
    {"BeaconAdtsUnderTheBound", {"aacp", 64000, 44100, protocol::beacon}, cut::underTheBound},
    {"VesperMp3AfterACatchUp", {"mp3", 32000, 22050, protocol::vesper21}, cut::catchUp},
    {"VesperMp3AfterAClear", {"mp3", 32000, 22050, protocol::vesper21}, cut::clear},
    {"VesperMp3UnderTheBound", {"mp3", 32000, 22050, protocol::vesper21}, cut::underTheBound},
    {"VesperAdtsAfterACatchUp", {"aacp", 64000, 44100, protocol::vesper20}, cut::catchUp},
    {"VesperAdtsAfterAClear", {"aacp", 64000, 44100, protocol::vesper20}, cut::clear},
    {"VesperAdtsUnderTheBound", {"aacp", 64000, 44100, protocol::vesper20}, cut::underTheBound},
};
void PrintTo(const frameCase &c, std::ostream *os) { *os << c.name; }

class FrameStart : public liveEdge::rig, public ::testing::WithParamInterface<frameCase> {
protected:
    // The byte position of the first frame ffprobe finds in a recording.
    static std::string firstFrameAt(const std::string &recording) {
        std::string pos = testSupport::commandOutput("ffprobe -v error -show_entries packet=pos -read_intervals %+#1 "
                                                     "-of csv=p=0 " + recording + " 2>&1");
        return pos.substr(0, pos.find('\n'));
    }
};

// The server goes away while the encoder's ring holds audio that the last portion cut
// anywhere in a frame, and comes back: after a catch-up (the ring over its limit, here
// lowered meanwhile), after a clear (timed content on air: the stalled waits empty the
// ring and it drops its oldest), and at or under the bound (a playlist: nothing thrown
// away). The first byte of every connection is where the tools find the first frame.
TEST_P(FrameStart, EveryConnectionStartsOnAFrame) {
    const frameCase &c = GetParam();
    gTimeMultiplier = 10;
    if (c.how == cut::clear) gBroadcastStallManager->setTimedContent(true);
    startOutputs({c.out});
    ASSERT_TRUE(m_servers[0]->streams(10000));
    startFeeding();
    std::this_thread::sleep_for(700ms);
    const int port = m_servers[0]->streamPort();
    encoderOutputBuffer *ring = m_encoders[0]->outputBuffer();
    const uint64_t gapsBefore = ring->discontinuities();
    m_servers[0].reset();
    std::this_thread::sleep_for(300ms);
    if (c.how == cut::catchUp) {
        ASSERT_GT(ring->lockedFill(), ring->fillLimit() / 2) << "nothing to catch up on";
        ring->setFillLimit(ring->fillLimit() / 2);
    }
    std::this_thread::sleep_for(200ms);
    m_servers[0] = serverFor(0, c.out.via, port, 1);
    ASSERT_TRUE(m_servers[0]->streams(15000)) << "the output did not come back";
    std::this_thread::sleep_for(500ms);
    setStopFlag(true);
    for (auto &t : m_threads) t->join();
    if (c.how == cut::clear) {
        EXPECT_GT(ring->discontinuities(), gapsBefore) << "nothing was thrown away";
    }
    if (c.how == cut::underTheBound) {
        EXPECT_EQ(ring->discontinuities(), gapsBefore) << "audio was thrown away";
    }
    for (int round : {0, 1}) {
        SCOPED_TRACE(round == 0 ? "the first connection" : "the connection after the cut");
        const std::string heard = c.out.via == protocol::beacon ? connectionOf(0, round, 1) : recordOf(0, round);
        ASSERT_GT(testSupport::readFile(heard).size(), 1000u);
        EXPECT_EQ(firstFrameAt(heard), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameStart, ::testing::ValuesIn(kFrameCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A server that stops reading for 40 s and reads again.

struct pauseCase {
    const char *name;
    output paused;
};
const pauseCase kPauseCases[] = {
    {"Beacon32k", {"mp3", 32000, 22050, protocol::beacon}},
    {"Beacon128k", {"mp3", 128000, 44100, protocol::beacon}},
};
void PrintTo(const pauseCase &c, std::ostream *os) { *os << c.name; }

class StopsReading : public liveEdge::rig, public ::testing::WithParamInterface<pauseCase> {};

// Five times as fast: 40 s of the programme are 8 s. While its server reads nothing, the
// output counts as stalled and never holds the other one; the kernel never holds much
// more than the lead bound for it (what was sent and the server has not read: our send
// queue and the server's small receive buffer); within 5 s of the server reading again
// the output is within 3 s of the live edge, on the same connection.
TEST_P(StopsReading, SeenAsStalledAndBackOnTheLiveEdge) {
    const pauseCase &c = GetParam();
    constexpr int kPace = 5;
    gTimeMultiplier = kPace;
    constexpr uint32_t kServerReceiveBuffer = 8192; // the test server's 4096, as the kernel doubles it
    m_servers.push_back(serverFor(0, protocol::beacon, 0, 0, {"--pause", "1.5,8"}));
    m_servers.push_back(serverFor(1, protocol::beacon, 0));
    startOutput(c.paused, m_servers[0]->port());
    startOutput({"mp3", 128000, 44100}, m_servers[1]->port());
    for (auto &srv : m_servers) ASSERT_TRUE(srv->streams(10000));
    startFeeding();
    ASSERT_EQ(m_servers[0]->next("paused", 10000).size(), 4u);
    uint64_t mostHeld = 0;
    bool stalled = false;
    double otherLeast = 1e9;
    const flow other = watchFlow(7500, [&] {
        // The count of what was sent may trail what the server already has by a moment.
        const int64_t held = static_cast<int64_t>(sent(0)) - static_cast<int64_t>(recorded(0));
        mostHeld = std::max<uint64_t>(mostHeld, static_cast<uint64_t>(std::max<int64_t>(0, held)));
        stalled = stalled || gBroadcastStallManager->isStalled(m_broadcasters[0]);
        otherLeast = std::min(otherLeast, leadSeconds(1));
        return sent(1);
    });
    EXPECT_TRUE(stalled) << "a server that reads nothing was not seen";
    // Until the output counts as stalled, the kernel's growing share of its lead holds
    // the programme (the lead bound keeps it): never long enough to empty the other ring.
    EXPECT_GT(otherLeast, 0.25) << "the other output's ring ran dry: the programme was held";
    EXPECT_LT(other.longestGapSeconds * kPace, 2.0) << "the other output paused";
    EXPECT_GE(static_cast<double>(other.bytes), 0.9 * 7.5 * kPace * byteRate(1));
    const uint32_t lead = leadBoundBytes(c.paused.bitrate);
    EXPECT_LE(mostHeld, lead * 3 / 2 + kServerReceiveBuffer) << "the kernel held " << mostHeld << " bytes";
    ASSERT_EQ(m_servers[0]->next("resumed", 5000).size(), 3u);
    std::this_thread::sleep_for(1000ms); // 5 s of the programme
    const double decoded = decodedSeconds();
    const std::string snapshot = m_dir / "snapshot.mp3";
    testSupport::writeFile(snapshot, testSupport::readFile(recordOf(0)));
    const double heard = liveEdge::programmeAtEnd(liveEdge::programmeTimes(snapshot));
    EXPECT_LT(decoded - heard, 3.0) << "heard " << heard << " s of the programme, " << decoded << " s decoded";
    for (auto login = m_servers[0]->next("login", 0); !login.empty(); login = m_servers[0]->next("login", 0))
        EXPECT_EQ(login[1], "1") << "the output connected again";
}

INSTANTIATE_TEST_SUITE_P(Cases, StopsReading, ::testing::ValuesIn(kPauseCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
