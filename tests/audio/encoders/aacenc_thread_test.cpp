// The AAC encoder as an endpoint encoder at a real PCM hub: ffmpeg's bytes, the
// measured bit rate, refusals that end only this endpoint, and the back-off after
// failed encodes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/aacenc.h"
#include "audio/encoders/encoder_base.h"
#include "audio/encoders/mp3enc.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "encoder_test_support.h"
#include "foundation/logger.h"

using namespace encoderTest;
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

namespace {

// Runs encoder threads on a real hub: the tests hand PCM to the hub, the encoder thread takes it
// and writes AAC into its ring, and a ringReader empties the ring while a timedLog stamps the log
// lines. The usual end is stop flag, join, reader stop, encoder destruction, log finish; each step
// relies on the one before, since the reader uses the encoder's ring and the last log lines come
// from the encoder thread. The stop flag, gLogger, the back-off times and the count of forced
// failures are shared by all tests here and have to be put back.
endpointRecord aacEndpoint(int rate, int channels, int bitrate, int format = 0) {
    endpointRecord ep;
    ep.m_encoder = "aacp";
    ep.m_samplerate = rate;
    ep.m_channels = channels;
    ep.m_bitrate = bitrate;
    ep.m_bitstreamformat = format;
    return ep;
}

// Records every log line ("T:text") with the time the logger thread handed it on.
class timedLog {
public:
    struct line {
        std::string text;
        steadyClock::time_point at;
    };
    // gLogger is set last, when the recorder is attached and the thread runs, so no line reaches a
    // logger that is not ready for it.
    timedLog() : m_state(std::make_shared<state>()) {
        m_thread = new loggerThread;
        m_thread->addElement(new recorder(m_state));
        m_thread->start();
        gLogger = m_thread;
    }
    ~timedLog() { finish(); }
    // May be called more than once: the first call ends the logger thread, later ones only return
    // the same lines. The destructor relies on this, and it also cleans up when an ASSERT leaves a
    // test early.
    std::vector<line> finish() {
        if (m_thread) {
            // Cleared before the thread is ended and deleted, so that new log calls do not find
            // it. Threads that log should have been joined by then.
            gLogger = nullptr;
            m_thread->log(Vantor_logger::message());
            m_thread->join();
            delete m_thread;
            m_thread = nullptr;
        }
        std::lock_guard<std::mutex> g(m_state->m);
        return m_state->lines;
    }
    // Waits (bounded) until a line equal to text has been logged.
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = 10s) {
        auto end = steadyClock::now() + limit;
        while (steadyClock::now() < end) {
            {
                // The lock covers only the search and is released before the sleep; otherwise the
                // recorder could not add the line being waited for.
                std::lock_guard<std::mutex> g(m_state->m);
                for (const auto &l : m_state->lines)
                    if (l.text == text) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Counts exact matches, type letter included; each comparison adds 0 or 1.
    static size_t count(const std::vector<line> &lines, const std::string &text) {
        size_t n = 0;
        for (const auto &l : lines) n += l.text == text;
        return n;
    }

private:
    // Shared between timedLog and its recorder, so the lines can still be read after the logger
    // thread has been deleted.
    struct state {
        std::mutex m;
        std::vector<line> lines;
    };
    struct recorder : Vantor_logger::logger_element<Vantor_logger::message> {
        explicit recorder(std::shared_ptr<state> s) : m_s(std::move(s)) {}
        void hook1() override {}
        void hook2() override {}
        void log(const Vantor_logger::message &m) override {
            // A message without a msg field is still recorded, as its type letter and a colon.
            auto it = m.fields().find(uniString::utf8("msg"));
            std::lock_guard<std::mutex> g(m_s->m);
            m_s->lines.push_back({std::string(1, m.type()) + ":" +
                                      (it == m.fields().end() ? std::string() : it->second.hideAsString()),
                                  steadyClock::now()});
        }
        std::shared_ptr<state> m_s;
    };
    std::shared_ptr<state> m_state;
    loggerThread *m_thread = nullptr;
};

// Empties an encoder's ring on a thread of its own, because an encoder waits when its ring has no
// room. The bytes need no lock: only the reader thread touches them until it is joined, and after
// that only the caller of stop().
class ringReader {
public:
    explicit ringReader(encoderOutputBuffer *ring) : m_ring(ring), m_thread([this] { loop(); }) {}
    ~ringReader() { stop(); }
    std::string stop() {
        if (m_thread.joinable()) {
            m_done = true;
            m_thread.join();
            // Picks up what was written after the thread's last pass. The result is complete only
            // if the encoder thread has been joined before.
            drain();
        }
        return m_bytes;
    }

private:
    // Reads until the ring returns 0 bytes, that is, until it is empty for now.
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
    // Not owned. The reader must stop before the encoder that the ring came from is destroyed,
    // which is why tests declare it after the encoder.
    encoderOutputBuffer *m_ring;
    std::string m_bytes;
    std::atomic<bool> m_done{false};
    // Declared last because members are built in this order: the thread starts running loop() at
    // once and uses the three members above.
    std::thread m_thread;
};

class AacThread : public hubTest {
protected:
    void TearDown() override {
        hubTest::TearDown();
        // Both settings outlive a test, so they are reset for the next one: 0 forces no failures,
        // and the waits go back to 100 ms at first and 5000 ms at most.
        // FailedEncodesBackOffOnTheSameHandle counts on the 100 ms.
        aacPlusEncFailEncodesForTesting(0);
        aacenc::setBackoffForTesting(100, 5000);
    }
    // Hands over one block and returns only when it has been taken, so the test moves in step with
    // the encoders and cannot run ahead of them.
    void deliver(const int16_t *pcm, uint32_t bytes) {
        m_hub->setDecodedData(44100, 2, pcm, bytes);
        m_hub->waitUntilConsumed();
    }
    // As the decode thread does at the end of a song.
    void handOverTheRest() {
        // PCM still gathered in the hub would otherwise stay there and be missing from the output.
        m_hub->handOverGathered();
        m_hub->waitUntilConsumed();
    }
};

} // namespace

TEST_F(AacThread, EncodesAsFfmpegDoes) {
    testSupport::TempDir dir;
    const std::string pcmPath = makeSine(dir, 44100, 2, 20.0, 1000);
    const std::string pcm = testSupport::readFile(pcmPath);
    ASSERT_EQ(sh("ffmpeg -v error -f s16le -ar 44100 -ac 2 -i " + pcmPath + " -c:a aac -b:a 128000 -f adts " +
                 dir / "ref.aac"),
              0);
    const std::string expected = testSupport::readFile(dir / "ref.aac");

    timedLog log;
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(aacEndpoint(44100, 2, 128000)));
    ASSERT_TRUE(enc);
    encoderOutputBuffer *ring = enc->outputBuffer();
    ringReader reader(ring);
    enc->start();
    std::vector<double> early;
    // 4,608 bytes are 1,152 stereo frames. The 3,528,000 bytes of 20 seconds make 765 such blocks
    // and a last one of 2,880 bytes.
    for (size_t pos = 0; pos < pcm.size(); pos += 4608) {
        size_t n = std::min<size_t>(4608, pcm.size() - pos);
        // Read before the block is delivered, and only while the total including it stays within
        // the threshold, so each value must still be the -1 for "not measured yet".
        if (pos + n <= kMeasuredBitrateThreshold) early.push_back(ring->bitrate());
        deliver(reinterpret_cast<const int16_t *>(pcm.data() + pos), static_cast<uint32_t>(n));
    }
    handOverTheRest();
    // Consumed means that the PCM has left the hub; the pause gives the encoder time to write the
    // output for it before the rate is read.
    std::this_thread::sleep_for(200ms);
    const double measured = ring->bitrate();
    setStopFlag(true);
    enc->join();
    const std::string got = reader.stop();
    enc.reset();
    const auto lines = log.finish();

    for (double r : early) ASSERT_EQ(r, -1.0);
    // Every PCM byte went in; the reader got every byte that came out.
    EXPECT_NEAR(measured, got.size() * 8.0 / (pcm.size() / 176400.0), 1e-6 * measured);
    // Five percent allows 121,600 to 134,400 bit/s.
    EXPECT_NEAR(measured, 128000.0, 128000.0 * 0.05);
    // An empty string is a prefix of anything, so the size is checked before the comparison. The
    // end of the reference may be missing, as the thread is stopped by the flag.
    ASSERT_GT(got.size(), expected.size() * 9 / 10);
    EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << "the ring's bytes are a prefix of ffmpeg's";

    testSupport::writeFile(dir / "ours.aac", got);
    ASSERT_EQ(sh("ffmpeg -v error -i " + dir / "ours.aac" + " -f s16le -ac 1 " + dir / "dec.raw"), 0);
    // sox prints its statistics to stderr, hence 2>. Its exit status is not needed, because a
    // failed run lacks the text searched for next.
    sh("sox -r 44100 -c 1 -b 16 -e signed -t raw " + dir / "dec.raw" + " -n stat 2> " + dir / "stat.txt");
    std::string stat = testSupport::readFile(dir / "stat.txt");
    auto p = stat.find("Rough   frequency:");
    ASSERT_NE(p, std::string::npos) << stat;
    // The label is 18 characters long, and stod skips the blanks before the number.
    EXPECT_NEAR(std::stod(stat.substr(p + 18)), 1000.0, 10.0);

    std::vector<std::string> texts;
    for (const auto &l : lines)
        if (l.text.find("[AAC] ") != std::string::npos) texts.push_back(l.text); // not the hub's own lines
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "I:[AAC] encoder config: sample rate=44100 channelMode=Stereo sbrMode=Off bitRate=128000 "
                        "signalType=Default");
    EXPECT_EQ(texts[1].rfind("I:[AAC] encoder stream type: bsFormat=ADTS bsConfig=adifConfig=", 0), 0u);
    EXPECT_EQ(texts[2].rfind("I:[AAC] encoder configuration: qualityMode=Highest ", 0), 0u);
    EXPECT_EQ(texts[3], "I:[AAC] aac setup complete");
    EXPECT_EQ(texts.back(), "I:[AAC] Exiting encoder thread");
}

