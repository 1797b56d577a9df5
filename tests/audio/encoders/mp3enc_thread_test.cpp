// The MP3 encoder as an endpoint encoder: registered at a real PCM hub, on its own
// thread, its ring drained by a reader; checked with lame, ffprobe, mpg123, ffmpeg, sox.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "audio/encoders/mp3enc.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "encoder_test_support.h"
#include "foundation/net/log_capture.h"

using namespace encoderTest;
using namespace std::chrono_literals;

namespace {

// The bit rate is in bit/s (128000, not 128). Quality and mode default to 0, which the tests below
// use for every run that has to encode; the only other values, 3 and 9, are there to be refused.
endpointRecord mp3Endpoint(int rate, int channels, int bitrate, int quality = 0, int mode = 0) {
    endpointRecord ep;
    ep.m_encoder = "mp3";
    ep.m_samplerate = rate;
    ep.m_channels = channels;
    ep.m_bitrate = bitrate;
    ep.m_quality = quality;
    ep.m_mode = mode;
    return ep;
}

// A hub of its own per test, installed as the global one.
class Mp3Thread : public hubTest {
protected:
    // The failing-encode switch is not part of the fixture or of an encoder, so it outlasts both.
    // The last row of the error test leaves it on, and it would fail the encodes of the next test
    // if it were not cleared here.
    void TearDown() override {
        hubTest::TearDown();
        mp3sEncSetFailEncodeForTesting(false);
    }

    // Delivers pcm in blocks as the decode thread does (each consumed before the next).
    void deliver(const std::string &pcm, int rate, int channels, size_t block) {
        for (size_t pos = 0; pos < pcm.size() && !getStopFlag(); pos += block) {
            size_t n = std::min(block, pcm.size() - pos);
            m_hub->setDecodedData(rate, channels, reinterpret_cast<const int16_t *>(pcm.data() + pos),
                                  static_cast<uint32_t>(n));
            m_hub->waitUntilConsumed();
        }
        // As at the end of a song.
        m_hub->handOverGathered();
        m_hub->waitUntilConsumed();
    }

    // Cuts the encoder's tag out of its banner line: what stands between the two-character level
    // prefix ("I:") and " MP3s Encoder V". Without a banner the result is empty, so the capture
    // has to begin before the encoder is made.
    static std::string tagOf(const std::vector<std::string> &lines) {
        for (const auto &l : lines) {
            auto p = l.find(" MP3s Encoder V");
            if (p != std::string::npos) return l.substr(2, p - 2);
        }
        return "";
    }
};

// Drains an encoder's ring on a thread of its own until stopped.
class ringReader {
public:
    explicit ringReader(encoderOutputBuffer *ring) : m_ring(ring), m_thread([this] { loop(); }) {}
    ~ringReader() { stop(); }
    // Flag, join, then one more drain: m_bytes has no lock and belongs to the reader thread until
    // the join. Join the encoder first, or bytes it writes later are lost, and call this before
    // the encoder is deleted, as the ring comes from it. A second call, such as the destructor's,
    // just returns the same bytes.
    std::string stop() {
        if (m_thread.joinable()) {
            m_done = true;
            m_thread.join();
            // Picks up what was written between the loop's last drain and the end of the thread.
            drain();
        }
        return m_bytes;
    }

private:
    void drain() {
        char buf[8192];
        while (uint32_t n = m_ring->read(buf, sizeof buf)) m_bytes.append(buf, n);
    }
    void loop() {
        while (!m_done) {
            drain();
            std::this_thread::sleep_for(5ms);
        }
    }
    encoderOutputBuffer *m_ring;
    std::string m_bytes;
    std::atomic<bool> m_done{false};
    // Declared last because members are initialised in order of declaration: loop() uses the other
    // three from its first moment.
    std::thread m_thread;
};

// Returns ffprobe's key=value lines for the first audio stream. -count_frames makes it decode the
// stream, which nb_read_frames needs. Its error output goes into the same file, so a complaint
// also breaks a comparison with the expected text.
std::string probe(const std::string &path, const std::string &entries) {
    std::string out = path + ".probe";
    sh("ffprobe -v error -count_frames -select_streams a:0 -show_entries " + entries +
       " -of default=noprint_wrappers=1 " + path + " > " + out + " 2>&1");
    return testSupport::readFile(out);
}

} // namespace

