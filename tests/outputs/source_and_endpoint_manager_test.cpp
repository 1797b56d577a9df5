/*
 * Tests the manager that decides which input is on air and gives its titles, stamped with a due
 * time, to the sink of each endpoint. A fixture installs fake inputs, a fake clock and a factory
 * of fake encoders, sinks and output threads, then loads a config text and starts the manager. A
 * test then sets how many bytes or seconds a fake holds, hands in a title and reads the due time
 * from the sink's queue. The fakes write their starts, joins and deletes into one shared event
 * list, which the order tests compare. The hooks and globals must be in place before startup and
 * stay until shutdown has returned.
 */
#include "outputs/source_and_endpoint_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "foundation/net/log_capture.h"
#include "outputs/broadcaster.h"
#include "outputs/metadata_sink.h"
#include "outputs/output_thread.h"
#include "outputs/source_questions.h"

namespace {

// What happened, in order, across every fake of a test.
std::vector<std::string> gEvents;
Vantor_namespace::mutex gEventsLock;
void note(const std::string &e) {
    stackLock sl(gEventsLock);
    gEvents.push_back(e);
}

// start() and join() only record the call, so no encoding thread runs and the event list comes out
// the same on each run. The ring is real, because the manager's due times depend on how many bytes
// it holds.
class fakeEncoder : public abstractEncoder {
public:
    fakeEncoder(int bitrate, int n) : m_bitrate(bitrate), m_n(std::to_string(n)) {}
    ~fakeEncoder() override { note("delete encoder " + m_n); }
    void start() override { note("start encoder " + m_n); }
    int join() override {
        note("join encoder " + m_n);
        return 0;
    }
    encoderOutputBuffer *outputBuffer() override { return &m_ring; }
    int bitrate() const override { return m_bitrate; }

    // Clears the ring first, so the fill is exactly the given number of bytes however often a test
    // calls this. The content is zeros; only the amount counts.
    void setFill(uint32_t bytes) {
        m_ring.clear();
        std::vector<uint8_t> d(bytes);
        m_ring.write(d.data(), bytes);
    }

private:
    encoderOutputBuffer m_ring{262144};
    int m_bitrate;
    std::string m_n;
};

// A sink that keeps its items in a real queue.
class fakeSink : public metadataSink {
public:
    explicit fakeSink(metadataDelay_t delay) : m_delay(delay) {}
    void pushMetadata(const metadataItem &item) override { m_queue.push(item); }
    void pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) override {
        m_queue.push(metadataItem(fileName, tags, dueTime));
    }
    metadataItem lastMetadata() override { return metadataItem(); }
    metadataDelay_t metadataDelay() override { return m_delay; }
    metadataDelay_t bufferDelay() override { return {0, 0.0}; }

    // Empties the queue without blocking: waitAndPop() is called only while something is queued.
    // That holds as long as no other thread pops from the same sink, so the concurrent test pops
    // directly instead.
    std::vector<metadataItem> take() {
        std::vector<metadataItem> v;
        while (!m_queue.empty()) v.push_back(m_queue.waitAndPop());
        return v;
    }
    metadataQueue m_queue;
    // Bytes held first, then the fudge in seconds. Tests overwrite either part after startup to
    // change the next due time, so the manager has to ask for it again with each title.
    metadataDelay_t m_delay;
};

class fakeBroadcaster : public baseBroadcaster {
public:
    uniString::utf8 protocolName() const override { return "Fake 1.0"; }
    // Audio taken from the ring that its server has not got yet.
    void holdBeyondRing(uint32_t bytes) { setHeldBeyondRing(bytes); }
};

// One output thread object; a Vesper one is its endpoint's sink and broadcaster both.
class fakeThread : public outputThread {
public:
    fakeThread(const std::string &name, metadataDelay_t delay) : m_name(name), m_sink(delay) {}
    ~fakeThread() override { note("delete " + m_name); }
    void start() override { note("start " + m_name); }
    int join() override {
        note("join " + m_name);
        return 0;
    }
    std::string m_name;
    fakeSink m_sink;
    fakeBroadcaster m_broadcaster;
};

