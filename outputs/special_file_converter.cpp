/*
 * Posted jobs are queued under a lock and worked off one at a time by run. A conversion drives a
 * decoder, whose PCM passes through specialFilePcmSink into diskFunc, where it is resampled,
 * encoded and appended to one temporary file per output. Converters, encoders, output indices,
 * temporary files and their names are parallel vectors, so position k means the same output in
 * each. The first block builds them, once the input format is known, and cleanUp empties them, so
 * no state passes from one file to the next.
 */
#include "outputs/special_file_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "audio/decoders/abstract_decoder.h"
#include "audio/decoders/decode_progress.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/dsp/resampler.h"
#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "metadata/metadata_xml.h"
#include "outputs/broadcaster.h"
#include "outputs/source_and_endpoint_manager.h"

specialFileConverter *gCurrentSpecialFileConverter = nullptr;
specialFileConverterThread *gSpecialFileConverterThread = nullptr;

namespace {

const std::string kTag = "[SPECIALFILECONVERTER] ";
// The m_protocol value of the endpoints served here; others are passed over but still counted, to
// keep list positions right.
constexpr int kVesper21 = 3;

bool debugOn() { return gConfig.fileconverterdebug(); }

// Only a regular file: a FIFO or a device would block the thread in open or read. The
// descriptor is opened without blocking, checked, then read as usual.
FILE *openRegularInput(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // The check is made on the open descriptor, so it holds for the very file that is read, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds; after a failure it must still be
    // closed here.
    if (!f) ::close(fd);
    return f;
}

} // namespace

const char *specialFileTypeName(int fileType) {
    switch (fileType) {
    case 0: return "backup";
    case 1: return "intro";
    default: return "unknown";
    }
}

void specialFilePcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    specialFileConverter *c = gCurrentSpecialFileConverter;
    if (!c) return;
    const pcmSink sink = [c](int r, int ch, const int16_t *s, uint32_t n) { c->diskFunc(r, ch, s, n); };
    if (!gDspRegistry) return sink(sampleRate, channels, samples, bytes);
    // The registry's lock stays held while the sink encodes and writes the block, so anyone else
    // wanting that lock waits for this.
    stackLock sl(gDspRegistry->lock());
    runDspChain(*gDspRegistry, gDspRegistry->specialFileChain(), sampleRate, channels, samples, bytes, sink);
}

// The list is copied, so later configuration changes cannot shift the positions used as
// broadcaster indices.
specialFileConverter::specialFileConverter(const std::list<endpointRecord> &endpoints) : m_endpoints(endpoints) {}

specialFileConverter::~specialFileConverter() { cleanUp(); }

void specialFileConverter::post(const specialFileJob &job) {
    stackLock sl(m_jobLock);
    m_jobs.push_back(job);
    m_jobSignal.signal();
}

// Blocks until a job is there. Jobs leave in posting order, so a stop job takes effect after the
// conversions queued before it.
specialFileJob specialFileConverter::waitAndPop() {
    stackLock sl(m_jobLock);
    while (m_jobs.empty()) m_jobSignal.wait(m_jobLock);
    specialFileJob job = m_jobs.front();
    m_jobs.pop_front();
    return job;
}

int specialFileConverter::run() {
    try {
        while (handleMessage(waitAndPop())) {
        }
    } catch (const std::exception &e) {
        // handleMessage catches what a job throws; a failure landing here, such as one in fetching
        // a job, ends the loop.
        ELOG(kTag + e.what());
    } catch (...) {
        ELOG(kTag + "Fatal unknown exception");
    }
    return 0;
}

bool specialFileConverter::handleMessage(const specialFileJob &job) {
    try {
        switch (job.action) {
        case 0:
            if (debugOn()) DLOG(kTag + "Received stop message");
            return false;
        case 1:
            if (debugOn()) DLOG(kTag + "Received convert message");
            if (job.file.empty()) clearFileType(job.fileType);
            else convertFile(job.file, job.fileType);
            return true;
        default: WLOG(kTag + "Unknown action code."); return true;
        }
    } catch (const std::exception &e) {
        ELOG(kTag + e.what());
    } catch (...) {
        ELOG(kTag + "Fatal unknown exception");
    }
    return true;
}

void specialFileConverter::clearFileType(int fileType) {
    if (debugOn()) DLOG(kTag + "Clearing file type " + specialFileTypeName(fileType));
    // Counts every endpoint, not just the matching ones: if only the second endpoint matches, its
    // broadcaster is 1, not 0.
    unsigned i = 0;
    for (const endpointRecord &ep : m_endpoints) {
        if (ep.m_protocol == kVesper21) sourceAndEndpointManager::broadcaster(i)->clearSpecialFile(fileType);
        ++i;
    }
}

