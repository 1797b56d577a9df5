/*
 * Turns 16-bit PCM into MP3 bytes on two paths that share one kit handle and one sample buffer. On
 * the thread path, run calls body, which loads pieces from the hub, encodes them and writes the
 * result into the output ring until it is stopped. On the demand path, the caller runs setup
 * first, passes PCM to demand_process and ends with a call of zero bytes to flush. Neither path
 * locks the buffer or the handle, so one object must serve one path at a time.
 */
#include "audio/encoders/mp3enc.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"

namespace {

// The random number helps to tell apart the log lines of encoders with equal settings.
std::string makeTag(int sampleRate, int channels, int bitrate) {
    return "[MP3ENC] " + tos(rand()) + "/" + tos(sampleRate) + "/" + tos(channels) + "/" + tos(bitrate);
}

// The two texts are joined without a separator, so what has to begin with a space.
[[noreturn]] void fail(const char *op, const std::string &what) {
    throw std::runtime_error(std::string(op) + what);
}

} // namespace

// Stores the settings only. The kit is opened later in mp3Setup, so bad settings do not throw
// here.
mp3enc::mp3enc(bool registerAtHub, int sampleRate, int channels, int bitrate, int mp3quality, int mp3mode)
    : encoderBase(registerAtHub, sampleRate, channels),
      m_handle(new mp3sEncHandle(nullptr)),
      m_circBuff(kEncoderOutputBufferSize),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitrate(bitrate),
      m_mp3quality(mp3quality),
      m_mp3mode(mp3mode),
      m_tag(makeTag(sampleRate, channels, bitrate)) {
    m_circBuff.setFillLimit(leadBoundBytes(bitrate));
}

mp3enc::~mp3enc() {
    // Also guards the division below. Only body counts bytes, so an object used on demand logs no
    // summary.
    if (m_bytesIn != 0) {
        // Sixteen is 8 bits per byte times 2 bytes per sample. One second of 44100 Hz stereo is
        // 176400 bytes in, and with 16000 bytes out this gives 128000 bit/s.
        uint64_t bps = m_bytesOut * 16u * static_cast<uint64_t>(m_sampleRate) * static_cast<uint64_t>(m_channels) /
                       m_bytesIn;
        ILOG(m_tag + " bIn=" + tos(m_bytesIn) + " bOut=" + tos(m_bytesOut) + " bps=" + tos(bps) +
             " Bps=" + tos(bps / 8));
    }
    if (*m_handle) {
        mp3sEncClose(*m_handle);
        *m_handle = nullptr;
    }
}

void mp3enc::setup() { mp3Setup(); }

void mp3enc::mp3Setup() {
    // A repeated call keeps the open instance and the stream state in it.
    if (*m_handle) return;
    // Allocated here and not in the constructor, because demand_process takes a null m_pcm as the
    // sign that setup has not run.
    if (!m_pcm) m_pcm.reset(new int16_t[kPcmSamples]);
    mp3sEncLibraryInfo info = mp3sEncGetLibraryInfo();
    ILOG(m_tag + " MP3s Encoder V" + info.version + " (build " + info.build + ")");
    std::string why = mp3sEncSettingsError(m_sampleRate, m_bitrate, m_channels, m_mp3quality, m_mp3mode);
    // Only logs the readable reason. Mp3sEnc_Open repeats the check, and its code leads to the
    // exception.
    if (!why.empty()) WLOG(m_tag + " " + why);
    int r = Mp3sEnc_Open(m_handle.get(), m_sampleRate, m_bitrate, m_channels, m_mp3quality, m_mp3mode);
    if (r != 0) fail("mp3Setup", " Error opening mp3 encoder instance. code=" + tos(r));
    if (mp3sEncInitialise(*m_handle, &m_srfnf) != 0) fail("mp3Setup", " Error initializing mp3 encoder instance.");
}

uint32_t mp3enc::convert(const uint8_t *pcm, uint32_t bytes) {
    // The cap of 65536 bytes gives 32768 samples, exactly the size of m_pcm. An odd last byte is
    // left out: 5 bytes give 2 samples.
    uint32_t samples = std::min(bytes, kMaxPieceBytes) / 2;
    int16_t *dst = m_pcm.get();
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, pcm, static_cast<size_t>(samples) * 2);
    } else {
        // The low byte comes first, so the bytes 0x34 0x12 become 0x1234.
        for (uint32_t i = 0; i < samples; ++i)
            dst[i] = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                                          (static_cast<uint16_t>(pcm[2 * i + 1]) << 8));
    }
    return samples;
}

