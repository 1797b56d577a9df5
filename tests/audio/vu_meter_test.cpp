/*
 * Tests the VU meter from the level calculation up to the image stream. PCM given to a hub is
 * turned into a level per channel, the level picks one of the loaded images, and the left and
 * right clients get it as parts of an endless multipart response. The front is reached through the
 * global gVU, which the hub and the HTTP handler both use, so the tests install it there and take
 * it out before deleting it. Others load images into a local object to check which files and
 * settings are refused.
 */
#include "audio/vu_meter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "vu_test_support.h"

namespace {

using testSupport::TempDir;
using vuTest::client;

// Has no blank line at its end: the line break that begins the first part completes the header
// block.
const std::string kHeader = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frameseam\r\n";

// A readable label in front and a filler letter of its own behind it make the images differ while
// their size stays the same, which lastPart() depends on.
std::string image(int n, size_t size = 300) {
    std::string s(size, static_cast<char>('A' + n));
    const std::string label = "image" + std::to_string(n);
    s.replace(0, label.size(), label);
    return s;
}

std::string part(const std::string &img, const std::string &mime = "image/png") {
    return "\r\n--frameseam\r\nContent-Type: " + mime + "\r\n\r\n" + img;
}

// The last whole part of a stream of parts of one size.
std::string lastPart(const std::string &stream, size_t partSize) {
    // Wraps round when the stream is shorter than the header; the next line tests for that first,
    // so the value is then not used.
    const size_t body = stream.size() - kHeader.size();
    if (stream.size() < kHeader.size() || body < partSize) return "";
    // Counts whole parts and ignores a started one. With a 300-byte PNG image a part has 342
    // bytes, so a body of 800 holds two and the result starts 342 bytes after the header.
    return stream.substr(kHeader.size() + (body / partSize - 1) * partSize, partSize);
}

// Levels run from 0 to 102 and ignore the sign of the samples. In the table a quarter of the
// amplitude costs 35: 16384, 4096 and 1024 give 85, 50 and 15. The count is in samples over both
// channels, so 4 means two stereo frames, and mono reports 0 for the right side.
TEST(VuLevel, Table) {
    struct row {
        int channels;
        std::vector<int16_t> samples;
        uint32_t count;
        int left, right;
    };
    auto same = [](int16_t v, size_t n) { return std::vector<int16_t>(n, v); };
    const row rows[] = {
        {1, same(32767, 64), 64, 102, 0},
        {1, same(-32768, 64), 64, 102, 0},
        {1, same(16384, 64), 64, 85, 0},
        {1, same(8192, 64), 64, 67, 0},
        {1, same(4096, 64), 64, 50, 0},
        {1, same(1024, 64), 64, 15, 0},
        {1, same(563, 64), 64, 1, 0},
        {1, same(562, 64), 64, 0, 0},
        {1, same(0, 64), 64, 0, 0},
        {2, same(0, 64), 64, 0, 0},
        {2, {16384, 4096, -16384, -4096}, 4, 85, 50},
        {2, {32767, -32767, -32767, 32767}, 4, 102, 102},
        {2, {1000, 1000}, 0, 0, 0},
        {2, {1000}, 1, 0, 0},        // less than one frame
        {2, {4096, 4096, 4096}, 3, 50, 50}, // the trailing half frame is not counted
    };
    for (const auto &r : rows) {
        // No level can be -5, so a result left unwritten, for instance with a count of 0, shows
        // up.
        int l = -5, rt = -5;
        vuLevel(r.channels, r.samples.data(), r.count, l, rt);
        EXPECT_EQ(l, r.left) << r.channels << " ch, first " << (r.samples.empty() ? 0 : r.samples[0]);
        EXPECT_EQ(rt, r.right) << r.channels << " ch, first " << (r.samples.empty() ? 0 : r.samples[0]);
    }
}

class VuPush : public ::testing::Test {
protected:
    void SetUp() override {
        gVuPushStallMs = 10000;
        for (int n = 0; n <= 5; ++n)
            if (n != 2) testSupport::writeFile(dir / ("vuimage_" + std::to_string(n) + ".png"), image(n));
        // A directory under the name of image 2 exists but cannot be loaded as a file, so five of
        // the six numbers give an image.
        std::filesystem::create_directory(dir / "vuimage_2.png");
    }
    void TearDown() override {
        // Taken out of the global first, so that nobody can pick up the pointer while it is being
        // deleted. A test without a front gets null here, and deleting that does nothing.
        VUPush *v = gVU.exchange(nullptr);
        delete v;
        gVuPushStallMs = 10000;
    }
    void deliver(int channels, int16_t value) {
        std::vector<int16_t> block(4096, value);
        hub.setDecodedData(44100, channels, block.data(), 8192);
    }
    TempDir dir;
    vuTest::server http;
    decodedDataHub hub;
};

TEST_F(VuPush, LoadsImagesSkipsADirectoryAndServesLevels) {
    testSupport::logCapture log;
    gVU = new VUPush(dir.path() + "/", "png", "image/png");
    EXPECT_EQ(gVU.load()->imageCount(), 5u);
    client left(http.port, "/vumeterleft"), right(http.port, "/vumeterright");
    // The header comes at once, not after the idle second.
    const int64_t t0 = vuTest::nowMs();
    ASSERT_TRUE(left.waitFor(kHeader.size(), 2000));
    EXPECT_LT(vuTest::nowMs() - t0, 700);
    EXPECT_EQ(left.got.substr(0, kHeader.size()), kHeader);

    // One size fits every image of this test, which is what makes lastPart() usable.
    const size_t partSize = part(image(0)).size();
    deliver(2, 32767); // full scale on both channels: level 102, the last image
    left.readFor(400);
    right.readFor(400);
    // The level is an index into the loaded images and stops at the last one: 102 with five images
    // gives the last, which is number 5 because number 2 is missing.
    EXPECT_EQ(lastPart(left.got, partSize), part(image(5)));
    EXPECT_EQ(lastPart(right.got, partSize), part(image(5)));
    deliver(1, 32767); // mono: the right channel shows image 0
    left.readFor(400);
    right.readFor(400);
    EXPECT_EQ(lastPart(left.got, partSize), part(image(5)));
    EXPECT_EQ(lastPart(right.got, partSize), part(image(0)));
    deliver(2, 1024); // level 15 of 5 images: the last
    deliver(1, 1024);
    left.readFor(300);
    EXPECT_EQ(lastPart(left.got, partSize), part(image(5)));
    // Deleting the front has to end both streams; nothing else here closes them.
    delete gVU.exchange(nullptr);
    EXPECT_TRUE(left.waitForEof(2000));
    EXPECT_TRUE(right.waitForEof(2000));
    EXPECT_TRUE(log.has("E:[VUPUSH] Bad file " + dir.path() + "/vuimage_2.png"));
    EXPECT_TRUE(log.has("I:[VUPUSH] 5 VU images loaded"));
}

TEST_F(VuPush, LevelPicksTheImageItsNumberShows) {
    TempDir many;
    for (int n = 0; n < 30; ++n) testSupport::writeFile(many / ("vuimage_" + std::to_string(n) + ".gif"), image(n, 50));
    gVU = new VUPush(many.path() + "/", "gif", "image/gif");
    client left(http.port, "/vumeterleft");
    const size_t partSize = part(image(0, 50), "image/gif").size();
    struct row {
        int16_t value;
        int image;
    };
    // With 30 images the index is the level itself, up to 29: 32767 has level 102 and shows image
    // 29, 563 has level 1, 0 has level 0 and 1024 has level 15.
    for (const row &r : {row{32767, 29}, row{563, 1}, row{0, 0}, row{1024, 15}}) {
        deliver(1, r.value);
        left.readFor(300);
        EXPECT_EQ(lastPart(left.got, partSize), part(image(r.image, 50), "image/gif")) << r.value;
    }
}

TEST_F(VuPush, FolderNamesAndFifos) {
    // Without a final slash the name is glued to the folder.
    TempDir d;
    testSupport::writeFile(d / "vuvuimage_0.png", image(0));
    testSupport::writeFile(d / "vuvuimage_1.png", image(1));
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. Image 3
    // behind it shows that loading goes on after a refused file.
    ASSERT_EQ(mkfifo((d / "vuvuimage_2.png").c_str(), 0600), 0);
    testSupport::writeFile(d / "vuvuimage_3.png", image(3));
    testSupport::logCapture log;
    VUPush v(d / "vu", "png", "image/png");
    EXPECT_EQ(v.imageCount(), 3u); // the FIFO is refused without hanging
    EXPECT_TRUE(log.has("E:[VUPUSH] Bad file " + d.path() + "/vuvuimage_2.png"));
    // A file over 256 KiB is refused too.
    testSupport::writeFile(d / "vuvuimage_4.png", std::string(256 * 1024 + 1, 'x'));
    v.reloadImages(d / "vu", "png", "image/png");
    // Still three: the reload replaces the list instead of adding to it, and the new file is one
    // byte over the limit.
    EXPECT_EQ(v.imageCount(), 3u);
}

TEST_F(VuPush, SettingsThatAreRefused) {
    testSupport::logCapture log;
    {
        VUPush v(dir.path() + "/", "../x", "image/png");
        EXPECT_EQ(v.imageCount(), 0u);
        // The type is written into the Content-Type line of each part, so a line break in it would
        // begin another header line.
        v.reloadImages(dir.path() + "/", "png", std::string("image/png\r\nX-Evil: 1"));
        EXPECT_EQ(v.imageCount(), 0u);
        v.reloadImages(dir.path() + "/", "png", std::string(101, 'a'));
        EXPECT_EQ(v.imageCount(), 0u);
        // The same object loads normally once the settings are good, so a refusal leaves no
        // lasting mark.
        v.reloadImages(dir.path() + "/", "png", "image/png");
        EXPECT_EQ(v.imageCount(), 5u);
    }
    EXPECT_TRUE(log.has("E:[VUPUSH] Bad image suffix ../x"));
    // The line break appears as \x0d\x0a, so the message stays on one log line.
    EXPECT_TRUE(log.has("E:[VUPUSH] Bad image MIME type image/png\\x0d\\x0aX-Evil: 1"));
}

TEST_F(VuPush, ClientsComeAndGo) {
    gVU = new VUPush(dir.path() + "/", "png", "image/png");
    client first(http.port, "/vumeterleft"), right(http.port, "/vumeterright");
    ASSERT_TRUE(first.waitFor(kHeader.size(), 2000));
    ASSERT_TRUE(right.waitFor(kHeader.size(), 2000));
    // Each side has one client at a time, and the newer one wins. The right client, checked below,
    // must not be touched by a change on the left.
    client second(http.port, "/vumeterleft");
    EXPECT_TRUE(first.waitForEof(2000)); // the second left client ends the first
    ASSERT_TRUE(second.waitFor(kHeader.size(), 2000));
    right.readFor(300);
    EXPECT_FALSE(right.eof);
    // Ends the running streams but leaves the front in place, so the two clients after it are
    // served as usual.
    gVU.load()->notifyPushers();
    EXPECT_TRUE(second.waitForEof(2000));
    EXPECT_TRUE(right.waitForEof(2000));

    client a(http.port, "/vumeterleft"), b(http.port, "/vumeterright");
    ASSERT_TRUE(a.waitFor(kHeader.size(), 2000));
    ASSERT_TRUE(b.waitFor(kHeader.size(), 2000));
    // A reload ends the streams too; clients have to connect again to see the new images.
    gVU.load()->reloadImages(dir.path() + "/", "png", "image/png");
    EXPECT_TRUE(a.waitForEof(2000));
    EXPECT_TRUE(b.waitForEof(2000));

    // Without the front the handler closes the connection.
    delete gVU.exchange(nullptr);
    client none(http.port, "/vumeterleft");
    EXPECT_TRUE(none.waitForEof(2000));
    EXPECT_EQ(none.got, "");
}

TEST_F(VuPush, NoImagesNoByte) {
    TempDir empty;
    gVU = new VUPush(empty.path() + "/", "png", "image/png");
    client left(http.port, "/vumeterleft");
    // 1.3 s is longer than the idle second, so that repeat does not send the header either. The
    // connection is left open and silent.
    EXPECT_EQ(left.readFor(1300), "");
    EXPECT_FALSE(left.eof);
}

TEST_F(VuPush, LargeImageReachesASlowReaderWhole) {
    TempDir big;
    std::string img(200 * 1024, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256
    // is 1. A lost, doubled or shifted piece therefore shows in the comparison.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>(i * 7 + i / 251);
    testSupport::writeFile(big / "vuimage_0.png", img);
    gVU = new VUPush(big.path() + "/", "png", "image/png");
    const std::string out = big / "curl.out";
    const std::string cmd = "curl -s --http1.1 --limit-rate 100k --max-time 3 -o '" + out + "' http://127.0.0.1:" +
                            std::to_string(http.port) + "/vumeterleft";
    // curl reports the time limit as an error, so its status says nothing here. In 3 s at 100k it
    // gets about 300,000 bytes, enough for one part of roughly 205,000 and the start of the next.
    std::system(cmd.c_str()); // ends at --max-time: the stream never ends
    const std::string got = testSupport::readFile(out);
    const std::string p = part(img);
    ASSERT_GE(got.size(), p.size() + 1000) << "got " << got.size();
    // The body is parts after parts, each whole (the boundary line's first line break
    // ends the header block).
    EXPECT_TRUE(got.substr(0, p.size() - 2) == p.substr(2));
    // The saved body lacks the first two bytes of the first part, so the second part begins two
    // bytes before p.size().
    EXPECT_TRUE(got.substr(p.size() - 2, 1000) == p.substr(0, 1000));
}

TEST_F(VuPush, ClientThatNeverReadsIsDroppedAndHoldsNothingBack) {
    TempDir big;
    testSupport::writeFile(big / "vuimage_0.png", std::string(200 * 1024, 'z'));
    // Shortens the global limit so that the drop comes after half a second of a full socket, not
    // after ten; TearDown puts it back.
    gVuPushStallMs = 500;
    testSupport::logCapture log;
    gVU = new VUPush(big.path() + "/", "png", "image/png");
    client stuck(http.port, "/vumeterleft", 4096);
    std::vector<int16_t> block(2304, 1000);
    const int64_t t0 = vuTest::nowMs();
    // About 26 ms of sound per call, some 260 s in total. If only a few of these calls waited for
    // the stuck client, the five seconds below would be exceeded.
    for (int i = 0; i < 10000; ++i) hub.setDecodedData(44100, 2, block.data(), 4608);
    EXPECT_LT(vuTest::nowMs() - t0, 5000); // deliveries never wait for the pusher's sends
    // Dropped once its socket has stayed full for the (shortened) limit.
    EXPECT_TRUE(log.waitFor("I:[VUPUSH] Socket error", 20000));
    // Comes after the wait for the log line, because looking for the end of the stream reads from
    // the socket and would let the pusher go on sending.
    EXPECT_TRUE(stuck.waitForEof(20000));
}

} // namespace