TEST_F(AacThread, RefusalsEndOnlyThisEndpoint) {
    struct row {
        const char *what;
        endpointRecord ep;
        std::string error;
    };
    const row rows[] = {
        {"format 5", aacEndpoint(44100, 2, 128000, 5), "E:aacSetup Error setting aacp stream type"},
        {"format 7", aacEndpoint(44100, 2, 128000, 7), "E:aacSetup Error setting aacp stream type"},
        {"rate 44000", aacEndpoint(44000, 2, 128000), "E:Error opening aac encoder instance"},
        {"600000 bit/s", aacEndpoint(44100, 2, 600000),
         "E:aacSetup Could not set aacp output format sample rate=0 channelMode=Undefined sbrMode=Undefined "
         "bitRate=600000 signalType=Default"},
        {"4000 bit/s", aacEndpoint(44100, 2, 4000),
         "E:aacSetup Could not set aacp output format sample rate=0 channelMode=Undefined sbrMode=Undefined "
         "bitRate=4000 signalType=Default"},
    };
    std::vector<int16_t> block(2304 * 2, 500);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        endpointRecord mp3 = aacEndpoint(44100, 2, 128000);
        mp3.m_encoder = "mp3";
        // An MP3 encoder on the same hub is the witness: it has to go on working while the AAC
        // encoder beside it is refused.
        std::unique_ptr<abstractEncoder> keeps(makeEncoderThread(mp3));
        ringReader reader(keeps->outputBuffer());
        timedLog log;
        std::unique_ptr<abstractEncoder> enc(makeEncoderThread(r.ep));
        ASSERT_TRUE(enc);
        keeps->start();
        enc->start();
        enc->join(); // ends by itself
        // An encoder still registered but no longer taking PCM would hold up waitUntilConsumed()
        // in the deliveries below.
        EXPECT_FALSE(dynamic_cast<encoderBase *>(enc.get())->registered());
        // The MP3 endpoint on the same hub keeps taking its PCM.
        for (int i = 0; i < 50; ++i) deliver(block.data(), static_cast<uint32_t>(block.size() * 2));
        EXPECT_TRUE(m_hub->allConsumed());
        // The refusal must not raise the shared stop flag, which would end the other encoders as
        // well.
        EXPECT_FALSE(getStopFlag());
        setStopFlag(true);
        keeps->join();
        EXPECT_GT(reader.stop().size(), 1000u);
        // Lowered again for the next row, whose threads would otherwise see it as soon as they
        // start.
        setStopFlag(false);
        enc.reset();
        const auto lines = log.finish();
        // Exactly one of each shows that refused settings are not tried again, unlike failed
        // encodes.
        EXPECT_EQ(timedLog::count(lines, r.error), 1u);
        EXPECT_EQ(timedLog::count(lines, "W:[AAC] " + encoderSettingsError(r.ep)), 1u);
        EXPECT_EQ(timedLog::count(lines, "I:[AAC] Exiting encoder thread"), 1u);
        EXPECT_EQ(timedLog::count(lines, "I:[AAC] aac setup complete"), 0u);
    }
    endpointRecord three = aacEndpoint(44100, 3, 128000);
    EXPECT_THROW(makeEncoderThread(three), std::logic_error) << "the hub refuses 3 channels";
}

