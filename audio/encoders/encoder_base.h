// The encoder interfaces and the rules both encoders share.
//
// encoderBase is what an encoder is: setup once, then either a thread body fed by the
// PCM hub (endpoint encoders, made by makeEncoderThread) or demand_process calls from
// one caller (on-demand encoders, made by makeEncoder, never at the hub).
// abstractEncoder is what the endpoint manager holds: a thread to start and join, the
// output ring the broadcasters read, and the configured bit rate.
//
// An endpoint encoder registers at the hub in its constructor, so from then on the
// decode thread waits for it to take each block; when its thread body ends, for
// whatever reason, it leaves the hub at once so that a dead encoder never holds back
// the other endpoints. The destructor leaves the hub if the body never ran.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/buffers.h"

struct endpointRecord;

// Size of every encoder's output ring; it is filled only up to the lead bound below.
constexpr uint32_t kEncoderOutputBufferSize = 262144;
// How far an encoder writes ahead of what its broadcaster has sent, in seconds of audio
// at the output's bit rate: the live edge. A skip, a DJ or a relay reaches every server
// about this much later, whatever its bit rate; less would let a short hiccup of the
// decode thread starve the servers.
constexpr int kLeadBoundSeconds = 2;
// PCM consumed before the measured bit rate is first stored.
constexpr uint64_t kMeasuredBitrateThreshold = 1000000;
// The longest single sleep of an encoder's back-off after a failure, so that it sees
// the stop flag in time (its waits for PCM and for room end at the stop flag at once).
constexpr int kEncoderWaitSliceMs = 50;

// The bit rate, bits per second, at which the audio of an endpoint with this configured
// bit rate is paced and its lead bounded.
int endpointBitsPerSecond(int configuredBitrate);
// kLeadBoundSeconds of audio at that rate in bytes: at least 1, at most the output ring.
uint32_t leadBoundBytes(int configuredBitrate);

class encoderBase {
public:
    // With registerAtHub, registers at gDecodedDataHub for this rate and channel count
    // (the hub's std::logic_error passes on, nothing registered).
    encoderBase(bool registerAtHub, int sampleRate, int channels);
    virtual ~encoderBase();
    encoderBase(const encoderBase &) = delete;
    encoderBase &operator=(const encoderBase &) = delete;

    // Opens and configures the codec; std::runtime_error on failure.
    virtual void setup() = 0;
    virtual void hook() {}
    // Encodes bytes of interleaved 16-bit PCM (whole sample frames) at the encoder's
    // rate and channel count into out, at most outCapacity bytes; returns the bytes
    // written. bytes 0 flushes. Errors are std::runtime_error "demand_process ...".
    virtual unsigned demand_process(const int16_t *pcm, unsigned bytes, uint8_t *out, unsigned outCapacity) = 0;
    virtual encoderOutputBuffer *outputBuffer() = 0;
    // The configured bit rate, bits per second (not the measured one).
    virtual int bitrate() const = 0;

    bool registered() const { return m_registered; }

protected:
    // The thread body's PCM and output waits. Each returns false when the stop flag
    // ends the wait; cycles counts the waits that had to block. The output wait lets a
    // block in once the ring holds less than its lead bound (set by the constructors,
    // less what the kernel holds beyond the ring) and has room for the whole block, and
    // is woken only then; while the broadcaster is stalled and others send, the ring
    // makes room by dropping its oldest bytes. The PCM wait returns once a block is pending and the ring has
    // room for about what it encodes to at the bit rate: the block stays at the hub
    // meanwhile, so that an encoder waiting for its broadcaster holds no audio beyond
    // its ring (the decode thread waits for it there).
    bool waitForPcm(uint32_t &available, int &cycles);
    const uint8_t *pcmData();
    void pcmConsumed(uint32_t bytes);
    static bool waitForRoom(encoderOutputBuffer &buffer, uint32_t bytes, int &cycles);
    // Stores the measured bit rate once more than the threshold of PCM went in.
    static void updateMeasuredBitrate(encoderOutputBuffer &buffer, uint64_t bytesIn, uint64_t bytesOut,
                                      int sampleRate, int channels);
    // Called as the thread body ends.
    void leaveHub();

    bool m_registered;

private:
    // Bytes of the output ring that pcmBytes of this encoder's PCM are expected to take.
    uint32_t expectedOutputBytes(uint32_t pcmBytes);

    const int m_pcmRate;
    const int m_pcmChannels;
};

// A threaded endpoint encoder as its owner sees it.
class abstractEncoder {
public:
    virtual void start() = 0;
    virtual int join() = 0;
    virtual encoderOutputBuffer *outputBuffer() = 0;
    virtual int bitrate() const = 0;
    virtual ~abstractEncoder() = default;
};

// An encoder X (mp3enc, aacenc) on its own thread: Tthread<X> runs X::run().
template <class X>
class specific_encoder : public Tthread<X>, public abstractEncoder {
public:
    template <class... A>
    explicit specific_encoder(A... args) : Tthread<X>(args...) {}
    // Joins before any part goes, even when the owner forgot to.
    ~specific_encoder() override { thread_CORE::join(); }

    // "thread::start() - Already exists" on a second start.
    void start() override { Tthread<X>::start(); }
    int join() override { return thread_CORE::join(); }
    encoderOutputBuffer *outputBuffer() override { return X::outputBuffer(); }
    int bitrate() const override { return X::bitrate(); }
};

// The encoder an endpoint's encoder text names ("mp3", "mpeg", "aacp"), or null for
// any other text. makeEncoder's encoder is never at the hub; makeEncoderThread's is
// registered and not yet started. Both return objects the caller deletes.
encoderBase *makeEncoder(const endpointRecord &ep);
abstractEncoder *makeEncoderThread(const endpointRecord &ep);

// What the encoders would refuse in an endpoint's settings: the endpoint option at
// fault ("encoder" for a text no factory serves, "samplerate", "channels", "bitrate",
// "mp3quality", "mp3mode", "aacformat"), its value as text and why, naming the values
// that are taken. All empty when the settings are taken.
struct encoderSettingsProblem {
    std::string option, value, reason;
};
encoderSettingsProblem encoderSettingsCheck(const endpointRecord &ep);
// The served encoder texts, "mp3, mpeg, aacp".
std::string encoderTypeNames();
// The reason alone, or "" when the libraries take the settings (also for encoder
// texts that no factory serves).
std::string encoderSettingsError(const endpointRecord &ep);

// The bit rate this endpoint is paced at, bits per second: its bitrate, except that a
// VBR MP3 endpoint given bitrate 0 is paced at its VBR level's nominal rate (until the
// encoder has measured its own, which the outputs then use).
int pacedBitrate(const endpointRecord &ep);
