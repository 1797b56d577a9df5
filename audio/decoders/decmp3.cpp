/*
 * Decodes MPEG audio by filling the kit's input and then asking it once for PCM, in each pass over
 * a file or a live ring. openFile sets the file position, the read-ahead buffer and m_remaining;
 * readAudio hands those bytes out and diskDecode passes them to the kit. The live methods leave
 * that file state alone: they pick a ring and a sink for feedDecode and feedFinalize. Both paths
 * share the kit handle and the two work buffers, so one instance serves one source at a time.
 * Failures leave as std::runtime_error.
 */
#include "audio/decoders/decmp3.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/threading.h"
#include "foundation/utilities.h"
#include "metadata/id3_reader.h"
#include "metadata/id3v2_frames.h"

namespace {
// Declared noreturn, so a bool method may consist of a call to it without a return statement.
[[noreturn]] void fail(const std::string &text) { throw std::runtime_error(text); }

const char kStuckText[] = "Input full and nothing decoded: a tag or junk longer than the decoder's input";
} // namespace

// When the open fails, the constructor throws and the destructor does not run; the two buffers are
// still freed, because unique_ptr members that were already built are destroyed.
decmp3::decmp3()
    : m_logPrefix("[MP3 DECODE] " + std::to_string(std::rand())), m_inBuffer(new uint8_t[kKitBufferBytes]),
      m_outBuffer(new uint8_t[kKitBufferBytes]) {
    if (mp3decFailed(mp3decOpen(&m_decoder, 0, 0, 0))) {
        m_decoder = nullptr;
        fail("Error opening mp3 decoder instance");
    }
}

decmp3::~decmp3() {
    if (m_decoder) mp3decClose(m_decoder);
}

audioLength decmp3::getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) {
    m_sink = sink;
    uint64_t bytes = 0;
    double seconds = 0.0;
    openFile(path, file, tags, bytes, seconds);
    return audioLength(bytes, seconds);
}

// The FILE is not closed here, and it must stay open as long as diskDecode is called, since
// readAudio refills from it. If no length can be estimated, seconds keeps the value the caller
// gave it.
void decmp3::openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) {
    m_path = path;
    m_readBuffer.reset(new uint8_t[kReadBufferBytes]);
    m_readPos = m_readFill = 0;
    if (!file) fail("IO error reading file " + m_path + ". file appears to be truncated");
    uint64_t size = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        if (end > 0) size = static_cast<uint64_t>(end);
    }
    unsigned int tagSize = 0, tagOffset = 0;
    if (!readId3Tags(path, file, tagSize, tagOffset, tags)) {
        tagSize = tagOffset = 0;
        tags.clear();
    }
    uint64_t start = 0, end = size;
    // A tagOffset of 0 means the tag found lies at the front, so the audio starts behind it. A
    // leading ID3v2 tag found further down replaces start but not end, so a file with tags at both
    // ends loses both.
    if (tagOffset == 0)
        start = tagSize;
    else
        end = tagOffset; // an ID3v1 tag at the end
    // The kit would hold a leading ID3v2 tag whole before the audio after it, and it
    // holds no more than its input: a tag is skipped here by its header, also when its
    // frames could not be read, and an interrupted copy of a song whose tag claims
    // more than the file holds by where its frames really end.
    const id3v2Extent leading = leadingId3v2Extent(file, size);
    if (leading.present) {
        start = leading.end;
        if (leading.claimed > size)
            WLOG(m_logPrefix + " ID3v2 tag claims " + std::to_string(leading.claimed) + " bytes of " +
                 std::to_string(size) + "; the audio is taken from byte " + std::to_string(start) + " on" +
                 namingFile("", path));
    }
    // Tag bounds that meet or cross give 0 instead of wrapping around. For 5,000,000 bytes with a
    // leading tag up to 4,096 and an ID3v1 tag at 4,999,872, the audio is 4,995,776 bytes.
    const uint64_t audio = end > start ? end - start : 0;
    fseeko(file, static_cast<off_t>(start), SEEK_SET);

    // Counts the audio bytes not yet handed out by readAudio, so the block read ahead on the next
    // line is still included. It also keeps a trailing tag from being read as audio.
    m_remaining = audio;
    m_readFill = static_cast<uint32_t>(std::fread(m_readBuffer.get(), 1, std::min<uint64_t>(kReadBufferBytes, audio), file));
    m_readPos = 0;

    // The buffer now begins at the first byte after the tag, where the header is looked for. The
    // length assumes that this bitrate holds throughout: 4,800,000 bytes at 128,000 bit/s give 300
    // s, while a file of varying bitrate gets only an estimate.
    const frameHeaderInfo info = parseMp3FrameHeader(m_readBuffer.get(), m_readFill);
    if (!info.valid || info.bitrate == 0)
        WLOG(m_logPrefix + " Could not calculate file length" + namingFile("", path));
    else
        seconds = static_cast<double>(audio) * 8.0 / static_cast<double>(info.bitrate);
    m_file = file;
    m_eof = false;
    bytes = audio;
}