TEST_F(Mp3Thread, EncodesThirtySecondsAsLameDoes) {
    testSupport::TempDir dir;
    const std::string pcmPath = makeSine(dir, 44100, 2, 30.0, 1000);
    const std::string pcm = testSupport::readFile(pcmPath);
    const std::string ref = dir / "ref.mp3";
    // -t leaves out the info frame lame otherwise puts first. With it the reference would start
    // with a frame that a live stream does not have, and the prefix comparison below would fail at
    // once.
    ASSERT_EQ(sh("lame --quiet -r --signed --little-endian --bitwidth 16 -s 44.1 --resample 44.1 -b 128 -t "
                 "--noreplaygain " + pcmPath + " " + ref + " 2>/dev/null"),
              0);
    const std::string expected = testSupport::readFile(ref);

    logCapture log;
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(mp3Endpoint(44100, 2, 128000)));
    ASSERT_TRUE(enc);
    encoderOutputBuffer *ring = enc->outputBuffer();
    // The reader runs before the encoder starts, so the ring is emptied all along and the encoder
    // does not get stuck waiting for room.
    ringReader reader(ring);
    enc->start();

    // The measured rate stays unset until more than 1,000,000 PCM bytes went in.
    std::vector<double> early;
    // 4608 bytes are 1152 stereo frames of 16 bits, the PCM of one MPEG-1 Layer III frame.
    const size_t block = 4608;
    for (size_t pos = 0; pos < pcm.size(); pos += block) {
        size_t n = std::min(block, pcm.size() - pos);
        // Sampled before the block is delivered, so the ring has seen only the earlier blocks.
        // With a threshold of 1,000,000 the last sample is taken at block 217 (999,936 bytes);
        // block 218 would reach 1,004,544.
        if (pos + n <= kMeasuredBitrateThreshold) early.push_back(ring->bitrate());
        m_hub->setDecodedData(44100, 2, reinterpret_cast<const int16_t *>(pcm.data() + pos), static_cast<uint32_t>(n));
        m_hub->waitUntilConsumed();
    }
    // Passes on what the hub is still gathering, so that the wait after it covers the tail of the
    // tone too.
    m_hub->handOverGathered();
    m_hub->waitUntilConsumed();
    std::this_thread::sleep_for(200ms); // the last pass finishes its encode
    const double measured = ring->bitrate();
    // The order matters: the flag lets the encoder thread end, the join makes its last ring write
    // final, the reader then takes the rest, and only after that may the encoder go. The log is
    // closed last so that it holds the exit lines.
    setStopFlag(true);
    enc->join();
    std::string got = reader.stop();
    enc.reset();
    const auto lines = log.finish();

    for (double r : early) ASSERT_EQ(r, -1.0);
    EXPECT_NEAR(measured, 128000.0, 128000.0 * 0.02);
    EXPECT_EQ(enc.get(), nullptr);
    // 30 s at 128 kbit/s are about 480,000 bytes, so some 432,000 must have arrived. The tail may
    // be missing because the run is stopped, not played out to an end.
    ASSERT_GT(got.size(), expected.size() * 9 / 10) << "nearly all 30 s are in the ring";
    // compare() clips its length to the reference, so output longer than lame's counts as a
    // difference as well.
    EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << "the ring's bytes are a prefix of lame's";

    const std::string ours = dir / "ours.mp3";
    testSupport::writeFile(ours, got);
    EXPECT_EQ(probe(ours, "stream=codec_name,sample_rate,channels,bit_rate"),
              "codec_name=mp3\nsample_rate=44100\nchannels=2\nbit_rate=128000\n");
    // Whole frames only: lame's own file truncated to our length has as many.
    testSupport::writeFile(dir / "refcut.mp3", expected.substr(0, got.size()));
    EXPECT_EQ(probe(ours, "stream=nb_read_frames"), probe(dir / "refcut.mp3", "stream=nb_read_frames"));
    // -t decodes without playing. The exit status alone is not enough: with -q an intact file
    // prints nothing, so the output has to be empty too.
    EXPECT_EQ(sh("mpg123 -q -t " + ours + " > " + dir / "mpg123.txt" + " 2>&1"), 0);
    EXPECT_EQ(testSupport::readFile(dir / "mpg123.txt"), "");
    sh("ffmpeg -v error -i " + ours + " -f null - > " + dir / "ffmpeg.txt" + " 2>&1");
    EXPECT_EQ(testSupport::readFile(dir / "ffmpeg.txt"), "");
    ASSERT_EQ(sh("ffmpeg -v error -i " + ours + " -f s16le -ac 1 " + dir / "dec.raw"), 0);
    // sox writes its stat report to the error stream, hence 2>. ffmpeg has mixed the decoded sound
    // down to one channel, which -c 1 has to match.
    sh("sox -r 44100 -c 1 -b 16 -e signed -t raw " + dir / "dec.raw" + " -n stat 2> " + dir / "stat.txt");
    std::string stat = testSupport::readFile(dir / "stat.txt");
    auto p = stat.find("Rough   frequency:");
    ASSERT_NE(p, std::string::npos) << stat;
    // 18 is the length of the label searched for; stod skips the blanks after it.
    EXPECT_NEAR(std::stod(stat.substr(p + 18)), 1000.0, 10.0);

    const std::string tag = tagOf(lines);
    // From its first slash on, the tag is made of the endpoint's sample rate, channels and bit
    // rate.
    ASSERT_EQ(tag.substr(tag.find('/')), "/44100/2/128000");
    EXPECT_TRUE(logCapture::contains(lines, "I:" + tag + " MP3s Encoder V3.100 (build 64bits)"));
    EXPECT_TRUE(logCapture::contains(lines, "I:" + tag + " mp3 setup complete"));
    EXPECT_TRUE(logCapture::contains(lines, "I:" + tag + " Exiting encoder thread"));
    // The loop checks only lines it finds, so without this flag a run that logged no totals would
    // pass.
    bool totals = false;
    for (const auto &l : lines) {
        auto q = l.find(" bps=");
        if (l.rfind("I:" + tag + " bIn=", 0) != 0 || q == std::string::npos) continue;
        totals = true;
        EXPECT_NEAR(std::stod(l.substr(q + 5)), 128000.0, 1280.0) << l;
        EXPECT_NE(l.find(" Bps="), std::string::npos);
    }
    EXPECT_TRUE(totals);
}

