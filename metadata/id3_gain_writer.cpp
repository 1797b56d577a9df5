/*
 * Puts a gain frame into an audio file in one of three ways, chosen by what stands at the front of
 * the file. addReplayGain reads the ID3v2 header, walks the frames to find where they end, and
 * either overwrites padding there or hands over to one of two rewriting functions. Those build
 * their output in a replacementFile, copy the rest of the file behind the new tag and rename the
 * result over the original as the last step. They reopen the file by its path, so addReplayGain
 * closes its own handle before handing over.
 */
#include "metadata/id3_gain_writer.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "foundation/unicode.h"
#include "metadata/id3_reader.h"
#include "metadata/id3v2_frames.h"

namespace {

// The two parts are joined as they are, so callers bring their own blank.
[[noreturn]] void fail(const char *op, const std::string &what) { throw std::runtime_error(std::string(op) + what); }

// The file's bytes beyond this never fit a 28-bit tag size.
constexpr uint64_t maxTagSize = 0x0FFFFFFF;

// Closes on every way out, a throw included, but drops the result of fclose; a written file is
// therefore closed by hand where that result counts.
struct fileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;

// A file made by mkstemp beside the one it replaces; removed unless committed.
class replacementFile {
public:
    // The name is path plus suffix, so the file lies in the target's directory, as rename cannot
    // cross file systems. mkstemp overwrites the six X in place and needs a writable, terminated
    // buffer.
    replacementFile(const std::string &path, const char *suffix, const char *op, const char *openFailure) {
        std::string tmpl = path + suffix + "XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0) fail(op, openFailure + tmpl);
        m_name = name.data();
        m_file = fdopen(fd, "w+b");
        // The destructor does not run when a constructor throws, so the descriptor and the file
        // are cleaned up here.
        if (!m_file) {
            ::close(fd);
            unlink(m_name.c_str());
            fail(op, openFailure + m_name);
        }
    }
    // m_file is null once commit has closed it, even if commit then failed; the file is removed
    // unless the rename went through.
    ~replacementFile() {
        if (m_file) fclose(m_file);
        if (!m_committed) unlink(m_name.c_str());
    }
    replacementFile(const replacementFile &) = delete;
    replacementFile &operator=(const replacementFile &) = delete;

    FILE *file() const { return m_file; }
    const std::string &name() const { return m_name; }

    // Flushed, synced, given the mode and renamed over target.
    void commit(const std::string &target, mode_t mode, const char *op) {
        // fflush moves the stdio buffer to the kernel before fsync sends it to the disk. mkstemp
        // makes the file accessible to its owner only, hence fchmod; the mask drops the file-type
        // bits that st_mode carries.
        const bool written = fflush(m_file) == 0 && fsync(fileno(m_file)) == 0 &&
                             fchmod(fileno(m_file), mode & 07777) == 0;
        // Closed whatever the outcome above, and m_file is cleared at once so that the destructor
        // does not close it again.
        const bool closed = fclose(m_file) == 0;
        m_file = nullptr;
        if (!written || !closed) fail(op, " I/O error writing to file " + m_name);
        // Comes last, so that a failure in any step before it leaves the target untouched.
        if (rename(m_name.c_str(), target.c_str()) != 0) fail(op, " could not replace file " + target);
        m_committed = true;
    }

private:
    std::string m_name;
    FILE *m_file = nullptr;
    bool m_committed = false;
};

// Callers ask for the mode before they make a temporary file, so a failing stat leaves nothing to
// remove.
mode_t modeOf(const std::string &path, const char *op) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) fail(op, " could not open file " + path);
    return st.st_mode;
}

// ISO-8859-1 bytes of UTF-8 text: characters above U+00FF have no byte and are
// dropped. Text that is not UTF-8 is taken byte by byte.
std::string latin1Of(const uniString::utf8 &s) {
    uniString::utf32 u;
    try {
        uniString::utf8StringToUtf32(s, u, false);
    } catch (const uniString::badUnicodeData &) {
        return s.hideAsString();
    }
    // "Café" goes in as five bytes and comes out as four, é being the single byte E9.
    std::string r;
    for (uint32_t c : u)
        if (c < 256) r += static_cast<char>(c);
    return r;
}

