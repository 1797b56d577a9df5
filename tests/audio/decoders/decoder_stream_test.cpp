// Files of every kind, good and bad, played one after another as the decode thread
// plays a playlist: through the factory, the playlist chain and the real PCM hub to a
// stand-in encoder that records what it is given. A bad file ends with its text and
// the stream goes on with the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "audio/decoded_data_hub.h"
#include "audio/decoders/abstract_decoder.h"
#include "audio/dsp/dsp_registry.h"
#include "decoder_test_support.h"
#include "support/temp_files.h"

using namespace decoderTest;

namespace {

// Registers at the hub like an encoder and keeps every byte it is handed.
class recordingEncoder {
public:
    recordingEncoder() {
        gDecodedDataHub->registerEncoder(self(), 44100, 2);
        m_thread = std::thread([this] {
            while (!m_stop) {
                const uint32_t n = gDecodedDataHub->waitForEncoderData(self(), 50);
                if (!n) continue;
                m_pcm.append(reinterpret_cast<const char *>(gDecodedDataHub->encoderDataPtr(self())), n);
                gDecodedDataHub->encoderDataConsumed(self(), n);
            }
        });
    }
    ~recordingEncoder() {
        m_stop = true;
        m_thread.join();
        gDecodedDataHub->unregisterEncoder(self());
    }
    // Only after the decode side has waited for the last block to be consumed.
    const std::string &pcm() const { return m_pcm; }

private:
    encoderBase *self() { return reinterpret_cast<encoderBase *>(this); }
    std::atomic<bool> m_stop{false};
    std::string m_pcm;
    std::thread m_thread;
};

TEST(DecoderStream, BadFilesGiveTheirTextsAndTheStreamGoesOn) {
    testSupport::TempDir dir;
    const std::string wavGood = dir / "good.wav", wavBad = dir / "bad.wav", flacCut = dir / "cut.flac",
                      oggText = dir / "text.ogg", oggGood = dir / "good.ogg";
    ASSERT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + q(wavGood) + " synth 0.7 sine 440"));
    testSupport::writeFile(wavBad, "RIFF");
    ASSERT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + q(dir / "f.wav") + " synth 0.5 sine 550"));
    ASSERT_TRUE(sh("flac -s -f -o " + q(flacCut) + " " + q(dir / "f.wav")));
    testSupport::writeFile(flacCut, testSupport::readFile(flacCut).substr(0, 30));
    testSupport::writeFile(oggText, "just some text\n");
    ASSERT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + q(dir / "o.wav") + " synth 2 sine 660"));
    ASSERT_TRUE(sh("oggenc -Q -o " + q(oggGood) + " " + q(dir / "o.wav")));
    const std::string expected = run("sox " + q(wavGood) + " -t raw -") + run("oggdec -Q -R -o - " + q(oggGood));

    const int descriptors = openDescriptors();
    gDecodedDataHub = new decodedDataHub;
    gDspRegistry = new dspRegistry;
    gDspRegistry->createDsps();
    std::vector<std::string> texts;
    std::string received;
    {
        recordingEncoder encoder;
        for (const std::string &path : {wavGood, wavBad, flacCut, oggText, oggGood}) {
            std::unique_ptr<abstractDecoder> d(make(path.substr(path.rfind('.') + 1)));
            ASSERT_NE(d, nullptr) << path;
            FILE *f = std::fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            const bool owned = d->ownsFile();
            metadata tags;
            try {
                d->getFileInfo(f, path, tags, &playlistPcmSink);
                while (d->diskDecode()) gDecodedDataHub->waitUntilConsumed();
                // What the decode thread does at a file's end.
                gDecodedDataHub->handOverGathered();
                gDecodedDataHub->waitUntilConsumed();
                texts.push_back("");
            } catch (const std::runtime_error &e) {
                texts.push_back(e.what());
            }
            d.reset();
            if (!owned) std::fclose(f);
        }
        gDecodedDataHub->handOverGathered();
        gDecodedDataHub->waitUntilConsumed();
        received = encoder.pcm();
    }
    delete gDecodedDataHub;
    gDecodedDataHub = nullptr;
    delete gDspRegistry;
    gDspRegistry = nullptr;

    EXPECT_EQ(texts, (std::vector<std::string>{"", "BAD WAV file. RIFF chunk has no size", "FLAC__STREAM_DECODER_END_OF_STREAM",
                                               "Bitstream does not contain any Vorbis data.", ""}));
    EXPECT_TRUE(received == expected) << received.size() << " bytes against " << expected.size();
    EXPECT_EQ(openDescriptors(), descriptors);
}

} // namespace