void specialFileConverter::convertFile(const uniString::utf8 &file, int fileType) {
    const std::string name = file.hideAsString();
    if (debugOn()) DLOG(kTag + "Converting file " + name + " type " + specialFileTypeName(fileType));
    bool any = false;
    for (const endpointRecord &ep : m_endpoints) any = any || ep.m_protocol == kVesper21;
    if (!any) {
        WLOG(kTag + "No Vesper (Beacon 2) endpoints");
        return;
    }
    if (getStopFlag()) return;
    // Set before the decoder gets the sink, because the sink drops blocks while this is null.
    gCurrentSpecialFileConverter = this;
    abstractDecoder *decoder = nullptr;
    try {
        decoder = make(fileExtension(file).hideAsString());
        if (!decoder) throw std::runtime_error("Could not find a decoder for file " + name);
        if (debugOn()) DLOG(kTag + "Decoder for " + name + " created");
        m_inputFile = openRegularInput(name);
        if (!m_inputFile) throw std::runtime_error("could not open file " + name);
        if (debugOn()) DLOG(kTag + "File " + name + " is opened");
        metadata tags;
        // A local copy, because m_inputFile is nulled for a decoder that owns its file; cleanUp
        // would otherwise close it a second time.
        FILE *input = m_inputFile;
        // From openFile on, a decoder that owns the file closes it on every path.
        if (decoder->ownsFile()) m_inputFile = nullptr;
        decoder->getFileInfo(input, name, tags, &specialFilePcmSink);
        double gain = 0.0;
        const bool found = getReplayGain(tags, gain);
        // Must come before the first diskDecode, so that the decoded blocks are levelled with this
        // file's gain and not the previous one's.
        if (gDspRegistry) gDspRegistry->specialFileReplayGain(found, gain);
        fileDecodeProgress progress(name, m_bytesDecoded);
        for (;;) {
            // Checked each round so that shutdown need not wait for a whole file; throwing sends
            // the half-written outputs through cleanUp.
            if (getStopFlag()) throw std::runtime_error("Killed");
            if (!progress.judge(decoder->diskDecode())) break;
            selectSleep(0, 1000);
        }
        if (debugOn()) DLOG(kTag + "File decoded " + tos(m_bytesDecoded) + " bytes");
        if (getStopFlag()) throw std::runtime_error("Killed");
        for (encoderBase *e : m_encoders) e->hook();
        // The end goes straight to diskFunc, not through the gain chain, with the remembered
        // format so that the mismatch checks pass.
        diskFunc(static_cast<int>(m_blockRate), static_cast<int>(m_blockChannels), nullptr, 0);
        delete decoder;
        // Nulled because a later failure, in flushing or handing over, reaches the handlers below,
        // which delete the decoder again.
        decoder = nullptr;
        if (m_inputFile) fclose(m_inputFile);
        m_inputFile = nullptr;
        // Everything written must be on disk before a broadcaster reads it.
        for (size_t k = 0; k < m_tempFiles.size(); ++k)
            if (fflush(m_tempFiles[k]) != 0)
                throw std::runtime_error("I/O error writing to " + m_tempNames[k].hideAsString());
        // Starts after all flushes have succeeded, so a write error in one output means no
        // broadcaster gets a file from this job.
        for (size_t k = 0; k < m_tempFiles.size(); ++k) {
            const int i = m_outputIndices[k];
            // With fewer broadcasters than listed endpoints, the file stays with this object and
            // cleanUp deletes it.
            if (i >= sourceAndEndpointManager::broadcasterCount()) continue;
            sourceAndEndpointManager::broadcaster(static_cast<unsigned>(i))
                ->relaySpecialFile(m_tempFiles[k], m_tempNames[k], fileType);
            // The broadcaster has the file now; the null handle and empty name keep cleanUp from
            // closing and deleting it.
            m_tempFiles[k] = nullptr;
            m_tempNames[k] = uniString::utf8();
        }
    } catch (const std::exception &e) {
        delete decoder;
        cleanUp();
        throw std::runtime_error(namingFile(e.what(), name));
    } catch (...) {
        delete decoder;
        cleanUp();
        throw;
    }
    cleanUp();
}

