// The PCM hub: the one meeting point between the decode side and the encoders.
//
// Exactly one decode thread delivers blocks of interleaved signed 16-bit PCM
// (setDecodedData, reached through the gain chains' PCM sink). Every endpoint encoder
// registers for its lifetime with its own rate and channel count; for each one the
// hub converts every block to that format, passes it through the encoder's
// crossfader when crossfading is on, and leaves the result as the encoder's single
// pending block. The hand-off is lock-step: after each decoder call the decode thread
// waits (waitUntilConsumed) until every encoder has consumed its block; an encoder
// thread waits for its block with waitForEncoderData, reads it through
// encoderDataPtr without the lock (nothing overwrites a block while bytes of it are
// pending) and reports what it used with encoderDataConsumed.
//
// Decoders deliver small blocks (WAV 23 ms), so the hub gathers each encoder's share
// of them in its block and hands it over, waking the encoder, only once kHandOffMs of
// audio has come since the last hand-off; until then nothing is pending and the
// decode thread goes on at once. Where its input pauses or ends (the end of a song, a
// skip, another input on air, a drain, its own end) the decode thread hands over what
// was gathered, however little, with handOverGathered, so nothing is held back.
//
// Both waits block on condition variables, woken when the last pending count reaches
// 0, a block is handed over, an encoder unregisters or the stop flag is set
// (stopFlagWaker).
// Unregistering works from any thread: a waiting delivery stops counting that encoder.
//
// Every block's levels go to the VU meter first (gVU, the level streams), before the
// hub's lock is taken.
//
// Lock order: the DSP registry's lock, then the VU meter's, then the hub's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "audio/dsp/crossfader.h"
#include "audio/dsp/resampler.h"
#include "foundation/threading.h"

class encoderBase; // the encoders' interface, defined with the encoders

// One registered encoder's hand-off record: its crossfader (the base, present even
// while crossfading is off), its converter from the decoded format and its block.
class encoderPcmBuffer : public crossfader {
public:
    static constexpr uint32_t kBlockBytes = 12582912; // 12 MiB

    // Throws what the converter or the crossfader throws for an unusable format.
    encoderPcmBuffer(uint32_t crossfadeSeconds, int sampleRate, int channels);

    resampler m_converter;
    std::unique_ptr<uint8_t[]> m_block;
    uint8_t *m_readPosition;
    const uint32_t m_capacity = kBlockBytes;
    uint32_t m_available = 0;
    // Bytes at the block's start gathered for the next hand-off, not yet the encoder's;
    // only while nothing is pending.
    uint32_t m_gathered = 0;
};

class decodedDataHub {
public:
    static constexpr uint32_t kConversionScratchBytes = 6291456; // 6 MiB
    static constexpr uint32_t kCrossfadeScratchBytes = 1048576;  // 1 MiB
    // Audio gathered before the encoders are handed it: waking every encoder and the
    // decode thread for each 23 ms decoder block costs more than the encoding itself,
    // and much more would add to each output's lead over the decoder.
    static constexpr int kHandOffMs = 100;

    decodedDataHub();
    ~decodedDataHub();
    decodedDataHub(const decodedDataHub &) = delete;
    decodedDataHub &operator=(const decodedDataHub &) = delete;

    // std::logic_error "registerEncoder Attempt to register null encoder" /
    // "registerEncoder Encoder is already registered"; the converter's
    // "configure unsupported format R/C" for a format it cannot make. The crossfade
    // line has the length of option xfade at this moment.
    void registerEncoder(encoderBase *encoder, int sampleRate, int channels);
    // std::logic_error "unregisterEncoder Attempt to unregister null encoder" /
    // "unregisterEncoder Encoder is not registered". Wakes every waiter.
    void unregisterEncoder(encoderBase *encoder);
    bool isRegistered(encoderBase *encoder);
    // How many encoders are registered.
    size_t encoderCount();

