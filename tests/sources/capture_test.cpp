// Sound-card capture: the device set-up over the real system calls (no sound card here,
// so only the failures) and, through a pipe-backed seam device, the capture thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/input_rings.h"
#include "foundation/threading.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/source_questions.h"
#include "sources/capture.h"
#include "sources/source_answers.h"
#include "tests/sources/capture_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using testSupport::logCapture;

using captureTest::pipeDevice;

// The process's answers, with a DJ on air when asked.
class answersWithDj : public sourceAnswers {
public:
    // Fills in the login and leaves the other results as they came; returning true is what says
    // that a DJ is on air.
    bool getActiveDJ(DJInfo &dj, std::string &, std::string &, unsigned &) override {
        dj.m_login = "dj1";
        return true;
    }
};

// The i / 251 term shifts the sequence, which by itself would repeat after 256 bytes: byte 0 is 0
// but byte 256 is 1. Lost or moved data thus shows up in a comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// The condition is tested before the clock, so it runs at least once. It may have side effects:
// some callers drain the ring in it on each call.
bool waitUntil(const std::function<bool()> &done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Takes what is in the ring now and does not wait for more; callers repeat it until they have
// enough.
std::string drainRing() {
    std::string out;
    char buf[8192];
    uint32_t n;
    while ((n = gCaptureBuffer->read(buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
}

class Capture : public ::testing::Test {
protected:
    // Capture works through globals, so each test starts with the stop flag down, new rings and
    // the standard answers. The short poll time limits how long stop() has to wait for the capture
    // thread.
    void SetUp() override {
        setStopFlag(false);
        gCaptureActive = false;
        createInputRings();
        installSourceAnswers();
        gCapturePollMs = 20;
    }
    // Runs after the locals of the test body are gone, also when an ASSERT left the body early.
    // The device and answer pointers may then refer to destroyed objects and are replaced first;
    // the rings go after the capture object that filled them.
    void TearDown() override {
        setCaptureDeviceForTesting(nullptr);
        installSourceAnswers();
        deleteInputRings();
        gCapturePollMs = 100;
        gCaptureActive = false;
    }
};

TEST_F(Capture, RealDeviceFailuresAreLoggedAndLeaveCaptureOff) {
    testSupport::TempDir dir;
    const std::string regular = dir / "plain.raw";
    // A plain file can be opened but fails at the format ioctl, so the set-up error is reached
    // without a sound card.
    testSupport::writeFile(regular, "not a sound card");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dir / "missing";
    const std::string notTty = "E:[captureUnix] Error setting format to 16 bit little endian Inappropriate ioctl for device";
    struct row {
        std::string path, line;
    } rows[] = {
        {missing, "E:[captureUnix] Error opening audio device " + missing + " No such file or directory"},
        {regular, notTty},
        {fifo, notTty},  // no writer: the open must not wait for one
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        logCapture log;
        capture c;
        EXPECT_FALSE(c.start(r.path, "", 44100, 2));
        EXPECT_FALSE(gCaptureActive);
        EXPECT_FALSE(c.running());
        EXPECT_TRUE(log.has("I:[captureUnix] Opening audio device " + r.path));
        EXPECT_TRUE(log.has(r.line)) << "missing " << r.line;
    }
}

TEST_F(Capture, RefusedFormatsFailTheStartAndCloseTheDevice) {
    // An answer of -1 lets the device agree to what is asked. The opens column parts the refusals:
    // values the device turns down need an open, while 3 channels or 4000 Hz are refused before
    // the device is touched.
    struct row {
        const char *name;
        int formatAnswer, channelsAnswer, rateAnswer;
        int channels, rate;
        std::string line;
        bool opens;
    } rows[] = {
        {"other format", AFMT_U8, -1, -1, 2, 44100, "Audio card does not support 16 bit little endian data", true},
        {"other channels", -1, 1, -1, 2, 44100, "Audio device does not support 2 channels ", true},
        {"other rate", -1, -1, 48000, 2, 44100, "Audio device does not support sample rate 44100", true},
        {"three channels", -1, -1, -1, 3, 44100, "Audio device does not support 3 channels ", false},
        {"no channels", -1, -1, -1, 0, 44100, "Audio device does not support 0 channels ", false},
        {"rate too high", -1, -1, -1, 2, 192000, "Audio device does not support sample rate 192000", false},
        {"rate too low", -1, -1, -1, 1, 4000, "Audio device does not support sample rate 4000", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        pipeDevice dev;
        dev.formatAnswer = r.formatAnswer;
        dev.channelsAnswer = r.channelsAnswer;
        dev.rateAnswer = r.rateAnswer;
        setCaptureDeviceForTesting(&dev);
        logCapture log;
        capture c;
        EXPECT_FALSE(c.start("/dev/dsp", "", r.rate, r.channels));
        EXPECT_FALSE(gCaptureActive);
        EXPECT_TRUE(log.has("E:[captureUnix] " + r.line)) << "missing " << r.line;
        EXPECT_EQ(dev.opens(), r.opens ? 1 : 0);
        // A refused start must give back the descriptor it opened; with no open there is no close
        // either.
        EXPECT_EQ(dev.closes(), dev.opens());
        // dev ends with this round, so the global pointer to it has to be cleared first.
        setCaptureDeviceForTesting(nullptr);
    }
}

TEST_F(Capture, DeviceBytesReachTheRingInWholeFramesAndCaptureIsOnAir) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        pipeDevice dev;
        dev.maxRead = 3;  // odd short reads: a frame must never be split
        setCaptureDeviceForTesting(&dev);
        capture c;
        ASSERT_TRUE(c.start("/dev/dsp", "line", 22050, channels));
        EXPECT_TRUE(gCaptureActive);
        EXPECT_TRUE(c.running());
        EXPECT_EQ(sourceAndEndpointManager::currentSource(), sourceID::capture());
        EXPECT_EQ(dev.flags() & (O_NONBLOCK | O_CLOEXEC | O_ACCMODE), O_NONBLOCK | O_CLOEXEC | O_RDONLY);

        const std::string bytes = pattern(10001);  // not a whole number of frames
        dev.feed(bytes);
        // A frame is 2 bytes for each channel. For stereo 10001 / 4 * 4 = 10000, and mono gives
        // 10000 too, so the last byte has to stay out of the ring.
        const size_t whole = bytes.size() / (2 * channels) * (2 * channels);
        std::string got;
        // Each call drains the ring and checks the running total, so a frame split between two
        // writes to the ring can be caught in passing.
        EXPECT_TRUE(waitUntil([&] {
            got += drainRing();
            EXPECT_EQ(got.size() % (2 * channels), 0u);
            return got.size() >= whole;
        }));
        EXPECT_EQ(got, bytes.substr(0, whole));
        c.stop();
        EXPECT_FALSE(gCaptureActive);
        EXPECT_EQ(sourceAndEndpointManager::currentSource(), sourceID::playlist());
        EXPECT_EQ(dev.closes(), 1);
        setCaptureDeviceForTesting(nullptr);
    }
}

TEST_F(Capture, StartReopensOnlyForChangedValues) {
    pipeDevice dev;
    setCaptureDeviceForTesting(&dev);
    capture c;
    ASSERT_TRUE(c.start("/dev/dsp", "line", 44100, 2));
    // Equal values: start() succeeds and leaves the running device alone.
    EXPECT_TRUE(c.start("/dev/dsp", "line", 44100, 2));
    EXPECT_EQ(dev.opens(), 1);
    EXPECT_EQ(dev.closes(), 0);
    // Only the input name changes: reopened although the name is applied to nothing.
    EXPECT_TRUE(c.start("/dev/dsp", "mic", 44100, 2));
    EXPECT_EQ(dev.opens(), 2);
    EXPECT_EQ(dev.closes(), 1);
    EXPECT_TRUE(c.start("/dev/dsp", "mic", 48000, 2));
    EXPECT_EQ(dev.opens(), 3);
    EXPECT_TRUE(gCaptureActive);
    c.stop();
    c.stop();  // stopped: nothing happens
    EXPECT_EQ(dev.closes(), 3);
    EXPECT_FALSE(gCaptureActive);
}

TEST_F(Capture, ReadErrorHandsTheAirBackAndStartReopens) {
    pipeDevice dev;
    setCaptureDeviceForTesting(&dev);
    logCapture log;
    capture c;
    ASSERT_TRUE(c.start("/dev/dsp", "", 44100, 2));
    // The test device's poll now reports ready at once, so the thread meets the failing read
    // without any data being fed.
    dev.failReads = true;
    EXPECT_TRUE(waitUntil([&] { return !gCaptureActive; }));
    // The two states are awaited one by one, since the flag may fall before the thread counts as
    // ended.
    EXPECT_TRUE(waitUntil([&] { return !c.running(); }));
    EXPECT_EQ(sourceAndEndpointManager::currentSource(), sourceID::playlist());
    EXPECT_TRUE(log.waitFor("E:[captureUnix] Input/output error", 5000));

    // The same values again: the ended thread counts as stopped, so the device is reopened.
    dev.failReads = false;
    ASSERT_TRUE(c.start("/dev/dsp", "", 44100, 2));
    EXPECT_EQ(dev.opens(), 2);
    EXPECT_EQ(dev.closes(), 1);
    EXPECT_TRUE(gCaptureActive);
    dev.feed(pattern(400));
    std::string got;
    EXPECT_TRUE(waitUntil([&] {
        got += drainRing();
        return got.size() >= 400;
    }));
    EXPECT_EQ(got, pattern(400));
}

TEST_F(Capture, EndOfDataEndsCaptureToo) {
    pipeDevice dev;
    setCaptureDeviceForTesting(&dev);
    capture c;
    ASSERT_TRUE(c.start("/dev/dsp", "", 44100, 2));
    // With the write end closed a read returns 0 bytes, which is no error but must end the capture
    // as one does.
    dev.hangUp();  // the device reads end of data
    EXPECT_TRUE(waitUntil([&] { return !gCaptureActive && !c.running(); }));
}

TEST_F(Capture, StopReturnsFromASilentDevice) {
    pipeDevice dev;
    setCaptureDeviceForTesting(&dev);
    gCapturePollMs = 100;
    capture c;
    ASSERT_TRUE(c.start("/dev/dsp", "", 44100, 2));
    // Gives the thread time to enter its poll, so that stop() is called during a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.stop();  // the thread waits in poll with a time-out, so this returns
    EXPECT_FALSE(c.running());
    EXPECT_EQ(dev.closes(), 1);
}

TEST_F(Capture, LostAudioIsReportedUnlessADjIsOnAir) {
    for (bool dj : {false, true}) {
        SCOPED_TRACE(dj);
        // Declared before the capture object, so it outlives the thread that asks it.
        answersWithDj withDj;
        if (dj) installSourceQuestions(&withDj);
        pipeDevice dev;
        setCaptureDeviceForTesting(&dev);
        logCapture log;
        capture c;
        ASSERT_TRUE(c.start("/dev/dsp", "", 44100, 2));
        // Leaves 8 bytes free, so of the 4096 fed below 4096 - 8 = 4088 are lost, the number in
        // the warning.
        const std::string fill = pattern(kInputRingBytes - 8);
        gCaptureBuffer->write(fill.data(), static_cast<uint32_t>(fill.size()));
        dev.feed(pattern(4096));
        // 8 bytes fit (two frames); the rest is lost.
        EXPECT_TRUE(waitUntil([&] { return gCaptureBuffer->lockedSpace() == 0; }));
        if (!dj) {
            EXPECT_TRUE(log.waitFor("W:[captureUnix] Processing delay. Audio lost 4088 bytes", 5000));
        }
        // Stopped first, so the thread adds no more lines while they are searched.
        c.stop();
        bool lossLogged = false;
        for (const auto &l : log.lines())
            if (l.find("Processing delay") != std::string::npos) lossLogged = true;
        EXPECT_EQ(lossLogged, !dj);
        installSourceAnswers();
        // The rings last for the whole test, so the filling must go before the second round.
        gCaptureBuffer->clear();
    }
}

}  // namespace