// Lays out ten header bytes, the encoding byte, the language when given, then each field with a
// closing zero. The gain frame for "-6.23 db" has a body of 1 + 22 + 9 = 32 bytes and is 42 bytes
// long. id must supply at least four bytes and language, if not null, three.
id3ByteBuffer frameOf(const char *id, const std::vector<std::string> &fields, const char *language, int version) {
    uint64_t body = 1 + (language ? 3 : 0); // encoding byte, language
    for (const std::string &f : fields) body += f.size() + 1;
    // Checked in 64 bits before the casts, which could otherwise wrap; allocate then applies the
    // limit to body + 10.
    if (body > id3ByteBuffer::maxSize) fail("Size too big. ", std::to_string(body + 10));
    id3ByteBuffer b;
    b.allocate(static_cast<uint32_t>(body + 10));
    unsigned char *p = b.bytes();
    std::memcpy(p, id, 4);
    // Syncsafe puts seven bits in each byte: a body of 200 is 00 00 01 48 in that form and 00 00
    // 00 C8 in the plain one.
    if (version >= 4)
        id3v2::syncsafeEncode(p + 4, static_cast<uint32_t>(body));
    else
        id3v2::writeUInt32BE(p + 4, static_cast<uint32_t>(body));
    // The two flag bytes: no compression, encryption or grouping.
    p[8] = p[9] = 0;
    p += 10;
    *p++ = 0; // ISO-8859-1
    if (language) {
        std::memcpy(p, language, 3);
        p += 3;
    }
    // With two fields, the zero after the first is what parts the description from the text.
    for (const std::string &f : fields) {
        std::memcpy(p, f.data(), f.size());
        p += f.size();
        *p++ = 0;
    }
    return b;
}

// A short fwrite counts as failure. Zero bytes are passed over, so data may then be null.
void writeAll(FILE *f, const void *data, size_t n, const char *op, const std::string &what) {
    if (n && fwrite(data, 1, n, f) != n) fail(op, what);
}

} // namespace

// At least one byte is allocated, so bytes() is not null even for n = 0. A throw, from the limit
// or from new, leaves the old contents as they were.
void id3ByteBuffer::allocate(uint32_t n) {
    if (n > maxSize) throw std::runtime_error("Size too big. " + std::to_string(n));
    m_bytes.reset(new unsigned char[n ? n : 1]);
    m_size = n;
}

void id3ByteBuffer::release() {
    m_bytes.reset();
    m_size = 0;
}

id3ByteBuffer id3TextFrame(const std::string &frameId, const std::string &text, int version) {
    return frameOf(frameId.c_str(), {text}, nullptr, version);
}

id3ByteBuffer id3UserTextFrame(const std::string &description, const std::string &value, int version) {
    return frameOf("TXXX", {description, value}, nullptr, version);
}

// COMM has a three-letter language between encoding and description, which TXXX lacks.
id3ByteBuffer id3CommentFrame(const std::string &description, const std::string &text, int version) {
    return frameOf("COMM", {description, text}, "XXX", version);
}

// version picks the coding of the frame sizes and the version byte of the header. gainText is
// copied byte for byte, without the conversion the tag texts get, so callers should pass plain
// ASCII.
id3ByteBuffer buildId3v2Tag(int version, const std::string &gainText, const metadata &tags) {
    std::vector<id3ByteBuffer> frames;
    for (const std::string *id : {&frameId_TIT2(), &frameId_TPE1(), &frameId_TALB(), &frameId_TYER(), &frameId_TCON()})
        if (tags.contains(*id)) frames.push_back(id3TextFrame(*id, latin1Of(tags.getText(*id)), version));
    if (tags.contains(frameId_COMM())) frames.push_back(id3CommentFrame("comment", latin1Of(tags.getText(frameId_COMM())), version));
    frames.push_back(id3UserTextFrame("replaygain_track_gain", gainText, version));

    // The size field leaves out the ten header bytes: with the 42-byte gain frame alone it holds
    // 42 and the tag is 52 bytes long. It is syncsafe in either version, and the limit keeps it
    // well within 28 bits.
    uint64_t total = 0;
    for (const id3ByteBuffer &f : frames) total += f.size();
    if (total + 10 > id3ByteBuffer::maxSize) throw std::runtime_error("Size too big. " + std::to_string(total + 10));
    id3ByteBuffer tag;
    tag.allocate(static_cast<uint32_t>(total + 10));
    unsigned char *p = tag.bytes();
    std::memcpy(p, "ID3", 3);
    p[3] = static_cast<unsigned char>(version);
    p[4] = 0;
    p[5] = 0;
    id3v2::syncsafeEncode(p + 6, static_cast<uint32_t>(total));
    p += 10;
    for (const id3ByteBuffer &f : frames) {
        std::memcpy(p, f.bytes(), f.size());
        p += f.size();
    }
    return tag;
}