// Builds the fakes and keeps raw pointers to them, so a test can reach the objects the manager
// works with. The manager deletes them in shutdown(), after which the pointers in these lists must
// not be used.
class fakeFactory : public endpointFactory {
public:
    abstractEncoder *makeEncoder(const endpointRecord &r) override {
        if (r.m_encoder != "mp3" && r.m_encoder != "aacp") return nullptr;
        // Uses the number without advancing it; makeOutputs() advances it afterwards. An
        // endpoint's encoder and its output threads therefore share one number in the event list,
        // provided the encoder is made first.
        auto *e = new fakeEncoder(r.m_bitrate, m_made);
        encoders.push_back(e);
        return e;
    }
    outputs makeOutputs(const endpointRecord &r, abstractEncoder *) override {
        const std::string n = std::to_string(m_made++);
        outputs o;
        // Protocols 2 and 3 get one thread object that holds both sink and broadcaster. Any other
        // protocol gets two, with the sink inside the metadata thread and the broadcaster inside
        // the stream thread, so each pointer lives only as long as the thread object around it.
        if (r.m_protocol == 2 || r.m_protocol == 3) {
            auto *t = new fakeThread("vesp " + n, {0, sinkSeconds});
            o.vesp = t;
            o.sink = &t->m_sink;
            o.broadcaster = &t->m_broadcaster;
            sinks.push_back(&t->m_sink);
        } else {
            // The 28000 bytes are a fixed part of this sink's delay. At 128000 bit/s, which is
            // 16000 bytes a second, they add 1.75 s to each of its due times.
            auto *m = new fakeThread("beaconMetadata " + n, {28000, sinkSeconds});
            auto *s = new fakeThread("beaconStream " + n, {0, 0.0});
            o.beaconMetadata = m;
            o.beaconStream = s;
            o.sink = &m->m_sink;
            o.broadcaster = &s->m_broadcaster;
            sinks.push_back(&m->m_sink);
        }
        broadcasters.push_back(static_cast<fakeBroadcaster *>(o.broadcaster));
        return o;
    }
    std::vector<fakeEncoder *> encoders;
    std::vector<fakeSink *> sinks;
    std::vector<fakeBroadcaster *> broadcasters;
    // Read when the outputs are made, so a later change does not reach sinks that already exist;
    // for those a test writes m_delay.
    double sinkSeconds = 0.0;

private:
    int m_made = 0;
};

// The inputs' answers, set by each test.
class fakeSources : public sourceQuestions {
public:
    bool captureActive() override { return capture; }
    // An empty djName means that no DJ is connected. Otherwise only the login is filled in, and
    // the other out parameters stay as the caller passed them.
    bool getActiveDJ(DJInfo &dj, std::string &, std::string &, unsigned &) override {
        stackLock sl(lock);
        if (djName.empty()) return false;
        dj.m_login = djName;
        return true;
    }
    bool relayActive() override { return relay; }
    std::atomic<bool> capture{false};
    std::atomic<bool> relay{false};
    std::string djName;
    Vantor_namespace::mutex lock;
};

// Time moves only when a test moves it, so a due time can be compared exactly. It is atomic
// because the manager may read the clock from several producer threads at once.
std::atomic<time_t> gNow{1700000000};
time_t fakeClock() { return gNow.load(); }

// Goes through a real file because loadConfig() takes paths. The stream is a temporary, closed and
// flushed at the end of its statement, so the text is complete on disk before it is loaded.
void loadConfigText(const std::string &text) {
    char path[] = "/tmp/wavehub-manager-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << text;
    gConfig.loadConfig({path});
    unlink(path);
}

