/*
 * Reads 16-bit PCM from a WAV file or from the capture ring and passes it on without decoding.
 * openFile checks the header, limits the data size to what the file holds and leaves the FILE at
 * the first sample; diskDecode reads on from there and counts m_remaining down. captureDecode uses
 * none of that file state, only the shared block buffer, and takes its format from the
 * configuration on each call. Errors are thrown as std::runtime_error.
 */
#include "audio/decoders/decwav.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "audio/decoded_data_hub.h"
#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/threading.h"

namespace {

// The formats the PCM hub carries.
bool usableChannels(long c) { return c == 1 || c == 2; }
bool usableRate(long r) { return r >= 8000 && r <= 96000; }

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift, since a top byte of 0x80 or more would not fit a signed
// int shifted by 24. The bytes 44 AC 00 00 give 44100.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool read4(FILE *f, uint8_t *out) { return std::fread(out, 1, 4, f) == 4; }

[[noreturn]] void fail(const std::string &text) { throw std::runtime_error(text); }

} // namespace

decwav::decwav() : m_buffer(new uint8_t[kBlockBytes]) {}

decwav::~decwav() = default;

audioLength decwav::getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) {
    m_sink = sink;
    uint64_t bytes = 0;
    double seconds = 0.0;
    openFile(path, file, tags, bytes, seconds);
    return audioLength(bytes, seconds);
}

void decwav::openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) {
    m_path = path;
    if (!file) fail("Bad WAV file. No RIFF chunk");
    fseeko(file, 0, SEEK_SET);

    uint8_t word[4];
    if (!read4(file, word)) fail("Bad WAV file. No RIFF chunk");
    if (std::memcmp(word, "RIFF", 4) != 0) fail("BAD WAV file. No RIFF chunk");
    // The RIFF size only has to be present; its value is overwritten by the next read, and the
    // walk below follows the chunk sizes.
    if (!read4(file, word)) fail("BAD WAV file. RIFF chunk has no size");
    if (!read4(file, word) || std::memcmp(word, "WAVE", 4) != 0)
        fail("BAD WAV File. RIFF CHUNK does not have WAVE designator");

    m_format = wavFormat();
    bool haveFormat = false, haveData = false;
    uint64_t storedDataSize = 0;
    // Stops as soon as both chunks are known, so a chunk behind them is not looked at. If "data"
    // comes first, its stored size must be right, because "fmt " is searched for behind it.
    while (!haveFormat || !haveData) {
        uint8_t id[4];
        if (!read4(file, id)) fail("BAD WAV File. Missing fmt or data chunk");
        uint8_t sizeBytes[4];
        if (!read4(file, sizeBytes))
            fail("BAD WAV File. Chunk " + std::string(reinterpret_cast<const char *>(id), 4) + " is missing size");
        const uint64_t size = le32(sizeBytes);
        const off_t body = ftello(file);
        if (body < 0) fail("BAD WAV File. Missing fmt or data chunk");
        if (std::memcmp(id, "fmt ", 4) == 0) {
            // Zeroed first, so that fields a short read does not reach are 0.
            uint8_t f[16] = {};
            (void)std::fread(f, 1, sizeof f, file);
            m_format.formatTag = le16(f);
            m_format.channels = le16(f + 2);
            m_format.sampleRate = le32(f + 4);
            m_format.byteRate = le32(f + 8);
            m_format.blockAlign = le16(f + 12);
            m_format.bitsPerSample = le16(f + 14);
            haveFormat = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            m_dataOffset = static_cast<uint64_t>(body);
            storedDataSize = size;
            haveData = true;
        }
        // Seeks from the start of the body, so it does not matter how much of the chunk was read.
        // Chunks are padded to even length: a body of 5 bytes at offset 44 puts the next chunk at
        // 50. The 64-bit sum cannot wrap, even for a size of 0xFFFFFFFF.
        if (fseeko(file, static_cast<off_t>(static_cast<uint64_t>(body) + size + (size & 1)), SEEK_SET) != 0)
            fail("BAD WAV File. Missing fmt or data chunk");
    }

    if (m_format.formatTag != 1) fail("BAD WAV File. Only raw PCM data is supported.");
    if (m_format.bitsPerSample != 16) fail("BAD WAV File. Only 16 bit samples are supported.");
    if (!usableChannels(m_format.channels))
        fail("BAD WAV File. Bad channel count (" + std::to_string(m_format.channels) + ")");
    if (!usableRate(m_format.sampleRate))
        fail("BAD WAV File. Bad sample rate (" + std::to_string(m_format.sampleRate) + ")");

    // The stored size may be a placeholder (streamed writers leave 0xFFFFFFFF) or
    // promise more than the file holds: take what is really there, in whole frames.
    uint64_t dataSize = storedDataSize;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        if (end >= 0) {
            // For a placeholder size, data at offset 44 and a file of 1,000,044 bytes, this gives
            // 1,000,000. If the end cannot be found, the stored size stays in use.
            const uint64_t after = static_cast<uint64_t>(end) > m_dataOffset ? static_cast<uint64_t>(end) - m_dataOffset : 0;
            dataSize = std::min(dataSize, after);
        }
    }
    // The checks above leave 1 or 2 channels, so frame is 2 or 4 and the modulo has no zero
    // divisor. A stereo size of 10,001 becomes 10,000.
    const uint32_t frame = m_format.channels * 2u;
    dataSize -= dataSize % frame;

    // The walk and the size check moved the position. diskDecode does not seek, so nothing else
    // may move this FILE between its calls.
    if (fseeko(file, static_cast<off_t>(m_dataOffset), SEEK_SET) != 0) fail("BAD WAV File. Missing fmt or data chunk");
    m_dataSize = dataSize;
    m_file = file;
    m_eof = false;
    m_remaining = m_dataSize;

    // Uses the header's own byte rate, which is not checked against rate and channels: 1,764,000
    // bytes at 176,400 per second give 10 s. With 0, seconds keeps the caller's value.
    if (m_format.byteRate == 0)
        WLOG("[wav decode] Could not calculate file length" + namingFile("", path));
    else
        seconds = static_cast<double>(m_dataSize) / static_cast<double>(m_format.byteRate);
    tags.clear();
    bytes = m_dataSize;
}

