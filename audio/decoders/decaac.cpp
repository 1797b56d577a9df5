/*
 * Carries AAC bytes from a file or an input ring through a staging buffer into the kit, and hands
 * the sink at most one decoded block per call. openFile has to run before diskDecode, because it
 * sets the file position, the byte budget and the first staged data. Two flags steer the end: one
 * says the file gave its last byte, the other that the kit takes no more input. Kit errors leave
 * as exceptions, except while a live feed is being finalised, where they just end it.
 */
#include "audio/decoders/decaac.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "metadata/id3_reader.h"

void checkKitStatus(int32_t status, const std::string &prefix) {
    if (status == kAacPlusOk || status == kAacPlusNoFrame) return;
    throw std::runtime_error(prefix + " " + aacPlusDecGetErrorText(status));
}

// Owns the kit handle and both buffers, but only borrows the FILE, which the caller closes after
// deleting the decoder.
class decaac::impl {
public:
    impl() : m_staging(kStagingBytes), m_outBuffer(new uint8_t[kOutBytes]) { openDecoder(); }
    ~impl() { closeDecoder(); }

    void closeDecoder() {
        if (m_decoder) aacPlusDecClose(m_decoder);
        m_decoder = nullptr;
    }

    // Any handle from before is closed first, and the end mark is cleared so that feedKit takes
    // bytes again.
    void openDecoder() {
        closeDecoder();
        m_streamEnded = false;
        // The 2 asks for two bytes per sample, which decodeOne relies on when it passes the output
        // on as int16_t.
        checkKitStatus(aacPlusDecEasyOpen(&m_decoder, 0, 2), " aacPlusDecEasyOpen() failed");
        aacPlusSettings *settings = aacPlusDecGetDecoderSettingsHandle(m_decoder);
        if (!settings) throw std::runtime_error(std::string("openDecoder") + " aacPlusDecGetDecoderSettingsHandle() failed");
        settings->field[1] = 1;
        settings->field[3] = 1;
        // The two fields set above take effect through this call, so it has to follow them.
        checkKitStatus(aacPlusDecSetDecoderSettings(m_decoder), " aacPlusDecSetDecoderSettings() failed");
    }

    uint32_t readFile(uint8_t *dst, uint32_t space) {
        // No room is not the end of the file, so this returns before m_inputEnded can be set.
        if (m_inputEnded || space == 0 || !m_file) return 0;
        // m_remaining caps the read, so a tag behind the audio never reaches the kit. Once it is 0
        // the read asks for nothing, gets 0, and marks the input as ended.
        const size_t n = std::fread(dst, 1, static_cast<size_t>(std::min<uint64_t>(m_remaining, space)), m_file);
        m_inputEnded = (n == 0);
        m_remaining -= std::min<uint64_t>(n, m_remaining);
        return static_cast<uint32_t>(n);
    }

    uint32_t feedKit(const uint8_t *bytes, uint32_t count) {
        // After the end mark nothing is taken, and the caller's bytes stay where they are.
        if (m_streamEnded) return 0;
        if (count == 0) m_streamEnded = true; // the empty block marks the end of the input
        aacPlusFeedDesc d{count, 0, 0};
        checkKitStatus(aacPlusStreamFeed(m_decoder, bytes, &d), " aacPlusStreamFeed() failed");
        // May be less than count, as the kit takes only what fits.
        return d.taken;
    }

    // One frame into sink; the status of the decode call. true in delivered when a
    // block went out.
    int32_t decodeOne(const char *operation, pcmSinkFunction sink, bool &delivered, bool deliver = true) {
        delivered = false;
        aacPlusOutDesc d{kOutBytes, 0, 0};
        const int32_t status = aacPlusStreamDecode(m_decoder, m_outBuffer.get(), &d, 0, 0);
        checkKitStatus(status, " calling aacPlusStreamDecode()");
        // With deliver false, output that comes together with kAacPlusNoFrame is withheld;
        // otherwise whatever was produced goes out.
        if (d.produced > 0 && !(status == kAacPlusNoFrame && !deliver)) {
            // Asked for after the decode, since rate and channels are those of the frame just
            // decoded and can differ from the stream's header.
            const aacPlusStreamInfo *info = aacPlusDecGetStreamInfo(m_decoder);
            if (!info) throw std::runtime_error(std::string(operation) + " Error getting decoded stream information");
            if (sink)
                sink(static_cast<int>(info->sampleRate), static_cast<int>(info->channels),
                     reinterpret_cast<const int16_t *>(m_outBuffer.get()), d.produced);
            // Set even when the sink is null, so callers that loop on this flag still see
            // progress.
            delivered = true;
        }
        return status;
    }

    void drainIntoKit() {
        m_staging.drainTo([this](const uint8_t *bytes, uint32_t count) { return feedKit(bytes, count); });
    }