// The due time of 0 is a placeholder; the manager computes the real one for each sink when it
// hands the title out.
metadataItem song(const std::string &path) { return metadataItem(uniString::utf8(path), metadata(), 0); }

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        gEvents.clear();
        gBroadcastStallManager = new broadcastStallManager;
        gDecodedDataHub = new decodedDataHub;
        installSourceQuestions(&sources);
        sourceAndEndpointManager::setEndpointFactoryForTesting(&factory);
        sourceAndEndpointManager::setClockForTesting(fakeClock);
        gNow = 1700000000 + 100000 * ++sRun; // past every due time of earlier tests
    }
    // The stop flag goes up before shutdown(), and the fakes, the hub and the stall manager go
    // away only after it, since the manager may use them until then. This also runs after tests
    // that never started the manager or have already shut it down, so shutdown() has to accept
    // both.
    void TearDown() override {
        setStopFlag(true);
        sourceAndEndpointManager::shutdown();
        setStopFlag(false);
        sourceAndEndpointManager::setClockForTesting(nullptr);
        sourceAndEndpointManager::setEndpointFactoryForTesting(nullptr);
        installSourceQuestions(nullptr);
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        gConfig.resetOptions();
    }
    // A Beacon mp3 endpoint and a Vesper aacp endpoint at 128000 bit/s, and what extra adds.
    void start(const std::string &extra = "") {
        loadConfigText("outprotocol_0=1\nencoder_0=mp3\nbitrate_0=128000\nencoder_1=aacp\nbitrate_1=128000\noutprotocol_1=2\n" +
                       extra);
        // Throws when an endpoint is refused; the endpoints before it are then already running and
        // still need a shutdown().
        sourceAndEndpointManager::startup();
    }
    // Measured from the clock as it stands at the call, so take the offset before moving gNow
    // again.
    time_t offsetOf(const metadataItem &i) const { return i.m_dueTime - gNow.load(); }

    fakeFactory factory;
    fakeSources sources;
    static int sRun;
};
int Manager::sRun = 0;

} // namespace

// Each row takes away the condition that won the row before while the weaker ones stay set, which
// proves the ranking: stop flag, capture, DJ, relay, then the playlist as the fallback. The
// manager need not be started for this question.
TEST_F(Manager, OnAirRuleOrder) {
    struct row {
        bool stop, capture;
        const char *dj;
        bool relay;
        sourceID expected;
    };
    const row rows[] = {
        {true, true, "ann", true, sourceID()},
        {false, true, "ann", true, sourceID::capture()},
        {false, false, "ann", true, sourceID::dj("ann")},
        {false, false, "", true, sourceID::relay()},
        {false, false, "", false, sourceID::playlist()},
    };
    for (const row &r : rows) {
        setStopFlag(r.stop);
        sources.capture = r.capture;
        sources.djName = r.dj;
        sources.relay = r.relay;
        EXPECT_TRUE(sourceAndEndpointManager::currentSource() == r.expected) << r.dj << r.capture << r.relay;
    }
    setStopFlag(false);
}