// Takes all the PCM given and returns the number of bytes stored in out, or throws when out is
// full too early. Encoded bytes that did not fit may stay in the kit's queue for the next call.
unsigned mp3enc::demand_process(const int16_t *pcm, unsigned bytes, uint8_t *out, unsigned outCapacity) {
    if (outCapacity == 0) fail("demand_process", " output buffer exceeded");
    // A stereo frame is 4 bytes. The test for channels above 0 keeps the remainder from dividing
    // by zero.
    if (m_channels > 0 && bytes % (2u * static_cast<unsigned>(m_channels)) != 0)
        fail("demand_process", " partial sample frame");
    if (!m_pcm) fail("demand_process", " Encoding failed"); // setup has not run
    unsigned total = 0;
    unsigned remaining = outCapacity;

    if (bytes == 0) {
        // The first round flushes LAME and later rounds drain the queue, until one writes nothing.
        for (;;) {
            m_srfnf = 0;
            int available = 0, written = 0;
            if (Mp3sEnc_EncodeFrame(*m_handle, m_pcm.get(), &available, &m_srfnf, static_cast<int>(std::min(remaining, 0x7fffffffu)), out, &written) != 0)
                fail("demand_process", " Encoding failed");
            total += static_cast<unsigned>(written);
            if (written == 0) return total;
            remaining -= static_cast<unsigned>(written);
            // With capacity 0 the kit would write nothing, which would look like a drained queue,
            // so a full buffer throws first.
            if (remaining == 0) fail("demand_process", " output buffer exceeded");
            out += written;
        }
    }

    const uint8_t *src = reinterpret_cast<const uint8_t *>(pcm);
    unsigned left = bytes;
    for (;;) {
        // Long input goes in pieces: 100000 bytes are taken as 65536 and then 34464.
        uint32_t samples = convert(src, left);
        src += samples * 2;
        left -= samples * 2;
        const int16_t *readPos = m_pcm.get();
        int pending = static_cast<int>(samples);
        // The kit takes no samples while its queue already holds the capacity offered, so the same
        // samples may have to be offered again.
        while (pending > 0) {
            m_srfnf = 0;
            int available = pending, written = 0;
            if (Mp3sEnc_EncodeFrame(*m_handle, readPos, &available, &m_srfnf, static_cast<int>(std::min(remaining, 0x7fffffffu)), out, &written) != 0)
                fail("demand_process", " Encoding failed");
            total += static_cast<unsigned>(written);
            // Tested before the room check, so output that fills out exactly at the end of the
            // input is no error.
            if (left == 0 && available == 0) return total;
            remaining -= static_cast<unsigned>(written);
            if (remaining == 0) fail("demand_process", " output buffer exceeded");
            out += written;
            readPos += pending - available;
            pending = available;
        }
    }
}

// No exception leaves the thread: each one is logged and sets the stop flag. The hub is left after
// a normal end as well as after an error.
int mp3enc::run() {
    try {
        body();
    } catch (const std::exception &e) {
        ELOG(m_tag + " " + e.what());
        setStopFlag(true);
    } catch (...) {
        ELOG(m_tag + " Unknown exception");
        setStopFlag(true);
    }
    leaveHub();
    ILOG(m_tag + " Exiting encoder thread");
    return 0;
}

void mp3enc::body() {
    std::unique_ptr<uint8_t[]> block(new uint8_t[kOutputBlockBytes]);
    uint32_t pending = 0;
    const int16_t *readPos = nullptr;
    // An encoder stopped before it starts does not open LAME at all.
    if (getStopFlag()) return;
    mp3Setup();
    ILOG(m_tag + " mp3 setup complete");
    while (!getStopFlag()) {
        int waitCycles = 0, outWaitCycles = 0;
        uint32_t loaded = 0;
        const uint32_t entry = pending;
        // New PCM is loaded only when the last piece is used up, because convert overwrites m_pcm
        // from its start.
        if (pending == 0) {
            uint32_t available = 0;
            if (!waitForPcm(available, waitCycles)) return;
            loaded = available;
            pending = convert(pcmData(), available);
            readPos = m_pcm.get();
            // Reports only the bytes copied, which can be fewer than available because convert
            // caps a piece.
            pcmConsumed(pending * 2);
        }
        m_srfnf = 0;
        int left = static_cast<int>(pending), written = 0;
        if (Mp3sEnc_EncodeFrame(*m_handle, readPos, &left, &m_srfnf, static_cast<int>(kOutputBlockBytes), block.get(),
                                &written) != 0)
            fail("operator()", " Encoding failed");
        const uint32_t consumed = pending - static_cast<uint32_t>(left);
        m_bytesIn += static_cast<uint64_t>(consumed) * 2;
        m_bytesOut += static_cast<uint64_t>(written);
        if (written > 0) {
            // Waiting for room first is what makes a short write below an internal error and not a
            // full ring.
            if (!waitForRoom(m_circBuff, static_cast<uint32_t>(written), outWaitCycles)) return;
            if (m_circBuff.write(block.get(), static_cast<uint32_t>(written)) != static_cast<uint32_t>(written))
                fail("operator()",
                     " internal error, m_circBuff.write(mp3_output_buffer,output_bytes) != output_bytes");
        }
        updateMeasuredBitrate(m_circBuff, m_bytesIn, m_bytesOut, m_sampleRate, m_channels);
        if (gConfig.mp3encdebug())
            DLOG(m_tag + " wait cycles=" + tos(waitCycles) + " entry bytes=" + tos(entry * 2) +
                 " bytes_loaded_from_link=" + tos(loaded) + " bytes generated=" + tos(written) +
                 " left=" + tos(left * 2) + " srfnf=" + tos(m_srfnf) + " out wait cycles=" + tos(outWaitCycles));
        // When the kit took nothing, consumed is 0 and the next round offers the same samples.
        readPos += consumed;
        pending = static_cast<uint32_t>(left);
    }
}