    // Data operations of an encoder's own thread; std::logic_error
    // "<operation> could not find encoder" for an unknown encoder.
    const int16_t *encoderDataPtr(encoderBase *encoder);
    uint32_t encoderDataAvailable(encoderBase *encoder);
    // std::logic_error "encoderDataConsumed attempt to consume more data than exists"
    // (nothing changes) when bytes is more than is pending.
    void encoderDataConsumed(encoderBase *encoder, uint32_t bytes);
    // Waits up to ms milliseconds (-1: without limit) for a pending block; returns the
    // pending byte count, 0 after the time or once the stop flag is set.
    // "waitForEncoderData could not find encoder" when the encoder is not (or no
    // longer) registered.
    uint32_t waitForEncoderData(encoderBase *encoder, int ms);

    // The delivery: applies a pending time shift (gTimeShift), then distributes. A block
    // of any size is taken: one whose conversion some encoder's block cannot hold goes
    // out in several hand-offs, each waited for as waitUntilConsumed waits (what was
    // gathered first, when the block does not fit beside it).
    void setDecodedData(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
    // Distributes one block to every registered encoder, replacing what was pending
    // (a delivery that did not wait for it). Each encoder's share is converted (and
    // crossfaded) through the scratch areas in pieces that fit them and gathered in its
    // block behind what was gathered before; once kHandOffMs of audio has come since the
    // last hand-off, every encoder is handed what it gathered. std::runtime_error
    // "_setDecodedData data overrun: ..." with the sizes when the result could pass the
    // room left in an encoder's 12 MiB block; then no encoder gets the block.
    void _setDecodedData(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
    // Hands every encoder what was gathered for it, however little, and wakes it.
    void handOverGathered();

    // True when no registered encoder has bytes pending (also when none is registered).
    bool allConsumed();
    // Returns once allConsumed is true or the stop flag is set.
    void waitUntilConsumed();

    // Starts a fade in every encoder's crossfader; nothing while crossfading is off.
    void startCrossfade();
    bool crossfadeActive() const { return m_crossfade.load(); }
    void setCrossfade(bool on) { m_crossfade.store(on); }

private:
    encoderPcmBuffer *find(encoderBase *encoder, const char *operation);
    // One encoder's share of a block, under the lock.
    void distribute(encoderPcmBuffer &b, uint32_t room, bool fade, const int16_t *samples, uint32_t bytes);
    // _setDecodedData under the lock; true when it handed blocks over.
    bool distributeLocked(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
    // The most input bytes of this format whose conversion every encoder's block holds:
    // behind what it gathered, or in the whole block.
    uint32_t largestHandOff(int sampleRate, int channels, bool behindGathered);
    // True when some encoder got a block.
    bool handOverLocked();
    bool allConsumedLocked() const;

    std::unique_ptr<int16_t[]> m_conversionScratch;
    std::unique_ptr<int16_t[]> m_crossfadeScratch;
    Vantor_namespace::mutex m_lock;
    conditionVariable m_consumed; // the decode thread waits on it
    conditionVariable m_data;     // the encoder threads wait on it
    // Setting the stop flag ends both waits at once.
    stopFlagWaker m_consumedAtStop{m_lock, m_consumed};
    stopFlagWaker m_dataAtStop{m_lock, m_data};
    std::map<encoderBase *, std::unique_ptr<encoderPcmBuffer>> m_encoders;
    // Seconds of decoded audio gathered since the last hand-off.
    double m_gatheredSeconds = 0;
    std::atomic<bool> m_crossfade{false};
};

// The run's hub: created at start-up before any encoder, deleted at the end of the
// run after every encoder has gone.
extern decodedDataHub *gDecodedDataHub;

// Seconds of audio the operator asked to skip (> 0) or to insert as silence (< 0);
// the hub uses it up. The hub writes back by compare-and-swap, so a value set by the
// operator meanwhile is never overwritten. Its size counts up to 3600 s.
extern std::atomic<double> gTimeShift;
constexpr double kMaxTimeShiftSeconds = 3600.0;