// Each sink's due time is its own: what its encoder's ring, the sink and the broadcaster
// beyond the ring hold, at the measured rate once there is one, plus the crossfade when
// asked and the sink's fudge; an earlier sink's due time never moves a later one's.
TEST_F(Manager, DueTimeFromBytesHeldCrossfadeAndFudge) {
    start("xfade=4\n");
    ASSERT_EQ(factory.sinks.size(), 2u);
    factory.encoders[0]->setFill(24000);
    factory.encoders[1]->setFill(24000);
    fakeSink &beacon = *factory.sinks[0];
    fakeSink &vesp = *factory.sinks[1];

    struct row {
        const char *what;
        bool addCrossfade, hubCrossfade;
        double fudge;
        uint32_t beyondRing;  // held by each broadcaster beyond its ring
        double measured;      // the encoders' measured rate, -1 none yet
        time_t beaconOffset;  // 52000 bytes + beyondRing at the rate
        int64_t vespOffsetMs; // 24000 bytes + beyondRing at the rate
    };
    // At 16000 bytes a second the Beacon sink's 24000 + 28000 bytes last 3.25 s, cut to 3, and the
    // Vesper sink's 24000 last 1.5 s. With 8000 more bytes these become 3.75 s, so 4, and 2 s. A
    // measured rate of 64000 bit/s halves the speed: 6.5 s, which rounds up to 7, and 3 s.
    const row rows[] = {
        {"bytes alone", false, false, 0.0, 0, -1.0, 3, 1500},
        {"flag without hub crossfading", true, false, 0.0, 0, -1.0, 3, 1500},
        {"hub crossfading without flag", false, true, 0.0, 0, -1.0, 3, 1500},
        {"both: xfade 4 s added", true, true, 0.0, 0, -1.0, 7, 5500},
        {"fudge 2.9 s", false, false, 2.9, 0, -1.0, 6, 4400},
        {"negative fudge: -6.75 s to the nearest second", false, false, -10.0, 0, -1.0, -7, -8500},
        {"the kernel holds 8000 bytes beyond each ring", false, false, 0.0, 8000, -1.0, 4, 2000},
        {"a measured rate of 64 kbit/s", false, false, 0.0, 0, 64000.0, 7, 3000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Without this step the row with the negative fudge would compute a time before the
        // previous row's, and the rule against going backwards would return the old one.
        gNow += 1000; // far from the last due time
        gDecodedDataHub->setCrossfade(r.hubCrossfade);
        for (size_t i = 0; i < 2; ++i) {
            factory.sinks[i]->m_delay.second = r.fudge;
            factory.broadcasters[i]->holdBeyondRing(r.beyondRing);
            // Set in every row, also to -1, so that a measured rate cannot carry over from one row
            // to the next.
            factory.encoders[i]->outputBuffer()->setBitrate(r.measured);
        }
        sourceAndEndpointManager::setSourceMetadata(song("/m/a.mp3"), sourceID::playlist(), r.addCrossfade);
        auto b = beacon.take();
        auto v = vesp.take();
        ASSERT_EQ(b.size(), 1u);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(offsetOf(b[0]), r.beaconOffset);
        EXPECT_EQ(b[0].m_fileName.hideAsString(), "/m/a.mp3");
        // To the millisecond, and to the nearest second.
        EXPECT_EQ(v[0].m_dueMs, gNow.load() * 1000 + r.vespOffsetMs);
        EXPECT_EQ(offsetOf(v[0]), static_cast<time_t>(std::floor(r.vespOffsetMs / 1000.0 + 0.5)));
    }
}

// A due time is the moment the title's audio is heard, to the nearest second of the
// wall clock: the senders send at the start of that second, so a title is never more
// than half a second early or late (whole seconds of the clock and of the delay, each
// cut down, would make it up to two seconds early).
TEST(TitleDueTime, TheMomentToTheNearestSecond) {
    // Clock and delay are added before rounding, and a half goes up. 1000.9 + 1.2 is 1002.1 and
    // gives 1002, where cutting each part first would give 1001. 1000.3 - 6.75 is 993.55 and gives
    // 994.
    const struct {
        double now, seconds;
        time_t due;
    } rows[] = {
        {1000.0, 0.0, 1000},  {1000.9, 1.2, 1002},  {1000.2, 1.2, 1001}, {1000.5, 0.0, 1001},
        {1000.49, 0.0, 1000}, {1000.0, 2.75, 1003}, {1000.3, -6.75, 994}, {1000.0, -6.75, 993},
    };
    for (const auto &r : rows)
        EXPECT_EQ(sourceAndEndpointManager::titleDueTime(r.now, r.seconds), r.due) << r.now << " + " << r.seconds;
}

// Per sink, due times never go backwards: one computed earlier than the sink's last gets
// the last (the queue keeps their order); no sink's due time moves another's.
TEST_F(Manager, DueTimesNeverGoBackwardsPerSinkAndEqualOnesStay) {
    // The third endpoint puts a Beacon sink after the slower Vesper one, so a due time leaking
    // from one sink to the next would show up in the last value.
    start("outprotocol_2=1\nencoder_2=mp3\nbitrate_2=128000\n");
    for (auto *e : factory.encoders) e->setFill(0);
    const time_t t0 = gNow;
    // Every handing out in order: item, then sinks 0, 1, 2; milliseconds after t0.
    auto handOut = [&](const char *name) {
        sourceAndEndpointManager::setSourceMetadata(song(name), sourceID::playlist(), false);
        std::vector<int64_t> due;
        for (auto *s : factory.sinks)
            for (const auto &item : s->take()) due.push_back(item.m_dueMs - t0 * 1000);
        return due;
    };
    // Beacon sinks 0 and 2 hold 28000 bytes (1.75 s); the Vesper sink 1 holds 48000 (3 s).
    factory.sinks[1]->m_delay.first = 48000;
    EXPECT_EQ(handOut("one"), (std::vector<int64_t>{1750, 3000, 1750})); // the cascade is gone
    EXPECT_EQ(handOut("two"), (std::vector<int64_t>{1750, 3000, 1750})); // equal ones stay
    // The Vesper sink now holds nothing: its next title gets its last due time, the
    // others are not moved.
    factory.sinks[1]->m_delay.first = 0;
    EXPECT_EQ(handOut("three"), (std::vector<int64_t>{1750, 3000, 1750}));
    // Ten seconds on, the Vesper sink's own time of 10000 ms lies past its last one of 3000 ms, so
    // the computed value is used again.
    gNow += 10;
    EXPECT_EQ(handOut("four"), (std::vector<int64_t>{11750, 10000, 11750}));
}

TEST_F(Manager, WallClockSetBackDoesNotHoldTitles) {
    start();
    factory.encoders[0]->setFill(24000);
    sourceAndEndpointManager::setSourceMetadata(song("before"), sourceID::playlist(), false);
    const time_t before = factory.sinks[0]->take()[0].m_dueTime;
    factory.sinks[1]->take();
    // An hour back is more than the 300 s within which the last due time is kept. The new title
    // gets 3 s from the new clock (52000 bytes, 3.25 s) instead of waiting about an hour for the
    // old time to come round.
    gNow -= 3600; // an hour back
    sourceAndEndpointManager::setSourceMetadata(song("after"), sourceID::playlist(), false);
    const auto after = factory.sinks[0]->take();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(offsetOf(after[0]), 3);
    EXPECT_LT(after[0].m_dueTime, before);
    // Within 300 s the last due time still wins.
    gNow -= 200;
    sourceAndEndpointManager::setSourceMetadata(song("later"), sourceID::playlist(), false);
    factory.sinks[1]->take();
    EXPECT_EQ(factory.sinks[0]->take()[0].m_dueTime, after[0].m_dueTime);
}

// A delay that is not finite counts as none, and a huge one is limited to a day, 86400 s, either
// way. The clock moves 1000000 s per row, far more than two days, so the previous row's due time
// cannot win over the next.
TEST_F(Manager, UnusableDelaysGiveAFiniteDueTime) {
    start();
    struct row {
        double fudge;
        time_t offset;
    } rows[] = {{std::numeric_limits<double>::quiet_NaN(), 0},
                {std::numeric_limits<double>::infinity(), 0},
                {1e12, 86400},
                {-1e12, -86400}};
    for (const row &r : rows) {
        gNow += 1000000;
        factory.sinks[0]->m_delay = {0, r.fudge};
        factory.encoders[0]->setFill(0);
        sourceAndEndpointManager::setSourceMetadata(song("x"), sourceID::playlist(), false);
        const auto got = factory.sinks[0]->take();
        factory.sinks[1]->take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(offsetOf(got[0]), r.offset) << r.fudge;
    }
}

TEST_F(Manager, TitlesOfInputsOffAirWaitForTheirTurn) {
    start("xfade=4\n");
    gDecodedDataHub->setCrossfade(true);
    // With a DJ on air the playlist's title is only remembered, together with its crossfade flag.
    // Both are used when sourceStarted() later reports the playlist on air: 1.75 s + 4 s is 5.75
    // s, which rounds to 6.
    sources.djName = "ann";
    sourceAndEndpointManager::setSourceMetadata(song("/m/next.mp3"), sourceID::playlist(), true);
    EXPECT_TRUE(factory.sinks[0]->take().empty()); // stored only

    metadataItem live;
    live.m_fileName = "Live%20Set";
    // The flag has to travel with the item through the manager to the sink, which is checked
    // below.
    live.plainTitle() = true;
    sourceAndEndpointManager::setSourceMetadata(live, sourceID::dj("ann"), false);
    auto dj = factory.sinks[0]->take();
    ASSERT_EQ(dj.size(), 1u);
    EXPECT_TRUE(dj[0].plainTitle());
    EXPECT_EQ(offsetOf(dj[0]), 2); // 28000 / 16000 to the nearest second

    sourceAndEndpointManager::sourceStarted(sourceID::dj("ann"), true); // sent last: nothing
    EXPECT_TRUE(factory.sinks[0]->take().empty());

    sources.djName = "";
    gNow += 1000;
    sourceAndEndpointManager::sourceStarted(sourceID::playlist(), true);
    auto pl = factory.sinks[0]->take();
    ASSERT_EQ(pl.size(), 1u);
    EXPECT_EQ(pl[0].m_fileName.hideAsString(), "/m/next.mp3");
    EXPECT_EQ(offsetOf(pl[0]), 2 + 4); // with the crossfade
    sourceAndEndpointManager::sourceStarted(sourceID::playlist(), true);
    EXPECT_TRUE(factory.sinks[0]->take().empty());

    // A forgotten source has nothing to send when it comes back.
    sources.relay = true;
    sourceAndEndpointManager::setSourceMetadata(song("relay title"), sourceID::relay(), false);
    sources.relay = false;
    sourceAndEndpointManager::sourceStarted(sourceID::playlist(), false); // last: nothing
    sourceAndEndpointManager::forgetSource(sourceID::relay());
    sources.relay = true;
    // Discards whatever the steps above queued, so the last check sees only what the relay's
    // return adds.
    factory.sinks[0]->take();
    sourceAndEndpointManager::sourceStarted(sourceID::relay(), false);
    EXPECT_TRUE(factory.sinks[0]->take().empty());
}

// With the stop flag set no source is on air, not even the playlist that otherwise wins by
// default, so its title reaches no sink.
TEST_F(Manager, NothingIsHandedOutOnceTheStopFlagIsSet) {
    start();
    setStopFlag(true);
    EXPECT_TRUE(sourceAndEndpointManager::currentSource() == sourceID());
    sourceAndEndpointManager::setSourceMetadata(song("late"), sourceID::playlist(), false);
    EXPECT_TRUE(factory.sinks[0]->take().empty());
    setStopFlag(false);
}

// A name of 600 characters is logged as its first 512. The offset is the Beacon sink's 52000 bytes
// at 16000 bytes a second, 3.25 s, shown as 3.
TEST_F(Manager, DebugLineCarriesTheCutNameAndOffset) {
    start("sourceandendpointmanagerdebug=1\n");
    factory.encoders[0]->setFill(24000);
    logCapture capture;
    sourceAndEndpointManager::setSourceMetadata(song(std::string(600, 'n')), sourceID::playlist(), false);
    const auto &lines = capture.finish();
    EXPECT_TRUE(logCapture::contains(
        lines, "D:[SOURCEANDENDPOINTMANAGER] fn: " + std::string(512, 'n') + " toffset:3"));
}

TEST_F(Manager, StartupAndShutdownOrder) {
    // Created before start(), because the lines checked at the end are written during startup.
    logCapture capture;
    start();
    EXPECT_EQ(sourceAndEndpointManager::broadcasterCount(), 2);
    EXPECT_EQ(sourceAndEndpointManager::broadcaster(1)->protocolName().hideAsString(), "Fake 1.0");
    try {
        // Valid indexes are 0 and 1 here, so 2 is the first one past the end.
        sourceAndEndpointManager::broadcaster(2);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "broadcaster index 2 out of range");
    }
    setStopFlag(true);
    sourceAndEndpointManager::shutdown();
    EXPECT_EQ(sourceAndEndpointManager::broadcasterCount(), 0);
    // Each encoder starts before the outputs it feeds. At shutdown the output threads are joined
    // before the encoders, and nothing is deleted until the last join is done, so no thread can
    // still be using an object that goes away.
    const std::vector<std::string> expected = {
        "start encoder 0", "start beaconMetadata 0", "start beaconStream 0", "start encoder 1", "start vesp 1",
        "join vesp 1", "join beaconMetadata 0", "join beaconStream 0", "join encoder 0", "join encoder 1",
        "delete beaconMetadata 0", "delete encoder 0", "delete encoder 1", "delete beaconStream 0", "delete vesp 1"};
    EXPECT_EQ(gEvents, expected);
    const auto &lines = capture.finish();
    for (const char *l : {"I:[SOURCEANDENDPOINTMANAGER] Encoder thread 0 starting",
                          "I:[SOURCEANDENDPOINTMANAGER] Broadcast thread 0 starting",
                          "I:[SOURCEANDENDPOINTMANAGER] Encoder thread 1 starting",
                          "I:[SOURCEANDENDPOINTMANAGER] Broadcast thread 1 starting"})
        EXPECT_TRUE(logCapture::contains(lines, l)) << l;
}