void addReplayGain_copyFile(const std::string &source, FILE *dest, const std::string &destName, uint64_t position) {
    static const char *op = "addReplayGain_copyFile";
    filePtr in(fopen(source.c_str(), "rb"));
    // A position at or past the end copies nothing, as seeking there succeeds.
    if (!in || fseeko(in.get(), static_cast<off_t>(position), SEEK_SET) != 0) fail(op, " could not open file " + source);
    unsigned char buf[4096];
    while (true) {
        const size_t n = fread(buf, 1, sizeof buf, in.get());
        // A short read is the normal end unless ferror says otherwise. A source whose copied
        // length is a multiple of 4096 ends with a read of zero bytes.
        if (n < sizeof buf && ferror(in.get())) fail(op, " I/O error reading file " + source);
        writeAll(dest, buf, n, op, " I/O error writing file " + destName);
        if (n < sizeof buf) break;
    }
    // Forces out buffered bytes, so that a full disk can show up here.
    if (fflush(dest) != 0) fail(op, " I/O error writing file " + destName);
}

void addReplayGain_writeNewHeader(const std::string &path, const std::string &gainText, const metadata &tags) {
    static const char *op = "addReplayGain_writeNewHeader";
    // Mode and tag come first: a failure in either happens before a temporary file exists.
    const mode_t mode = modeOf(path, op);
    const id3ByteBuffer tag = buildId3v2Tag(3, gainText, tags);
    replacementFile tmp(path, "_wvh_xxx_", op, " Could not open temp file ");
    if (fwrite(tag.bytes(), 1, tag.size(), tmp.file()) != tag.size())
        throw std::runtime_error("I/O error writing to file " + tmp.name());
    // From 0: there is no old tag in front to leave out, and an ID3v1 tag stays at the end.
    addReplayGain_copyFile(path, tmp.file(), tmp.name(), 0);
    tmp.commit(path, mode, op);
}

void addReplayGain_expandToAccomodate(const std::string &path, const id3ByteBuffer &frame, uint32_t tagLength,
                                      uint64_t framesEnd) {
    static const char *op = "addReplayGain_expandToAccomodate";
    // tagLength counts the ten header bytes and the size field does not, hence the - 10.
    if (uint64_t(tagLength) + frame.size() - 10 > maxTagSize) fail(op, " ID3V2 tag would grow too large. File " + path);
    // Keeps tagLength - framesEnd from wrapping below and makes sure there is a header to patch.
    if (framesEnd > tagLength || tagLength < 10) fail(op, " error reading ID3V2 tag from " + path);
    const mode_t mode = modeOf(path, op);

    std::vector<unsigned char> old(tagLength);
    {
        filePtr in(fopen(path.c_str(), "rb"));
        if (!in) fail(op, " could not open file " + path);
        if (fread(old.data(), 1, old.size(), in.get()) != old.size()) fail(op, " error reading ID3V2 tag from " + path);
    }
    replacementFile tmp(path, "_wvh_eta_", op, " could not open tmp file ");
    const std::string tagWriteFailure = " error writing ID3V2 tag to temp file " + tmp.name();
    // The new frame goes between the old frames and whatever followed them, so padding stays
    // behind the last frame. With tagLength 110, framesEnd 90 and a 42-byte frame: 90 old bytes,
    // 42 new, 20 old, then the file from 110 on.
    writeAll(tmp.file(), old.data(), framesEnd, op, tagWriteFailure);
    writeAll(tmp.file(), frame.bytes(), frame.size(), op, " error writing replayGain tag to temp file " + tmp.name());
    writeAll(tmp.file(), old.data() + framesEnd, tagLength - framesEnd, op, tagWriteFailure);
    addReplayGain_copyFile(path, tmp.file(), tmp.name(), tagLength);

    // The copied header still has the old size. The field lies at offset 6, after "ID3", two
    // version bytes and the flags; in the example above it becomes 142, or 00 00 01 0E.
    unsigned char size[4];
    id3v2::syncsafeEncode(size, tagLength + frame.size() - 10);
    if (fseeko(tmp.file(), 6, SEEK_SET) != 0) fail(op, " error seeking to tag size field in temp file " + tmp.name());
    writeAll(tmp.file(), size, 4, op, " error updating tag size in temp file " + tmp.name());
    tmp.commit(path, mode, op);
}