    void openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) {
        m_path = path;
        uint64_t size = 0;
        // If the size cannot be found it stays 0, and then no audio is read.
        if (file && fseeko(file, 0, SEEK_END) == 0) {
            const off_t end = ftello(file);
            if (end > 0) size = static_cast<uint64_t>(end);
        }
        unsigned int tagSize = 0, tagOffset = 0;
        uint64_t audio = size;
        if (!file || !readId3Tags(path, file, tagSize, tagOffset, tags)) {
            // Without tags the whole file counts as audio, and the position goes back to the start
            // because the tag reader may have moved it.
            tags.clear();
            tagSize = tagOffset = 0;
            if (file) fseeko(file, 0, SEEK_SET);
        } else {
            audio = size > tagSize ? size - tagSize : 0;
            // A tag at offset 0 is skipped; one further on is left out by the byte budget. For
            // 5,000,000 bytes with a 128-byte tag at the end, reading starts at 0 and stops after
            // 4,999,872.
            fseeko(file, tagOffset != 0 ? 0 : static_cast<off_t>(tagSize), SEEK_SET);
        }
        m_remaining = audio;
        m_file = file;
        m_inputEnded = false;
        m_staging.reset();
        m_staging.fillFrom([this](uint8_t *to, uint32_t room) { return readFile(to, room); }, true);

        std::unique_ptr<uint8_t[]> window(new uint8_t[kDurationWindowBytes]);
        // Only peeked at, so the frames measured here are still there to be decoded.
        const uint32_t n = m_staging.peek(window.get(), kDurationWindowBytes);
        const frameHeaderInfo info = parseAacFrameHeader(window.get(), n);
        if (info.valid && info.bitrate > 0) {
            // 4,000,000 audio bytes at 128,000 bits per second give 32,000,000 / 128,000 = 250
            // seconds.
            seconds = static_cast<double>(audio) * 8.0 / static_cast<double>(info.bitrate);
            bytes = audio;
        } else {
            // bytes and seconds keep the caller's values, which are 0 when the call comes from
            // getFileInfo.
            WLOG("[aacp decode] Could not calculate file duration" + namingFile("", path));
        }
    }

    bool diskDecode() {
        // The file is read again only when the staging buffer is quite empty.
        if (m_staging.pending() == 0 && !m_inputEnded) {
            m_staging.reset();
            m_staging.fillFrom([this](uint8_t *to, uint32_t room) { return readFile(to, room); }, true);
        }
        if (m_staging.pending() != 0 || !m_streamEnded) drainIntoKit();
        bool delivered = false;
        decodeOne("diskDecode", m_sink, delivered);
        if (delivered) return true;
        // A pass without a block is no end while the file has more to give: the kit may need more
        // bytes for a whole frame, so the caller should call again.
        return !m_inputEnded;
    }

    void feedDecode(uint32_t (*reader)(uint8_t *, uint32_t), pcmSinkFunction sink) {
        if (m_staging.pending() == 0) {
            m_staging.reset();
            m_staging.fillFrom([reader](uint8_t *to, uint32_t room) { return reader(to, room); }, true);
        }
        // A quiet ring must not end the stream: an empty block would mark the end of the input,
        // and feedKit would then refuse all that arrives later.
        if (m_staging.pending() == 0) return;
        drainIntoKit();
        bool delivered = false;
        decodeOne("feedDecode", sink, delivered);
    }

    // Returns true after each block so that the caller comes back for the next, and false once the
    // kit has run dry. m_streamEnded keeps later calls at false.
    bool feedFinalize(pcmSinkFunction sink) {
        if (m_streamEnded) return false;
        try {
            // Every pass either delivers, or the kit used a frame, or bytes moved from
            // the staging buffer into the kit: the loop ends.
            while (true) {
                if (m_staging.pending() != 0) drainIntoKit();
                bool delivered = false;
                const int32_t status = decodeOne("feedFinalize", sink, delivered, false);
                if (delivered) return true;
                if (status == kAacPlusNoFrame) {
                    // Still staged bytes: the kit wants more of them, the stream goes on.
                    if (m_staging.pending() != 0) continue;
                    m_streamEnded = true;
                    return false;
                }
                // A frame without output (the library's first): on to the next.
            }
        } catch (...) {
            // An error at this stage ends the stream without reaching the caller.
            m_streamEnded = true;
            return false;
        }
    }

    aacPlusHandle m_decoder = nullptr;
    std::string m_path;
    stagingBuffer m_staging;
    // Audio bytes of the file not yet read, tag excluded.
    uint64_t m_remaining = 0;
    FILE *m_file = nullptr;
    bool m_inputEnded = false;
    // Set when the end was marked to the kit or finalising is over; openDecoder clears it.
    bool m_streamEnded = false;
    std::unique_ptr<uint8_t[]> m_outBuffer;
    // Used by diskDecode alone; the live paths pass their own sink.
    pcmSinkFunction m_sink = nullptr;
};

decaac::decaac() : m_impl(new impl) {}
decaac::~decaac() = default;

audioLength decaac::getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) {
    if (!m_impl) return audioLength();
    m_impl->m_sink = sink;
    uint64_t bytes = 0;
    double seconds = 0.0;
    m_impl->openFile(path, file, tags, bytes, seconds);
    return audioLength(bytes, seconds);
}

void decaac::openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) {
    // m_sink is not touched here, so without getFileInfo it is null and decoded blocks go nowhere.
    if (m_impl) m_impl->openFile(path, file, tags, bytes, seconds);
}

bool decaac::diskDecode() { return m_impl ? m_impl->diskDecode() : false; }
void decaac::djDecode() {
    if (m_impl) m_impl->feedDecode(&readDjFeed, &djPcmSink);
}
bool decaac::djFinalize() { return m_impl ? m_impl->feedFinalize(&djPcmSink) : false; }
void decaac::relayDecode() {
    if (m_impl) m_impl->feedDecode(&readRelayFeed, &relayPcmSink);
}
bool decaac::relayFinalize() { return m_impl ? m_impl->feedFinalize(&relayPcmSink) : false; }
bool decaac::captureDecode() { throw std::runtime_error("aac decoder cannot be used for a capture source"); }
bool decaac::captureFinalize() { throw std::runtime_error("aac decoder cannot be used for a capture source"); }