TEST_F(Mp3Thread, RegistrationStartAndConfiguredBitrate) {
    // Registered from construction on: an unstarted encoder holds a delivery back.
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(mp3Endpoint(44100, 2, 96000)));
    ASSERT_TRUE(enc);
    // 4608 samples, but the hub counts bytes, hence 9216 in the calls below.
    std::vector<int16_t> block(4608, 100);
    m_hub->setDecodedData(44100, 2, block.data(), 9216);
    m_hub->handOverGathered();
    EXPECT_FALSE(m_hub->allConsumed());
    EXPECT_EQ(enc->bitrate(), 96000);
    EXPECT_EQ(enc->outputBuffer()->bitrate(), -1.0);
    EXPECT_EQ(enc->outputBuffer()->size(), 262144u);
    enc->start();
    try {
        // The refused second start must leave the running thread alone: the block delivered above
        // is still consumed after it.
        enc->start();
        ADD_FAILURE() << "second start accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "thread::start() - Already exists");
    }
    m_hub->waitUntilConsumed();
    EXPECT_TRUE(m_hub->allConsumed());
    setStopFlag(true);
    EXPECT_EQ(enc->join(), 0);
    enc.reset();

    // Deleting an unstarted encoder gives its slot back.
    enc.reset(makeEncoderThread(mp3Endpoint(44100, 2, 96000)));
    m_hub->setDecodedData(44100, 2, block.data(), 9216);
    m_hub->handOverGathered();
    EXPECT_FALSE(m_hub->allConsumed());
    // The block is still held back here and no thread exists to take it, so it is the deletion
    // that frees the hub.
    enc.reset();
    EXPECT_TRUE(m_hub->allConsumed());

    // A format the hub refuses leaves nothing registered.
    for (int channels : {0, 3}) {
        // The constructor throws, so no object is left that could unregister later. The delivery
        // after it shows that no slot stayed behind: with nobody registered it counts as consumed
        // at once.
        EXPECT_THROW(makeEncoderThread(mp3Endpoint(44100, channels, 128000)), std::logic_error);
        m_hub->setDecodedData(44100, 2, block.data(), 9216);
        m_hub->handOverGathered();
        EXPECT_TRUE(m_hub->allConsumed());
    }
}