// Each row adds a third endpoint that startup must refuse with an exact message, while the two
// valid ones before it stay up until shutdown.
TEST_F(Manager, RefusedEndpointsLeaveTheEarlierOnesRunning) {
    struct row {
        const char *third;
        const char *error;
    } rows[] = {
        {"outprotocol_2=1\nencoder_2=ogg\n", "[SOURCEANDENDPOINTMANAGER] Unknown encoder type ogg (mp3, mpeg, aacp)"},
        {"outprotocol_2=1\nencoder_2=mp3\nbitrate_2=4\n",
         "[SOURCEANDENDPOINTMANAGER] Invalid bit rate 4 for endpoint 2 (at least 8, or 0 for a VBR MP3 endpoint)"},
        {"outprotocol_2=1\nencoder_2=mp3\nbitrate_2=128000\nserverport_2=65535\n",
         "[SOURCEANDENDPOINTMANAGER] Server port 65535 leaves no source port for Beacon endpoint 2 (1 to 65534)"},
        {"outprotocol_2=1\nencoder_2=mp3\nsamplerate_2=44000\n",
         "[SOURCEANDENDPOINTMANAGER] MP3 sample rate 44000 is not an MPEG rate (8000, 11025, 12000, 16000, 22050, "
         "24000, 32000, 44100, 48000)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.third);
        gEvents.clear();
        // Empties the pointer lists and sets the numbering back to 0. The object keeps its
        // address, so the factory installed in SetUp() remains valid.
        factory = fakeFactory();
        try {
            start(r.third);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), std::string(r.error));
        }
        EXPECT_EQ(sourceAndEndpointManager::broadcasterCount(), 2);
        setStopFlag(true);
        sourceAndEndpointManager::shutdown();
        setStopFlag(false);
        int joins = 0, deletes = 0;
        for (const auto &e : gEvents) {
            // rfind() with position 0 can match only at the start, so this is a prefix test; its
            // result adds 1 or 0.
            joins += e.rfind("join ", 0) == 0;
            deletes += e.rfind("delete ", 0) == 0;
        }
        EXPECT_EQ(joins, 5); // two encoders, three output threads
        EXPECT_EQ(deletes, 5); // nothing of a refused endpoint is made
        // Removes the third endpoint's options, so the next row starts from the two base endpoints
        // plus its own text.
        gConfig.resetOptions();
    }
}