void addReplayGain(const std::string &path, const std::string &gainText) {
    static const char *op = "addReplayGain";
    // Opened for update even when the file will be replaced by a rename, so one that may not be
    // written is refused before any route is chosen.
    filePtr f(fopen(path.c_str(), "r+b"));
    if (!f) fail(op, " Could not open file " + path);
    struct stat st{};
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) fail(op, " Could not open file " + path);

    metadata v1;
    unsigned v1Size = 0, v1Offset = 0;
    // On failure the tags are emptied, so that nothing half read is written. They are used only
    // when no ID3v2 tag is found.
    if (!readId3v1Tag(f.get(), v1Size, v1Offset, v1)) v1.clear();

    // An ID3v1 tag sits at the end of a file, so the position must return to the front before the
    // ID3v2 header is read.
    if (fseeko(f.get(), 0, SEEK_SET) != 0) fail(op, " could not set seek mark");
    id3TagHeader h;
    readId3v2Header(h, f.get());
    if (!id3HeaderCheck(h)) {
        // A tag put in front of one that other readers do find would hide it from them.
        if (std::memcmp(h.bytes, "ID3", 3) == 0) fail(op, " Unsupported ID3V2 tag header. File " + path);
        f.reset();
        addReplayGain_writeNewHeader(path, gainText, v1);
        return;
    }
    const uint32_t tagLength = h.tagSize() + 10;
    // Unsynchronisation puts extra bytes into the tag, and a frame written here would have to
    // follow the same coding.
    if (h.unsync()) fail(op, " Unsync not yet supported. File " + path);
    const int version = h.majorVersion();
    if (version != 3 && version != 4) fail(op, " version " + std::to_string(version) + " not supported");
    if (static_cast<uint64_t>(st.st_size) < tagLength)
        fail(op, " Corrupt ID3V2 tag, tag exceeds the length of the file " + path);

    const id3ByteBuffer frame = id3UserTextFrame("replaygain_track_gain", gainText, version);

    // During the walk, mark is the offset just behind the last whole frame and remaining the bytes
    // of the frame area from there on.
    uint64_t remaining = h.frameAreaSize();
    off_t mark = ftello(f.get());
    if (mark < 0) fail(op, " could not get offset mark");
    while (remaining != 0) {
        id3FrameHeader fh;
        fh.version = version;
        readFrameHeader(fh, f.get());
        // mark has not moved yet, so it still names the place where the padding begins.
        if (fh.padding()) break;
        const uint64_t total = uint64_t(fh.frameSize()) + 10;
        // Also keeps the subtraction from remaining from wrapping below zero.
        if (total > remaining) fail(op, " Corrupt ID3V2 tag, frame size exceeds total length of tag");
        std::vector<unsigned char> data;
        // The contents are not used; reading them moves the stream on towards the next frame
        // header.
        readFrameData(data, f.get(), fh.dataSize());
        remaining -= total;
        mark = ftello(f.get());
        if (mark < 0) fail(op, " could not get offset mark");
    }

    // In place only when what follows the frame still reads as padding.
    bool fits = frame.size() <= remaining;
    // A frame that fills the area exactly has nothing after it to test. Otherwise the byte behind
    // it must be zero, or a reader could take what follows for a frame: with 100 bytes left and a
    // 42-byte frame, that is the byte at mark + 42. A failed seek or read counts as no room.
    if (fits && frame.size() < remaining) {
        unsigned char next = 1;
        if (fseeko(f.get(), mark + frame.size(), SEEK_SET) != 0 || fread(&next, 1, 1, f.get()) != 1) next = 1;
        fits = next == 0;
    }
    if (!fits) {
        // mark counts from the start of the file, where the tag begins, so it serves directly as
        // framesEnd.
        f.reset();
        addReplayGain_expandToAccomodate(path, frame, tagLength, static_cast<uint64_t>(mark));
        return;
    }
    // Back to where the padding began. The tag keeps its length, so its header needs no change. C
    // also requires a reposition between reading and writing on one stream.
    if (fseeko(f.get(), mark, SEEK_SET) != 0) fail(op, " could not set seek mark");
    const bool written = fwrite(frame.bytes(), 1, frame.size(), f.get()) == frame.size() && fflush(f.get()) == 0 &&
                         fsync(fileno(f.get())) == 0;
    // release takes the stream away from fileCloser, which would close it a second time, and lets
    // the result of fclose be checked.
    const bool closed = fclose(f.release()) == 0;
    if (!written || !closed) fail(op, " I/O error writing to file " + path);
}