TEST_F(AacThread, FailedEncodesBackOffOnTheSameHandle) {
    testSupport::TempDir dir;
    const std::string pcm = testSupport::readFile(makeSine(dir, 44100, 2, 3.0, 1000));
    timedLog log;
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(aacEndpoint(44100, 2, 128000)));
    ringReader reader(enc->outputBuffer());
    // Set before the thread starts, so the first three encode calls are the ones that fail.
    aacPlusEncFailEncodesForTesting(3);
    enc->start();
    for (size_t pos = 0; pos < pcm.size(); pos += 4608)
        deliver(reinterpret_cast<const int16_t *>(pcm.data() + pos),
                static_cast<uint32_t>(std::min<size_t>(4608, pcm.size() - pos)));
    handOverTheRest();
    std::this_thread::sleep_for(100ms);
    setStopFlag(true);
    enc->join();
    const std::string got = reader.stop();
    enc.reset();
    const auto lines = log.finish();

    // OOPS, a wait of 0.1, 0.2, 0.4 s, then the same handle set up again.
    std::vector<steadyClock::time_point> oops, setups;
    for (const auto &l : lines) {
        if (l.text == "E:[AAC] OOPS!!! can't encode") oops.push_back(l.at);
        if (l.text == "I:[AAC] aac setup complete") setups.push_back(l.at);
        EXPECT_NE(l.text, "E:Error opening aac encoder instance");
    }
    ASSERT_EQ(oops.size(), 3u);
    // One setup at the start and one after each of the three waits. Thus setups[i + 1] is the one
    // that follows oops[i].
    ASSERT_EQ(setups.size(), 4u);
    const std::chrono::milliseconds waits[] = {100ms, 200ms, 400ms};
    for (int i = 0; i < 3; ++i) {
        // The times are taken on the logger thread, so a wait may look slightly shorter than it
        // was; the wide upper bound allows for a busy machine.
        EXPECT_GE(setups[i + 1] - oops[i], waits[i] - 5ms) << "wait " << i;
        EXPECT_LT(setups[i + 1] - oops[i], waits[i] + 1500ms) << "wait " << i;
    }
    // Nothing was lost or doubled: the output decodes cleanly and is whole.
    testSupport::writeFile(dir / "ours.aac", got);
    // At -v error ffmpeg prints nothing for a stream it decodes without trouble, so an empty file
    // is the sign of success.
    sh("ffmpeg -v error -i " + dir / "ours.aac" + " -f null - > " + dir / "err.txt" + " 2>&1");
    EXPECT_EQ(testSupport::readFile(dir / "err.txt"), "");
    ASSERT_EQ(sh("ffmpeg -v error -f s16le -ar 44100 -ac 2 -i " + dir / "sine.raw" +
                 " -c:a aac -b:a 128000 -f adts " + dir / "ref.aac"),
              0);
    const std::string ref = testSupport::readFile(dir / "ref.aac");
    EXPECT_TRUE(ref.compare(0, got.size(), got) == 0) << "a prefix of ffmpeg's, as if nothing failed";
    // The bound is lower than in the 20-second test because a tail of the same size is a larger
    // share of 3 seconds.
    EXPECT_GT(got.size(), ref.size() * 8 / 10);
}