// Producers on four threads while the sinks' consumers pop: for the thread checkers.
TEST_F(Manager, ConcurrentProducersAndConsumers) {
    start();
    std::atomic<bool> done{false};
    std::vector<std::thread> consumers;
    std::atomic<int> popped{0};
    // One consumer per sink, each running until it pops the title "end". The sink pointer is
    // captured by value because the loop variable changes while the threads run.
    for (auto *s : factory.sinks)
        consumers.emplace_back([&, s] {
            for (;;) {
                metadataItem i = s->m_queue.waitAndPop();
                if (i.m_fileName == uniString::utf8("end")) return;
                ++popped;
            }
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int n = 0; n < 300; ++n) {
                // Adding the thread's number shifts the cycle, so the four threads tend to be in
                // different calls at the same time. Each call comes up 75 times per thread, which
                // makes 4 * 75 = 300 playlist titles.
                switch ((n + p) % 4) {
                case 0: sourceAndEndpointManager::setSourceMetadata(song("p"), sourceID::playlist(), n % 2); break;
                case 1: sourceAndEndpointManager::sourceStarted(sourceID::playlist(), true); break;
                case 2: sourceAndEndpointManager::forgetSource(sourceID::playlist()); break;
                default:
                    // No DJ is active in the fake inputs, so this title is stored and never handed
                    // out, and the playlist must stay on air throughout.
                    sourceAndEndpointManager::setSourceMetadata(song("d"), sourceID::dj("x"), false);
                    EXPECT_TRUE(sourceAndEndpointManager::currentSource() == sourceID::playlist());
                    break;
                }
            }
        });
    for (auto &t : producers) t.join();
    // Pushed only after the producers have ended, so no title can follow it; each sink needs its
    // own, since its consumer would otherwise wait forever in waitAndPop().
    for (auto *s : factory.sinks) s->m_queue.push(song("end"));
    for (auto &t : consumers) t.join();
    // A lower bound, not an exact count, because sourceStarted() may hand out a stored playlist
    // title again. 300 titles to two sinks make at least 600 pops.
    EXPECT_GE(popped.load(), 2 * 300); // every playlist title of case 0 reached both sinks
}
