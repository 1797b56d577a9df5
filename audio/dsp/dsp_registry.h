// The DSP registry: the five gain chains (playlist files, DJ streams, relayed
// streams, the capture device, the intro and backup files), each one dsp_gain after
// createDsps, a pool of work buffers, and the lock under which a block runs through
// its chain into its sink. The PCM sink functions handed to the decoders run their
// source's chain and deliver the result to the PCM hub.
//
// Lock order: the registry's lock, then the hub's (taken inside the delivery).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "audio/dsp/dsp_interface.h"
#include "foundation/threading.h"

// What a decoder is given: called once per decoded block of interleaved signed 16-bit
// samples; returns after the block has been levelled and handed on. Exceptions of the
// chain or the hub pass out of it.
using pcmSinkFunction = void (*)(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);

// The delivery at the end of a chain: a bound call, {the PCM hub; setDecodedData} for
// the decoders, the special-file converter's own for its files.
using pcmSink = std::function<void(int sampleRate, int channels, const int16_t *samples, uint32_t bytes)>;

// {gDecodedDataHub; decodedDataHub::setDecodedData}, looked up when called.
pcmSink hubPcmSink();

class dspRegistry {
public:
    using chain = std::list<dspInterface *>;
    struct workBuffer {
        uint32_t size = 0;
        uint8_t *block = nullptr;
    };
    static constexpr uint32_t kInitialBufferBytes = 100000;
    static constexpr size_t kMaxPooledBuffers = 10;

    // Five empty chains and a pool of two blocks of 100,000 bytes.
    dspRegistry();
    ~dspRegistry();
    dspRegistry(const dspRegistry &) = delete;
    dspRegistry &operator=(const dspRegistry &) = delete;

    // Appends one new dsp_gain to each chain.
    void createDsps();

    // 0 dB switches the chain's gain off; anything else switches it on at that gain.
    // A gain that is not finite or beyond +-60 dB counts as 0, with a warning.
    // std::logic_error "djReplayGain dj gain dsp does not exist" (empty chain) or
    // "... does not exist. cast failed" (first processor no gain); likewise
    // "captureReplayGain capture ..." and "relayReplayGain relay ...".
    void djReplayGain(double dB);
    void captureReplayGain(double dB);
    void relayReplayGain(double dB);

    // The replay-gain rule on a chain's gain, without the lock: apply sets the gain,
    // otherwise defaultGain (0 switches it off). A gain that is not finite or beyond
    // +-60 dB is never applied: it counts as no tag (a bad default as 0).
    // std::logic_error "replayGain gain dsp does not exist" / "... cast failed".
    void replayGain(chain &c, bool apply, double gain, double defaultGain);
    // Under the lock: the rule with option applyreplaygain, the track gain plus option
    // enhancereplaygain, and option defaultreplaygain; no tag takes the default.
    void playlistReplayGain(bool haveTag, double trackGain);
    void specialFileReplayGain(bool haveTag, double trackGain);

    // The smallest pooled block of at least size bytes, taken out of the pool; a new
    // block of exactly size bytes when there is none. Only under the lock.
    workBuffer takeBuffer(uint32_t size);
    void returnBuffer(workBuffer b);
    // Frees the smallest blocks while the pool holds more than 10.
    void trimBuffers();
    // The pool's block count and sizes, smallest first.
    size_t pooledBuffers() const { return m_pool.size(); }
    std::list<uint32_t> pooledSizes() const;

    Vantor_namespace::mutex &lock() { return m_lock; }
    chain &playlistChain() { return m_playlist; }
    chain &djChain() { return m_dj; }
    chain &relayChain() { return m_relay; }
    chain &captureChain() { return m_capture; }
    chain &specialFileChain() { return m_specialFile; }

private:
    void liveGain(chain &c, double dB, const char *operation, const char *what);

    Vantor_namespace::mutex m_lock;
    chain m_playlist, m_dj, m_relay, m_capture, m_specialFile;
    std::multimap<uint32_t, uint8_t *> m_pool;
};

// Runs the chain's active processors over the block, then hands the result to sink.
// A chain with nothing active hands on the caller's block itself, without a copy.
// Call with the registry's lock held.
void runDspChain(dspRegistry &registry, dspRegistry::chain &c, int sampleRate, int channels,
                 const int16_t *samples, uint32_t bytes, const pcmSink &sink);

// The decoders' sinks: under the registry's lock, the playlist, DJ or relay chain
// into the PCM hub.
void playlistPcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
void djPcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
void relayPcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
// The PCM bytes djPcmSink and relayPcmSink have taken on the calling thread so far: the
// decode thread tells by them whether a live decoder's call produced any audio.
uint64_t livePcmBytesDelivered();

// The run's registry: created right after the playlist manager, deleted after the hub.
extern dspRegistry *gDspRegistry;
