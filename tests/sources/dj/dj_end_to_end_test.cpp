// A DJ on air from the login to the PCM hub: the Python DJ client streams a sox+lame
// MP3 into the real Beacon listener, and the test plays the decode thread's DJ step
// (gate closed, the MP3 decoder's djDecode/djFinalize into a hub consumer, gate open).
// The recording holds the stream byte for byte and the PCM equals mpg123's. The
// take-over figure of scripts/bench runs here too (skipped unless asked for).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/decoders/abstract_decoder.h"
#include "audio/dsp/dsp_registry.h"
#include "metadata/source_id.h"
#include "outputs/source_and_endpoint_manager.h"
#include "sources/dj/dj_decode_stand_in.h"
#include "sources/dj/dj_test_support.h"
#include "sources/source_answers.h"
#include "support/temp_files.h"

using namespace djTest;

namespace {

class DjEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        installSourceAnswers();
        gDecodedDataHub = new decodedDataHub;
        gDspRegistry = new dspRegistry;
        gDspRegistry->createDsps();
    }
    void TearDown() override {
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gDspRegistry;
        gDspRegistry = nullptr;
    }
    static bool makeMp3(const std::string &path, double seconds, int hz) {
        const std::string wav = path + ".wav";
        return std::system(("sox -D -n -r 44100 -c 2 -b 16 " + quoted(wav) + " synth " + std::to_string(seconds) +
                            " sine " + std::to_string(hz) + " vol 0.5 && lame --quiet -b 128 " + quoted(wav) + " " +
                            quoted(path))
                               .c_str()) == 0;
    }
};

TEST_F(DjEndToEnd, AnMp3ShowReachesTheHubAsMpg123DecodesIt) {
    testSupport::TempDir dir, rec;
    const std::string mp3 = dir / "show.mp3";
    ASSERT_TRUE(makeMp3(mp3, 2, 440));
    const std::string audio = testSupport::readFile(mp3);
    const std::string reference = runCommand("mpg123 -q -s " + quoted(mp3));
    ASSERT_GT(reference.size(), 300000u);

    std::string pcm;
    {
        beaconRig rig;
        gConfig.setOptionList({{"djbroadcasts", rec.path()}});
        rig.addDJ("dj", "pw", 1, true);
        hubConsumer consumer;
        djStepStandIn decode(rig.manager());
        // Paced at twice the bit rate, so the decoder reads the ring while the DJ sends.
        pythonClient c("--port " + std::to_string(rig.port()) + " --login dj --password pw --rate 32000 --hold 1.5 --file " +
                       quoted(mp3));
        EXPECT_EQ(c.reply(), kOkLiteral);
        EXPECT_TRUE(waitFor([&] { return decode.played() == 1; }, 10000));
        EXPECT_TRUE(decode.errors().empty());
        pcm = consumer.pcm();
        EXPECT_TRUE(sourceAndEndpointManager::currentSource() == sourceID::playlist());
    }
    const auto files = globFiles(rec.path() + "/dj_*.mp3");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(testSupport::readFile(files[0]) == audio);
    EXPECT_EQ(pcm.size(), reference.size());
    EXPECT_TRUE(pcm == reference);
}

// B's login line to B's first PCM at the hub, while A is on air: 20 rounds, median and
// maximum in milliseconds. Run by scripts/bench (WAVEHUB_BENCH_DJ_ROUNDS).
TEST_F(DjEndToEnd, TakeOverBench) {
    const char *roundsText = ::getenv("WAVEHUB_BENCH_DJ_ROUNDS");
    if (!roundsText) GTEST_SKIP() << "a bench figure";
    const int rounds = std::max(1, std::atoi(roundsText));
    testSupport::TempDir dir;
    const std::string mp3A = dir / "a.mp3", mp3B = dir / "b.mp3";
    ASSERT_TRUE(makeMp3(mp3A, 30, 330));
    ASSERT_TRUE(makeMp3(mp3B, 2, 660));
    beaconRig rig;
    hubConsumer consumer;
    djStepStandIn decode(rig.manager(), [&](const std::string &login) {
        if (login == "b") consumer.mark();
    });
    rig.addDJ("a", "pa", 1);
    rig.addDJ("b", "pb", 2);
    const std::string streamB = testSupport::readFile(mp3B);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        consumer.unmark();
        pythonClient a("--port " + std::to_string(rig.port()) + " --login a --password pa --rate 16000 --file " +
                       quoted(mp3A));
        ASSERT_TRUE(waitFor([&] { return rig.onAir() == "a" && !rig.contentType().empty(); }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer b(rig.port());
        const auto t0 = Clock::now();
        b.send("b:pb\r\n");
        ASSERT_EQ(b.receive(5000, kOk.size()), kOk);
        b.send(kHeaders + streamB);
        Clock::time_point at;
        ASSERT_TRUE(waitFor([&] { return consumer.firstMarkedBlock(at); }, 10000));
        ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
        b.close();
        a.wait();
        ASSERT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 5000));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("bench-dj-takeover-median-ms %.1f\nbench-dj-takeover-max-ms %.1f\n", ms[ms.size() / 2], ms.back());
}

} // namespace