// The call that finds the end still goes to the sink, with 0 bytes, so a sink must accept an empty
// block. Before openFile the channel count is 0 and nothing is read.
bool decwav::diskDecode() {
    const uint32_t frame = m_format.channels * 2u;
    size_t got = 0;
    if (m_file && frame) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, m_remaining));
        got = std::fread(m_buffer.get(), 1, n, m_file);
        got -= got % frame; // a short read never splits a frame
    }
    // A read error or a rest shorter than one frame also ends the file here, without an exception.
    m_eof = (got == 0);
    m_remaining -= got;
    if (m_sink)
        m_sink(static_cast<int>(m_format.sampleRate), m_format.channels, reinterpret_cast<const int16_t *>(m_buffer.get()),
               static_cast<uint32_t>(got));
    return !m_eof;
}

// Returns true on every call that does not throw, so the capture has no end of its own. The
// options are read anew each time, and a changed format applies from the next block.
bool decwav::captureDecode() {
    const int rate = gConfig.capturesamplerate();
    const int channels = gConfig.capturechannels();
    if (!usableChannels(channels) || !usableRate(rate))
        fail("Bad capture format " + std::to_string(rate) + "/" + std::to_string(channels));

    const uint32_t frame = static_cast<uint32_t>(channels) * 2u;
    uint32_t n = 0;
    if (gCaptureBuffer) {
        uint32_t wanted = std::min(kBlockBytes, gCaptureBuffer->lockedFill());
        wanted -= wanted % frame; // a part frame waits for the rest
        if (wanted) n = gCaptureBuffer->read(m_buffer.get(), wanted);
    }
    // Waits before the registry lock is taken, so an idle capture does not hold up other users of
    // the lock. The chain below runs even with 0 bytes.
    if (n == 0) selectSleep(0, 10000);

    if (!gDspRegistry) throw std::runtime_error("captureDecode no DSP registry");
    // Held until the method returns, so the chain is looked up and run under the same lock.
    stackLock sl(gDspRegistry->lock());
    runDspChain(*gDspRegistry, gDspRegistry->captureChain(), rate, channels, reinterpret_cast<const int16_t *>(m_buffer.get()),
                n, hubPcmSink());
    return true;
}

// fail does not return, which is why the bool methods here need no return value.
void decwav::djDecode() { fail("WAV decoder cannot be used for a DJ source"); }
bool decwav::djFinalize() { fail("WAV decoder cannot be used for a DJ source"); }
void decwav::relayDecode() { fail("WAV decoder cannot be used for a Beacon source"); }
bool decwav::relayFinalize() { fail("WAV decoder cannot be used for a Beacon source"); }