void specialFileConverter::diskFunc(int rate, int channels, const int16_t *samples, uint32_t bytes) {
    // Zero means no block yet. The resamplers are built for one input format, so a file going from
    // 44100 to 48000 Hz midway is refused.
    if (m_blockRate && m_blockRate != static_cast<uint32_t>(rate))
        throw std::runtime_error("diskFunc frequency mismatch");
    if (m_blockChannels && m_blockChannels != static_cast<uint32_t>(channels))
        throw std::runtime_error("diskFunc channels mismatch");
    m_blockRate = static_cast<uint32_t>(rate);
    m_blockChannels = static_cast<uint32_t>(channels);
    if (m_converters.empty()) {
        m_conversionScratch.assign(kConversionScratchBytes, 0);
        m_encodedScratch.assign(kEncodedScratchBytes, 0);
        int i = 0;
        for (const endpointRecord &ep : m_endpoints) {
            if (ep.m_protocol == kVesper21) {
                m_converters.push_back(new resampler(rate, channels, ep.m_samplerate, ep.m_channels));
                encoderBase *e = makeEncoder(ep);
                if (!e) throw std::runtime_error("Unknown encoder type " + ep.m_encoder);
                // Stored before setup runs, so that cleanUp deletes the encoder if setup or a
                // later step throws.
                m_encoders.push_back(e);
                e->setup();
                m_outputIndices.push_back(i);
                uniString::utf8 path;
                FILE *f = openTempFile(path);
                if (!f) throw std::runtime_error("Could not create temp file " + path.hideAsString());
                m_tempFiles.push_back(f);
                m_tempNames.push_back(path);
                if (debugOn()) DLOG(kTag + "Temp file " + path.hideAsString() + " created");
            }
            ++i;
        }
        if (m_converters.empty() || m_encoders.empty() || m_conversionScratch.empty() || m_encodedScratch.empty())
            throw std::runtime_error("Internal error, no VESP21 endpoints");
    }
    for (size_t k = 0; k < m_converters.size(); ++k) {
        if (bytes == 0) {
            encodePiece(k, samples, 0); // the end: the encoder gives what it still holds
            continue;
        }
        // A block of any size, in pieces whose conversion fits both scratch areas.
        const uint32_t piece = m_converters[k]->inputBytesFitting(kPieceOutputBytes);
        // A piece of 0 would never advance the offset below, and the loop would not end.
        if (piece == 0)
            throw std::runtime_error("diskFunc no frame at " + tos(rate) + "/" + tos(channels) + " fits the " +
                                     tos(kPieceOutputBytes) + "-byte scratch");
        const uint8_t *in = reinterpret_cast<const uint8_t *>(samples);
        for (uint32_t offset = 0; offset < bytes;) {
            // A block of 250000 bytes with a piece of 100000 goes out as 100000, 100000 and 50000.
            const uint32_t n = std::min(bytes - offset, piece);
            encodePiece(k, reinterpret_cast<const int16_t *>(in + offset), n);
            offset += n;
        }
    }
    // Counts decoded input once per block, however many outputs there are.
    m_bytesDecoded += bytes;
}

void specialFileConverter::encodePiece(size_t k, const int16_t *samples, uint32_t bytes) {
    const uint32_t n = m_converters[k]->process(samples, bytes, reinterpret_cast<int16_t *>(m_conversionScratch.data()),
                                                kConversionScratchBytes);
    // No converted frame yet (a piece of a frame or two): 0 bytes would end the encoding.
    if (n == 0 && bytes != 0) return;
    const unsigned e = m_encoders[k]->demand_process(reinterpret_cast<const int16_t *>(m_conversionScratch.data()), n,
                                                     m_encodedScratch.data(), kEncodedScratchBytes);
    // No encoded bytes is normal while the encoder gathers input. fwrite buffers, so a full disk
    // may show only at the fflush in convertFile.
    if (e && fwrite(m_encodedScratch.data(), 1, e, m_tempFiles[k]) < e)
        throw std::runtime_error("I/O error writing to " + m_tempNames[k].hideAsString());
}

FILE *specialFileConverter::openTempFile(uniString::utf8 &name) {
    // No slash is added: "/tmp/" gives "/tmp/sfc-XXXXXX".
    std::string path = gConfig.replaygaintmpdir() + "sfc-XXXXXX";
    if (debugOn()) DLOG(kTag + "Opening temp file " + path);
    const int fd = ::mkstemp(path.data());
    // Taken after mkstemp, which writes the real name over the X's, and set even on failure so
    // that the caller's error can name the path.
    name = uniString::utf8(path);
    if (fd < 0) return nullptr;
    FILE *f = ::fdopen(fd, "w+b");
    // The caller throws on null before storing the name, so cleanUp would not know of this file;
    // it is removed here.
    if (!f) {
        ::close(fd);
        ::unlink(path.c_str());
    }
    return f;
}

// Pointers are nulled and vectors emptied, so a second run, as from the destructor, finds nothing
// left to release.
void specialFileConverter::cleanUp() {
    if (m_inputFile) fclose(m_inputFile);
    m_inputFile = nullptr;
    if (gCurrentSpecialFileConverter == this) gCurrentSpecialFileConverter = nullptr;
    m_blockRate = m_blockChannels = 0;
    m_bytesDecoded = 0;
    // Swapping with an empty vector gives the memory back, 529200 bytes for both areas; clear
    // would keep it between jobs.
    std::vector<uint8_t>().swap(m_conversionScratch);
    std::vector<uint8_t>().swap(m_encodedScratch);
    for (resampler *r : m_converters) delete r;
    m_converters.clear();
    for (encoderBase *e : m_encoders) delete e;
    m_encoders.clear();
    m_outputIndices.clear();
    for (FILE *f : m_tempFiles)
        if (f) fclose(f);
    m_tempFiles.clear();
    for (const uniString::utf8 &n : m_tempNames) {
        if (n.empty()) continue;
        if (debugOn()) DLOG(kTag + "Removing temp file " + n.hideAsString());
        fileUnlink(n);
    }
    m_tempNames.clear();
}
