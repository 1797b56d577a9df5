// Shared by the live-decoder tests: a run's hub, registry and input rings, a recorder
// at the end of the DJ and relay chains, and a writer thread that puts a stream into
// a ring in random chunks, as a DJ connection does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "decoder_test_support.h"

namespace decoderTest {

// Sees every block the chain it sits on runs over.
struct chainTap : dspInterface {
    explicit chainTap(recording *r) : m_record(r) {}
    bool isActive() override { return true; }
    bool canConvertInPlace(int, int, uint32_t) override { return true; }
    uint32_t convertInPlace(int rate, int channels, int16_t *data, uint32_t bytes) override {
        m_record->blocks.push_back({rate, channels, bytes});
        m_record->pcm.append(reinterpret_cast<const char *>(data), bytes);
        return bytes;
    }
    uint32_t convert(int, int, const int16_t *, uint32_t, int *, int *, int16_t *, uint32_t *) override { return 0; }
    recording *m_record;
};

class LiveFeed : public ::testing::Test {
protected:
    void SetUp() override {
        createInputRings();
        gDecodedDataHub = new decodedDataHub;
        gDspRegistry = new dspRegistry;
        gDspRegistry->createDsps();
        gDspRegistry->djChain().push_back(new chainTap(&m_dj));
        gDspRegistry->relayChain().push_back(new chainTap(&m_relay));
    }
    void TearDown() override {
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gDspRegistry;
        gDspRegistry = nullptr;
        deleteInputRings();
    }

    // Writes bytes into the ring from another thread in chunks of 1 to 5000 bytes
    // while decode() runs on this one, as long as the stream lasts and until three
    // calls in a row gave no PCM (the source stays on air a little); then finalize()
    // until it returns false.
    template <class Decode, class Finalize>
    void play(lockedRingBuffer *ring, const std::string &bytes, const recording &out, Decode decode,
              Finalize finalize) {
        const unsigned seed = std::random_device{}();
        std::printf("chunk seed %u\n", seed);
        std::atomic<bool> written{false};
        std::thread writer([&] {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<size_t> len(1, 5000);
            size_t at = 0;
            while (at < bytes.size()) {
                const size_t n = std::min(len(rng), bytes.size() - at);
                size_t put = 0;
                while (put < n) {
                    put += ring->write(bytes.data() + at + put, uint32_t(n - put));
                    if (put < n) std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the ring is full
                }
                at += n;
            }
            written = true;
        });
        int calls = 0, idle = 0;
        do {
            const size_t before = out.pcm.size();
            decode();
            idle = out.pcm.size() == before ? idle + 1 : 0;
        } while ((!written || ring->lockedFill() > 0 || idle < 3) && ++calls < 200000);
        writer.join();
        for (int i = 0; i < 10000 && finalize(); ++i) {
        }
    }

    recording m_dj, m_relay;
};

} // namespace decoderTest
