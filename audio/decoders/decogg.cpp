/*
 * Opens an Ogg Vorbis file through libvorbisfile, fills in tags and length, and hands out one
 * decoded block per diskDecode call. The block that getFileInfo reads ahead waits in m_buffer,
 * with its size in m_pending and its bitstream in m_bitstream, until the first diskDecode delivers
 * it. m_opened guards the library handle: diskDecode and the destructor touch it only after a
 * successful open. The live and capture methods just throw.
 */
#include "audio/decoders/decogg.h"

#include <vorbis/vorbisfile.h>

#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "metadata/vorbis_comments.h"

// A const object at namespace scope is private to its source file by default; the extern
// declaration in the header, included above, gives it external linkage.
const std::map<int, std::string> vorbisErrorText = {
    {OV_EREAD, "A read from media returned an error."},
    {OV_ENOTVORBIS, "Bitstream does not contain any Vorbis data."},
    {OV_EVERSION, "Vorbis version mismatch."},
    {OV_EBADHEADER, "Invalid Vorbis bitstream header."},
    {OV_EFAULT, "Internal logic fault; indicates a bug or heap/stack corruption."},
};

// Kept out of the header so that its users need no vorbisfile.h. The constructor and destructor
// are defined below this point because unique_ptr needs the complete type there.
struct decogg::handle {
    OggVorbis_File file;
};

namespace {

// Without a FILE it returns 0, which the library takes as the end of the data.
size_t readFile(void *ptr, size_t size, size_t count, void *file) {
    return file ? std::fread(ptr, size, count, static_cast<FILE *>(file)) : 0;
}

long tellFile(void *file) { return file ? static_cast<long>(ftello(static_cast<FILE *>(file))) : -1; }

// The formats the PCM hub carries.
void checkFormat(const vorbis_info *vi) {
    // Both limits of the rate are accepted, 8000 and 96000 included.
    if (vi->channels != 1 && vi->channels != 2)
        throw std::runtime_error("Bad OGG channel count (" + std::to_string(vi->channels) + ")");
    if (vi->rate < 8000 || vi->rate > 96000)
        throw std::runtime_error("Bad OGG sample rate (" + std::to_string(vi->rate) + ")");
}

} // namespace

// A result of -1 at open makes libvorbisfile treat the source as not seekable.
int decogg::seekFile(void *file, int64_t offset, int whence) {
    if (!file) return -1;
    return fseeko(static_cast<FILE *>(file), static_cast<off_t>(offset), whence);
}

decogg::decogg() : m_vorbis(new handle), m_buffer(new uint8_t[kBlockBytes]) {}

decogg::~decogg() {
    if (m_opened) ov_clear(&m_vorbis->file);
}

void decogg::openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) {
    ov_callbacks callbacks;
    callbacks.read_func = &readFile;
    callbacks.seek_func = &decogg::seekFile;
    callbacks.close_func = nullptr; // the caller closes the FILE
    callbacks.tell_func = &tellFile;
    const int r = ov_open_callbacks(file, &m_vorbis->file, nullptr, 0, callbacks);
    // A failed open leaves m_opened false, so the destructor does not clear a handle the library
    // has already given up.
    if (r != 0) {
        auto it = vorbisErrorText.find(r);
        throw std::runtime_error(it == vorbisErrorText.end() ? std::string() : it->second);
    }
    m_opened = true;

    const vorbis_info *vi = ov_info(&m_vorbis->file, -1);
    if (!vi) throw std::runtime_error("Could not get OGG Vorbis stream info");
    checkFormat(vi);

    {
        // Tags are gathered in a local object and swapped in at the end, so an exception on the
        // way leaves the caller's tags as they were. A file without usable comments empties them.
        vorbisCommentState state;
        metadata found;
        const bool any = oggCommentsToMetadata(state, ov_comment(&m_vorbis->file, -1), found);
        finishVorbisComments(state, found);
        if (!any) found.clear();
        tags.swap(found);
    }

    // Here -1 asks for the whole file, all chained bitstreams together; for ov_info above it means
    // the current one. A source that cannot seek gives OV_EINVAL, for the raw total below too,
    // which then becomes 0 bytes.
    const double total = ov_time_total(&m_vorbis->file, -1);
    if (total == OV_EINVAL) {
        seconds = 0.0;
        WLOG("[ogg decode] Could not calculate file length" + namingFile("", path));
    } else {
        seconds = total;
    }
    const ogg_int64_t raw = ov_raw_total(&m_vorbis->file, -1);
    bytes = raw < 0 ? 0 : static_cast<uint64_t>(raw);
}

audioLength decogg::getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) {
    m_sink = sink;
    uint64_t bytes = 0;
    double seconds = 0.0;
    openFile(path, file, tags, bytes, seconds);
    // The arguments 0, 2, 1 ask for little-endian, 16-bit, signed samples. The call may return
    // less than a full block.
    m_pending = static_cast<int>(
        ov_read(&m_vorbis->file, reinterpret_cast<char *>(m_buffer.get()), kBlockBytes, 0, 2, 1, &m_bitstream));
    if (m_pending < 0) throw std::runtime_error("OGG read error");
    return audioLength(bytes, seconds);
}

bool decogg::diskDecode() {
    if (!m_opened) return false;
    // A block left by getFileInfo goes out first. After a plain openFile nothing is pending and
    // the first call reads.
    if (m_pending == 0) {
        m_pending = static_cast<int>(
            ov_read(&m_vorbis->file, reinterpret_cast<char *>(m_buffer.get()), kBlockBytes, 0, 2, 1, &m_bitstream));
        // Any negative result throws, a gap in the data (OV_HOLE) included. The reset to 0 makes a
        // further call read again instead of passing on a negative size.
        if (m_pending < 0) {
            m_pending = 0;
            throw std::runtime_error("OGG read error");
        }
        if (m_pending == 0) return false;
    }
    // ov_read stored the number of the bitstream this block came from, so a chained file that goes
    // from 44100 to 48000 Hz is announced correctly with each block.
    const vorbis_info *vi = ov_info(&m_vorbis->file, m_bitstream);
    if (!vi) throw std::runtime_error("Could not get OGG Vorbis stream info");
    checkFormat(vi);
    m_channels = vi->channels;
    m_sampleRate = vi->rate;
    const int n = m_pending;
    m_pending = 0;
    if (m_sink) m_sink(static_cast<int>(m_sampleRate), m_channels, reinterpret_cast<const int16_t *>(m_buffer.get()), n);
    return true;
}

void decogg::djDecode() { throw std::runtime_error("OGG decoder cannot be used for a DJ source"); }
bool decogg::djFinalize() { throw std::runtime_error("OGG decoder cannot be used for a DJ source"); }
void decogg::relayDecode() { throw std::runtime_error("OGG decoder cannot be used for a Beacon source"); }
bool decogg::relayFinalize() { throw std::runtime_error("OGG decoder cannot be used for a Beacon source"); }
bool decogg::captureDecode() { throw std::runtime_error("OGG decoder cannot be used for a capture source"); }
bool decogg::captureFinalize() { throw std::runtime_error("OGG decoder cannot be used for a capture source"); }