// Copies from the read-ahead buffer and refills it as it runs dry. It returns less than wanted
// only when the audio is used up, which diskDecode relies on to detect the end; a file that ends
// earlier than openFile measured throws.
int decmp3::readAudio(uint8_t *dst, int wanted) {
    if (wanted <= 0 || !m_readBuffer) return 0;
    int got = 0;
    while (got < wanted) {
        const uint32_t take = std::min<uint32_t>(m_readFill - m_readPos, static_cast<uint32_t>(wanted - got));
        std::copy(m_readBuffer.get() + m_readPos, m_readBuffer.get() + m_readPos + take, dst + got);
        m_readPos += take;
        got += static_cast<int>(take);
        m_remaining -= std::min<uint64_t>(take, m_remaining);
        // With the buffer used up, m_remaining is exactly what is still unread in the FILE. The
        // refill happens at once, even if this request is already satisfied.
        if (m_readPos >= m_readFill) {
            if (m_remaining == 0) return got;
            m_readFill = m_file ? static_cast<uint32_t>(std::fread(m_readBuffer.get(), 1,
                                                                   std::min<uint64_t>(kReadBufferBytes, m_remaining), m_file))
                                : 0;
            m_readPos = 0;
            if (m_readFill == 0) fail("IO error reading file " + m_path + ". file appears to be truncated");
        }
    }
    return got;
}

// Returns true whenever PCM was delivered, also after the input has ended: the kit may hold more
// than one call's output, and the following calls drain it. False comes only from a call without
// PCM.
bool decmp3::diskDecode() {
    uint32_t space = 0;
    if (mp3decFailed(mp3decGetFreeInputSpace(m_decoder, &space))) fail("Error getting free input space in mp3 decoder");
    const int got = readAudio(m_inBuffer.get(), static_cast<int>(std::min(space, kKitBufferBytes)));
    const bool wasEnded = m_eof;
    // Fewer bytes than the kit has room for mean the end: with 131,072 free and 50,000 left, this
    // call sees it. If the last bytes fill the room exactly, a later call that reads 0 bytes sees
    // it.
    m_eof = static_cast<uint32_t>(got) < space;
    if (got > 0) {
        uint32_t used = 0;
        if (mp3decFailed(mp3decFill(m_decoder, m_inBuffer.get(), static_cast<uint32_t>(got), &used)))
            fail("Error calling mp3decFill()");
        // No more than the reported free space was offered, so a partial fill is an error; the
        // bytes not taken would be missing from the stream.
        if (used != static_cast<uint32_t>(got))
            fail("Unexpected result in mp3decFill. amt_used (" + std::to_string(used) + " != amt_loaded(" +
                 std::to_string(got) + ")  mp3FeedAmt=" + std::to_string(space));
    }
    // The kit is told once, on the change to ended, and before the decode below, so that this
    // decode already knows no more input follows.
    if (!wasEnded && m_eof) {
        ILOG(m_logPrefix + " eof");
        if (mp3decFailed(mp3decSetInputEof(m_decoder))) fail("Error calling mp3decSetInputEof()");
    }
    uint32_t produced = 0;
    if (mp3decFailed(mp3decDecode(m_decoder, m_outBuffer.get(), kMaxFilePcmBytes, &produced)))
        fail("Error calling mp3decDecode()");
    if (produced) {
        if (gConfig.mp3decdebug()) DLOG(m_logPrefix + " decoded bytes=" + std::to_string(produced));
        const mp3decStreamInfo *info = mp3decGetStreamInfo(m_decoder);
        if (!info) fail(std::string("diskDecode") + "Error getting decoded stream information");
        // openFile called directly sets no sink; the PCM is then dropped and the call still counts
        // as progress.
        if (m_sink)
            m_sink(static_cast<int>(info->sampleRate), static_cast<int>(info->channels),
                   reinterpret_cast<const int16_t *>(m_outBuffer.get()), produced);
        return true;
    }
    // space was measured before this call's fill, so a kit filled just now gets another decode on
    // the next call before it is given up.
    if (space == 0 && !m_eof) {
        // The kit's whole input is held and decodes to nothing: no frame is that long,
        // so it waits for a tag or junk larger than its input, and no more input fits.
        // The file cannot be played past this point.
        m_eof = true;
        if (m_remaining == 0)
            ILOG(m_logPrefix + " eof"); // all of the file is in: what is held ends it
        else
            ELOG(m_logPrefix + " " + kStuckText + namingFile("", m_path));
        return false;
    }
    return !m_eof;
}