TEST_F(AacThread, FailingForEverEndsAfterTheLongestWait) {
    aacenc::setBackoffForTesting(1, 8); // waits 1, 2, 4, 8 ms
    // -1 makes every encode fail until the count is set again.
    aacPlusEncFailEncodesForTesting(-1);
    timedLog log;
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(aacEndpoint(44100, 2, 128000)));
    enc->start();
    std::vector<int16_t> block(4608, 100);
    m_hub->setDecodedData(44100, 2, block.data(), 9216);
    m_hub->handOverGathered();
    enc->join(); // ends by itself
    EXPECT_TRUE(m_hub->allConsumed()) << "it left the hub";
    EXPECT_FALSE(getStopFlag());
    enc.reset();
    const auto lines = log.finish();
    // The first four failures are followed by waits of 1, 2, 4 and 8 ms, and the fifth, coming
    // after the longest wait, ends the thread. The setups are the first one plus one after each
    // wait, also five.
    EXPECT_EQ(timedLog::count(lines, "E:[AAC] OOPS!!! can't encode"), 5u);
    EXPECT_EQ(timedLog::count(lines, "I:[AAC] aac setup complete"), 5u);
    EXPECT_EQ(timedLog::count(lines, "E:[AAC] Encoding keeps failing, encoder thread ends"), 1u);
    EXPECT_EQ(lines.back().text, "I:[AAC] Exiting encoder thread");
}

