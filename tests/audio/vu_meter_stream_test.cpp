/*
 * Drives the VU level stream over real HTTP connections: PCM given to a hub becomes levels, and
 * each stream sends them as short binary records at the period its client asked for. The streams
 * live only between vuEnable() and vuShutdown(), global calls that the fixture puts around each
 * test and that some tests repeat in the middle. The tests cover the record format, the limits on
 * period and number of streams, and how a stream ends, by shutdown or by its client leaving. The
 * last one runs everything at once for a race detector.
 */
#include "audio/vu_meter_stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "vu_test_support.h"

namespace {

using vuTest::client;

// 17 bytes of status line, 26 of content type and the 2 of the blank line. The tests wait for
// exactly this many, so whatever follows is records.
const std::string kHeader("HTTP/1.1 200 OK\r\nContent-Type: misc/bq-vu\r\n\r\n", 45);

// F_GETFD fails on a descriptor that is not open, so this counts the open ones below 4096, sockets
// included.
int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// Polls, as a stream is entered some time after its client connects. The count is read afresh at
// the end, so a change during the last sleep still counts.
bool waitForStreams(size_t n, int ms) {
    const int64_t end = vuTest::nowMs() + ms;
    while (vuMeterStream::periods().size() != n && vuTest::nowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return vuMeterStream::periods().size() == n;
}

class VuStream : public ::testing::Test {
protected:
    void SetUp() override { vuEnable(); }
    // Runs before the members are destroyed, so the streams have ended by the time the hub and the
    // server go.
    void TearDown() override { vuShutdown(); }
    void deliver(int channels, int16_t left, int16_t right) {
        std::vector<int16_t> block(4096);
        // Stereo samples are interleaved, left at even and right at odd places; for mono the right
        // value is ignored.
        for (size_t i = 0; i < block.size(); ++i) block[i] = (channels == 2 && i % 2) ? right : left;
        hub.setDecodedData(44100, channels, block.data(), 8192);
    }
    vuTest::server http;
    decodedDataHub hub;
};

// A record is the byte A5 and one level per channel: three bytes for stereo, two for mono. The
// record size thus follows the format of the latest PCM.
TEST_F(VuStream, HeaderThenRecordsOfTheLevels) {
    EXPECT_EQ(kHeader.size(), 45u);
    client c(http.port, "/vu.bin?period=20");
    ASSERT_TRUE(c.waitFor(45, 2000));
    EXPECT_EQ(c.got, kHeader);
    EXPECT_EQ(c.readFor(200), ""); // nothing before the first PCM
    deliver(2, 16384, 4096);
    std::string got = c.readFor(200);
    ASSERT_GE(got.size(), 3u);
    // 16384 gives level 85 (hex 55) and 4096 gives 50 (hex 32).
    EXPECT_EQ(got.substr(0, 3), std::string("\xA5\x55\x32", 3)); // 85 and 50
    EXPECT_EQ(got.size() % 3, 0u);
    deliver(1, 4096, 0);
    c.readFor(60); // a record of the old levels may still be on its way
    got = c.readFor(200);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(0, 2), std::string("\xA5\x32", 2));
    EXPECT_EQ(got.size() % 2, 0u);
}

// SetUp has already enabled the streams, so the first shutdown makes the "before" state. A stream
// cut off by the second one must see its connection closed, not just fall silent.
TEST_F(VuStream, ClosedWithoutAByteOutsideTheRun) {
    vuShutdown();
    client before(http.port, "/vu.bin");
    EXPECT_TRUE(before.waitForEof(2000));
    EXPECT_EQ(before.got, "");
    vuEnable();
    client during(http.port, "/vu.bin");
    ASSERT_TRUE(during.waitFor(45, 2000));
    vuShutdown();
    EXPECT_TRUE(during.waitForEof(2000));
    client after(http.port, "/vu.bin");
    EXPECT_TRUE(after.waitForEof(2000));
    EXPECT_EQ(after.got, "");
}

TEST_F(VuStream, PeriodIsClamped) {
    struct row {
        const char *query;
        int period;
    };
    // No period means 100; otherwise the number is held between 10 and 10000. Text without a
    // number ends at 10, the same as 0.
    for (const row &r : {row{"", 100}, row{"?period=1000", 1000}, row{"?period=0", 10}, row{"?period=-5", 10},
                         row{"?period=abc", 10}, row{"?period=99999999", 10000}}) {
        client c(http.port, std::string("/vu.bin") + r.query);
        ASSERT_TRUE(waitForStreams(1, 2000)) << r.query;
        EXPECT_EQ(vuMeterStream::periods(), std::vector<int>{r.period}) << r.query;
        // Ends this row's stream, so that periods() holds a single entry again for the next row.
        vuShutdown();
        vuEnable();
    }
    // A coarse count: period 50 gives at least ten records in two seconds.
    client c(http.port, "/vu.bin?period=50");
    ASSERT_TRUE(c.waitFor(45, 2000));
    std::atomic<bool> done{false};
    std::thread feed([&] {
        while (!done) {
            deliver(2, 1000, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const std::string got = c.readFor(2000);
    done = true;
    feed.join();
    // Counting A5 bytes counts records: a constant 1000 lies between the samples for levels 1 and
    // 15, so no level byte can look like the marker. Period 50 would ideally give 40 in two
    // seconds; ten leaves room for a slow machine.
    EXPECT_GE(std::count(got.begin(), got.end(), '\xA5'), 10);
}

TEST_F(VuStream, AtMostThirtyTwoStreams) {
    testSupport::logCapture log;
    std::vector<std::unique_ptr<client>> clients;
    // The long period keeps the streams asleep after their header, so none ends by itself while
    // the limit is tested.
    for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<client>(http.port, "/vu.bin?period=10000"));
    ASSERT_TRUE(waitForStreams(32, 5000));
    for (auto &c : clients) ASSERT_TRUE(c->waitFor(45, 2000));
    client extra(http.port, "/vu.bin"), another(http.port, "/vu.bin");
    EXPECT_TRUE(extra.waitForEof(2000));
    EXPECT_EQ(extra.got, "");
    EXPECT_TRUE(another.waitForEof(2000));
    // Shutting down 32 streams that sleep for 10 s each returns at once and closes all.
    const int64_t t0 = vuTest::nowMs();
    vuShutdown();
    EXPECT_LT(vuTest::nowMs() - t0, 1000);
    for (auto &c : clients) EXPECT_TRUE(c->waitForEof(2000));
    const auto &lines = log.lines();
    // Two clients were turned away, yet the warning may appear only once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "W:[VUMETERSTREAM] Too many VU level streams"), 1);
}

TEST_F(VuStream, AClientThatGoesIsLetGoAtOnce) {
    client c(http.port, "/vu.bin?period=10000");
    ASSERT_TRUE(c.waitFor(45, 2000));
    // Counted after the header has come, when both ends of the connection are surely open in this
    // process.
    const int open = openDescriptors();
    c.close();
    // Its own descriptor and the stream's end of the connection both go.
    const int64_t end = vuTest::nowMs() + 2000;
    // The stream sleeps for 10 s between records, so a two-second limit shows that it notices the
    // closed connection itself and not at its next send.
    while (openDescriptors() > open - 2 && vuTest::nowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(openDescriptors(), open - 2);
    // The finished stream is reaped by the next request.
    client next(http.port, "/vu.bin");
    ASSERT_TRUE(next.waitFor(45, 2000));
    EXPECT_TRUE(waitForStreams(1, 2000));
}

TEST(VuStreamThreads, LevelsWhileClientsComeAndGo) {
    // Run under ThreadSanitizer too: levels pushed while streams and image clients come
    // and go, a reload of the images, and the shutdown.
    vuTest::server http;
    decodedDataHub hub;
    testSupport::TempDir images;
    for (int n = 0; n < 3; ++n) testSupport::writeFile(images / ("vuimage_" + std::to_string(n) + ".png"), "image");
    gVU = new VUPush(images.path() + "/", "png", "image/png");
    vuEnable();
    std::atomic<bool> done{false};
    std::thread feed([&] {
        std::vector<int16_t> block(2048, 3000);
        while (!done) hub.setDecodedData(44100, 2, block.data(), 4096);
    });
    for (int i = 0; i < 20; ++i) {
        client a(http.port, "/vu.bin?period=10"), b(http.port, "/vumeterleft");
        a.waitFor(45, 1000);
        a.readFor(20);
        b.readFor(20);
        // Reloads halfway through, while the feeding thread is still pushing levels into the same
        // object.
        if (i == 10) gVU.load()->reloadImages(images.path() + "/", "png", "image/png");
    }
    vuShutdown();
    done = true;
    feed.join();
    // Only after the feeding thread has been joined: until then a delivery could still be using
    // the image front.
    delete gVU.exchange(nullptr);
}

} // namespace