// The first four rows fail in the setup, the last one in the encode call. In both cases the thread
// has to raise the global stop flag, leave the hub and end without being told to.
TEST_F(Mp3Thread, ErrorsStopTheRunAndLeaveTheHub) {
    struct row {
        const char *what;
        endpointRecord ep;
        bool failEncode;
        std::string error;
    };
    const row rows[] = {
        {"rate", mp3Endpoint(44000, 2, 128000), false, " mp3Setup Error opening mp3 encoder instance. code=1"},
        {"bit rate", mp3Endpoint(44100, 2, 100000), false, " mp3Setup Error opening mp3 encoder instance. code=3"},
        {"quality", mp3Endpoint(44100, 2, 128000, 3), false, " mp3Setup Error opening mp3 encoder instance. code=4"},
        {"mode", mp3Endpoint(44100, 2, 128000, 0, 9), false, " mp3Setup Error opening mp3 encoder instance. code=5"},
        {"encode fails", mp3Endpoint(44100, 2, 128000), true, " operator() Encoding failed"},
    };
    std::vector<int16_t> block(4608, 100);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The row before left the flag set, and this encoder would take it as an order to stop.
        setStopFlag(false);
        mp3sEncSetFailEncodeForTesting(r.failEncode);
        logCapture log;
        std::unique_ptr<abstractEncoder> enc(makeEncoderThread(r.ep));
        ASSERT_TRUE(enc);
        enc->start();
        // The last row needs this block, since its encoder fails only once it has PCM to encode.
        m_hub->setDecodedData(r.ep.m_samplerate, 2, block.data(), 9216);
        m_hub->handOverGathered();
        enc->join(); // the thread ends by itself
        EXPECT_TRUE(getStopFlag());
        EXPECT_TRUE(m_hub->allConsumed()) << "an ended encoder holds nothing back";
        // Asked while the object still exists: the ending thread gives the slot back itself and
        // does not leave that to the destructor.
        EXPECT_FALSE(dynamic_cast<encoderBase *>(enc.get())->registered());
        enc.reset();
        const auto lines = log.finish();
        const std::string tag = tagOf(lines);
        EXPECT_TRUE(logCapture::contains(lines, "E:" + tag + r.error));
        EXPECT_TRUE(logCapture::contains(lines, "I:" + tag + " Exiting encoder thread"));
        // Bad settings are also explained in a warning ahead of the error. The last row's settings
        // are valid, so there is nothing to explain.
        if (!r.failEncode) {
            EXPECT_TRUE(logCapture::contains(lines, "W:" + tag + " " + encoderSettingsError(r.ep)));
        }
    }
}

TEST_F(Mp3Thread, TakesAtMost65536BytesPerPass) {
    // The per-pass lines parsed below are debug output, which this option turns on.
    gConfig.setOptionList({{"mp3encdebug", "1"}});
    logCapture log;
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(mp3Endpoint(44100, 2, 128000)));
    enc->start();
    std::vector<int16_t> block(50000, 1000);
    m_hub->setDecodedData(44100, 2, block.data(), 100000);
    m_hub->waitUntilConsumed();
    std::this_thread::sleep_for(100ms);
    setStopFlag(true);
    enc->join();
    enc.reset();
    std::vector<std::string> loads;
    for (const auto &l : log.finish()) {
        auto p = l.find(" bytes_loaded_from_link=");
        if (l.rfind("D:", 0) == 0 && p != std::string::npos) {
            // 24 is the length of the key with its leading blank and equals sign; the value runs
            // up to the next blank.
            std::string v = l.substr(p + 24, l.find(' ', p + 1) - p - 24);
            // Passes that found nothing are skipped, as their number depends on timing.
            if (v != "0") loads.push_back(v);
            EXPECT_NE(l.find(" entry bytes="), std::string::npos);
            EXPECT_NE(l.find(" srfnf="), std::string::npos);
            EXPECT_NE(l.find(" out wait cycles="), std::string::npos);
        }
    }
    // The logged figure is what was waiting when the pass began, not what it took: 100000 first,
    // then 100000 - 65536 = 34464.
    EXPECT_EQ(loads, (std::vector<std::string>{"100000", "34464"}));
}

TEST_F(Mp3Thread, StopFlagEndsTheWaitForRoom) {
    // Nobody reads: the ring fills to its lead bound and the encoder waits for room, its
    // block unwritten.
    logCapture log;
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(mp3Endpoint(44100, 2, 320000)));
    encoderOutputBuffer *ring = enc->outputBuffer();
    enc->start();
    std::vector<int16_t> noise(44100 * 2);
    uint32_t x = 1;
    // A linear congruential generator with a fixed start, so each run gets the same noise. The
    // unsigned product wraps by definition, and the upper 16 bits are used because the low ones
    // repeat after short cycles.
    for (auto &s : noise) s = static_cast<int16_t>((x = x * 1103515245u + 12345u) >> 16);
    lockStepFeeder feeder(*m_hub, noise);
    ASSERT_TRUE(ring->waitUntilFull(10000));
    // Gives the encoder time to get from the full ring into its wait, so that the fill read next
    // is a settled one.
    std::this_thread::sleep_for(50ms);
    const uint32_t fill = ring->lockedFill();
    auto t0 = std::chrono::steady_clock::now();
    setStopFlag(true);
    enc->join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the stop flag ends the wait";
    EXPECT_EQ(ring->lockedFill(), fill) << "the waiting block is not written";
    EXPECT_LE(fill, 80000u) << "two seconds at 320 kbit/s";
    // 320 kbit/s are 40,000 bytes a second, so the bound is 80,000. The encoder waits as soon as
    // its next block does not fit, so the fill may stay below the bound, but by less than 65,536
    // bytes.
    EXPECT_GT(fill, 80000u - 65536u);
    enc.reset();
    const auto lines = log.finish();
    EXPECT_TRUE(logCapture::contains(lines, "I:" + tagOf(lines) + " Exiting encoder thread"));
}