TEST_F(AacThread, StopFlagEndsABackOff) {
    // First and longest wait are both 10 s, so a quick end can only come from the stop flag.
    aacenc::setBackoffForTesting(10000, 10000);
    aacPlusEncFailEncodesForTesting(-1);
    timedLog log;
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(aacEndpoint(44100, 2, 128000)));
    enc->start();
    std::vector<int16_t> block(4608, 100);
    m_hub->setDecodedData(44100, 2, block.data(), 9216);
    m_hub->handOverGathered();
    // The flag may be raised only after a failed encode has been seen; otherwise the thread could
    // end without reaching the wait and the test would prove nothing.
    ASSERT_TRUE(log.waitFor("E:[AAC] OOPS!!! can't encode"));
    const auto t0 = steadyClock::now();
    setStopFlag(true);
    enc->join();
    EXPECT_LT(steadyClock::now() - t0, 1s) << "seen within one 50 ms slice, not after the 10 s wait";
    enc.reset();
    const auto lines = log.finish();
    EXPECT_EQ(lines.back().text, "I:[AAC] Exiting encoder thread");
}

// 61,440 bytes are 15 AAC frames of 4,096 bytes of PCM. No ringReader is used, because emptying
// the ring would let the next pass in.
TEST_F(AacThread, APassTakesAtMost61440Bytes) {
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(aacEndpoint(44100, 2, 128000)));
    encoderOutputBuffer *ring = enc->outputBuffer();
    // A fill limit of one byte: the empty ring lets the first pass in, whose output
    // then keeps the next one waiting for room, with the rest of the block at the hub.
    ring->setFillLimit(1);
    enc->start();
    // 50,000 samples are 100,000 bytes, more than one pass takes but less than two.
    std::vector<int16_t> block(50000, 700);
    m_hub->setDecodedData(44100, 2, block.data(), 100000);
    auto *base = dynamic_cast<encoderBase *>(enc.get());
    // Waits up to 400 * 5 ms = 2 s for the first pass to take its share.
    for (int i = 0; i < 400 && m_hub->encoderDataAvailable(base) == 100000; ++i) std::this_thread::sleep_for(5ms);
    // Gives a second pass, if one were wrongly let in, time to show in the count.
    std::this_thread::sleep_for(50ms);
    // 38,560 bytes must remain.
    EXPECT_EQ(m_hub->encoderDataAvailable(base), 100000u - 61440u);
    // The encoder is waiting for room that never comes, so the flag has to end that wait too for
    // join to return.
    setStopFlag(true);
    enc->join();
}