// sink is called without a null check and must be set. A null ring counts as an empty one.
void decmp3::feedDecode(lockedRingBuffer *ring, pcmSinkFunction sink) {
    uint32_t space = 0;
    if (mp3decFailed(mp3decGetFreeInputSpace(m_decoder, &space)))
        fail("Error getting free input space in feed mp3 decoder");
    const uint32_t n = ring ? std::min({space, ring->lockedFill(), kKitBufferBytes}) : 0;
    if (n > 0) {
        const uint32_t got = ring->read(m_inBuffer.get(), n);
        uint32_t used = 0;
        if (mp3decFailed(mp3decFill(m_decoder, m_inBuffer.get(), got, &used)))
            fail("Error calling mp3decFill() in feed decoder");
        if (used != got)
            fail("Unexpected result in live mp3decFill. amt_used (" + std::to_string(used) + " != amt(" +
                 std::to_string(got) + ")  mp3FeedAmt=" + std::to_string(space));
    } else {
        // Nothing to feed or no room for it: the pause keeps the caller's loop from spinning. The
        // decode below still runs, since the kit may hold input from earlier passes.
        selectSleep(0, 10000);
    }
    uint32_t produced = 0;
    if (mp3decFailed(mp3decDecode(m_decoder, m_outBuffer.get(), kKitBufferBytes, &produced)))
        fail("Error calling mp3decDecode()");
    // As for a file: a full input that decodes to nothing never will; the stream fails.
    if (!produced && space == 0) fail(std::string("feedDecode ") + kStuckText);
    if (!produced) return;
    const mp3decStreamInfo *info = mp3decGetStreamInfo(m_decoder);
    if (!info) fail(std::string("feedDecode") + "Error getting live decoded stream information");
    sink(static_cast<int>(info->sampleRate), static_cast<int>(info->channels),
         reinterpret_cast<const int16_t *>(m_outBuffer.get()), produced);
}

// Makes a single decode call of at most kKitBufferBytes of PCM. The constant false tells the
// caller not to ask again.
bool decmp3::feedFinalize(pcmSinkFunction sink) {
    if (mp3decFailed(mp3decSetInputEof(m_decoder))) fail("Error calling mp3decSetInputEof()");
    uint32_t produced = 0;
    if (mp3decFailed(mp3decDecode(m_decoder, m_outBuffer.get(), kKitBufferBytes, &produced)))
        fail("Error calling mp3decDecode()");
    if (!produced) return false;
    const mp3decStreamInfo *info = mp3decGetStreamInfo(m_decoder);
    if (!info) fail(std::string("feedFinalize") + "Error getting live decoded stream information");
    sink(static_cast<int>(info->sampleRate), static_cast<int>(info->channels),
         reinterpret_cast<const int16_t *>(m_outBuffer.get()), produced);
    return false;
}

void decmp3::djDecode() { feedDecode(gDjStreamBuffer, &djPcmSink); }
bool decmp3::djFinalize() { return feedFinalize(&djPcmSink); }
void decmp3::relayDecode() { feedDecode(gRelayStreamBuffer, &relayPcmSink); }
bool decmp3::relayFinalize() { return feedFinalize(&relayPcmSink); }
bool decmp3::captureDecode() { fail("mp3 decoder cannot be used for a capture source"); }
bool decmp3::captureFinalize() { fail("mp3 decoder cannot be used for a capture source"); }
