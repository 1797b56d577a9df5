/*
 * Reads the byte structure of ID3v2 tags from a FILE and checks sizes before they are used. A full
 * reading calls readId3v2Header, then readFrameHeader and readFrameData in turn, each going on
 * from the file position the one before left. leadingId3v2Extent works apart from these: it seeks
 * by itself and, for a tag cut short by the file's end, steps from frame to frame with walkFrames
 * without reading their data. Bad structure throws in the first route, while the second answers
 * with an extent.
 */
#include "metadata/id3v2_frames.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/logger.h"

namespace id3v2 {

// Each byte is widened before its shift; a byte of 0x80 or more shifted by 24 as an int would run
// into the sign bit.
uint32_t readUInt32BE(const unsigned char *b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

void writeUInt32BE(unsigned char *b, uint32_t v) {
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

// The top bits are masked off, not checked. The bytes 00 00 02 01 give 2 * 128 + 1 = 257, where
// readUInt32BE gives 513.
uint32_t syncsafeDecode(const unsigned char *b) {
    return (uint32_t(b[0] & 0x7F) << 21) | (uint32_t(b[1] & 0x7F) << 14) | (uint32_t(b[2] & 0x7F) << 7) |
           uint32_t(b[3] & 0x7F);
}

void syncsafeEncode(unsigned char *b, uint32_t v) {
    b[0] = static_cast<unsigned char>((v >> 21) & 0x7F);
    b[1] = static_cast<unsigned char>((v >> 14) & 0x7F);
    b[2] = static_cast<unsigned char>((v >> 7) & 0x7F);
    b[3] = static_cast<unsigned char>(v & 0x7F);
}

} // namespace id3v2

namespace {

void readExactly(FILE *f, void *dest, size_t n) {
    if (n && fread(dest, 1, n, f) != n) throw std::runtime_error("Unexpected end of file");
}

[[noreturn]] void suspicious(uint32_t size) {
    throw std::runtime_error("Suspicious extended header size of " + std::to_string(size));
}

} // namespace

// Without the check, a size of 3 with 4 extra bytes would wrap round to 4294967295.
uint32_t id3FrameHeader::dataSize() const {
    const uint32_t s = frameSize();
    if (s < extraBytes) throw std::runtime_error("Bad frame size of " + std::to_string(s));
    return s - extraBytes;
}

bool id3HeaderCheck(const id3TagHeader &h) {
    const unsigned char *b = h.bytes;
    return b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xFF && b[4] != 0xFF && (b[5] & 0x1F) == 0 &&
           b[6] < 0x80 && b[7] < 0x80 && b[8] < 0x80 && b[9] < 0x80;
}

void readId3v2Header(id3TagHeader &h, FILE *f) {
    unsigned char *b = h.bytes;
    const size_t got = fread(b, 1, 10, f);
    if (got < 10) {
        // A file that begins like a tag and ends inside its header is cut; anything
        // else simply has no tag.
        const bool looksLikeTag = got >= 3 && std::memcmp(b, "ID3", 3) == 0;
        // Zeroed bytes fail id3HeaderCheck, which is how the caller learns that there is no tag.
        std::memset(b, 0, sizeof h.bytes);
        if (looksLikeTag) throw std::runtime_error("Unexpected end of file");
        return;
    }
    if (!id3HeaderCheck(h)) return;

    if (h.extendedHeader()) {
        readExactly(f, b + 10, 4);
        // Version 3 leaves the four size bytes out of its count: a header with a CRC says 10 but
        // takes 14 bytes, which fills the 24 bytes of h exactly.
        if (h.majorVersion() <= 3) {
            readExactly(f, b + 14, 6); // flags, padding size
            const bool crc = b[14] & 0x80;
            const uint32_t size = h.extendedHeaderSize();
            if (size != (crc ? 10u : 6u)) suspicious(size);
            if (crc) readExactly(f, b + 20, 4);
        } else {
            const uint32_t size = h.extendedHeaderSize();
            // Both bounds protect the read below: under 4 the subtraction would wrap, and above
            // the maximum the data would overrun rest. Those bytes are read just to bring the file
            // position to the first frame.
            if (size < 4 || size > id3v2::maxExtendedHeaderSize) suspicious(size);
            unsigned char rest[id3v2::maxExtendedHeaderSize];
            readExactly(f, rest, size - 4);
        }
        // Keeps the subtraction in frameAreaSize from wrapping.
        if (h.extendedHeaderLength() > h.tagSize()) suspicious(h.extendedHeaderSize());
    }

    // Every file read ahead logs this: a debug line, not news.
    DLOG("[ID3V2] version " + std::to_string(h.majorVersion()) + "." + std::to_string(h.revision()) +
         " tagsize=" + std::to_string(h.tagSize()) + " unsync=" + (h.unsync() ? "1" : "0") +
         " xheader=" + (h.extendedHeader() ? "1" : "0"));
}

void readFrameHeader(id3FrameHeader &fh, FILE *f) {
    const int version = fh.version;
    // Clears what the last frame left, above all extraBytes, which is added to below.
    fh = id3FrameHeader();
    fh.version = version;

    const size_t got = fread(fh.id, 1, 4, f);
    fh.id[4] = 0;
    if (got == 0) { // the file ends where a frame would start: as good as padding
        std::memset(fh.id, 0, sizeof fh.id);
        return;
    }
    // Tested before the short read, so that one to three zero bytes at the end of the file still
    // count as padding.
    if (fh.id[0] == 0) return; // padding
    if (got < 4) throw std::runtime_error("Unexpected end of file");
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(fh.id[i]);
        if (c < '0' || c > 'z') throw std::runtime_error("Bad frame ID");
    }
    readExactly(f, fh.size, 4);
    readExactly(f, fh.flags, 2);

    const unsigned char format = fh.flags[1];
    // The extra bytes have a fixed order: encryption method then data length in version 4,
    // decompressed size then encryption method in version 3. Reading them otherwise, or not
    // counting them in extraBytes, would make the data start or end at the wrong byte.
    if (version >= 4) {
        if (format & 0x04) {
            readExactly(f, &fh.encryptionMethod, 1);
            fh.extraBytes += 1;
        }
        // One four-byte field serves both bits, so it is read once even when both are set.
        if (format & (0x08 | 0x01)) {
            readExactly(f, fh.dataLength, 4);
            fh.extraBytes += 4;
        }
    } else {
        if (format & 0x80) {
            readExactly(f, fh.decompressedSize, 4);
            fh.extraBytes += 4;
        }
        if (format & 0x40) {
            readExactly(f, &fh.encryptionMethod, 1);
            fh.extraBytes += 1;
        }
    }
}

void readFrameData(std::vector<unsigned char> &buf, FILE *f, uint32_t n) {
    if (n == 0) return;
    if (n > id3v2::maxFrameDataSize) throw std::runtime_error("Bad frame size of " + std::to_string(n));
    // Grown as the bytes arrive, so that a size the file cannot back costs no more
    // memory than the file itself.
    buf.clear();
    constexpr uint32_t chunk = 65536;
    for (uint32_t done = 0; done < n;) {
        // For n = 150000 the steps are 65536, 65536 and 18928.
        const uint32_t step = std::min(chunk, n - done);
        buf.resize(done + step);
        readExactly(f, buf.data() + done, step);
        done += step;
    }
}

namespace {

// Narrower than the range readFrameHeader takes. A zero byte fails it, which is what ends the walk
// at padding.
bool frameIdByte(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The end of the last whole frame from pos on, within the file; the file's size when
// a frame runs past it.
uint64_t walkFrames(FILE *f, uint64_t pos, uint64_t limit, uint64_t fileSize, int version) {
    // A version 2 frame header is a three-byte id and a three-byte size, with no flags.
    const unsigned idBytes = version == 2 ? 3 : 4;
    const unsigned headerBytes = version == 2 ? 6 : 10;
    while (pos < limit) {
        if (pos + headerBytes > fileSize) return fileSize;
        unsigned char h[10];
        if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || fread(h, 1, headerBytes, f) != headerBytes)
            return fileSize;
        for (unsigned i = 0; i < idBytes; ++i)
            if (!frameIdByte(h[i])) return pos;
        uint64_t size;
        if (version == 2)
            size = (uint64_t(h[3]) << 16) | (uint64_t(h[4]) << 8) | h[5];
        else
            size = version >= 4 ? id3v2::syncsafeDecode(h + 4) : id3v2::readUInt32BE(h + 4);
        if (pos + headerBytes + size > fileSize) return fileSize;
        pos += headerBytes + size;
    }
    return pos;
}

} // namespace

id3v2Extent leadingId3v2Extent(FILE *f, uint64_t fileSize) {
    id3v2Extent e;
    unsigned char b[14];
    if (!f || fseeko(f, 0, SEEK_SET) != 0 || fread(b, 1, 10, f) != 10) return e;
    // id3HeaderCheck would refuse a tag with a footer, whose length is wanted here too, so the
    // bytes are tested directly.
    if (std::memcmp(b, "ID3", 3) != 0 || b[3] == 0xFF || b[4] == 0xFF || (b[6] | b[7] | b[8] | b[9]) & 0x80)
        return e;
    const int version = b[3];
    const bool footer = version >= 4 && (b[5] & 0x10);
    e.present = true;
    // A size of 1000 gives 1010, or 1020 with a footer.
    e.claimed = 10 + uint64_t(id3v2::syncsafeDecode(b + 6)) + (footer ? 10 : 0);
    if (e.claimed <= fileSize) {
        e.end = e.claimed;
        return e;
    }
    uint64_t frames = 10;
    // The file position is still at byte 10 after the first read, so the extended header's size
    // follows without a seek.
    if ((b[5] & 0x40) && version >= 3 && fread(b + 10, 1, 4, f) == 4) {
        // Version 3 counts the size field apart, version 4 includes it.
        const uint64_t size = version >= 4 ? id3v2::syncsafeDecode(b + 10) : 4 + uint64_t(id3v2::readUInt32BE(b + 10));
        frames += size;
    }
    // The footer is no frame, so the walk's limit leaves it out.
    const uint64_t framesEnd = e.claimed - (footer ? 10 : 0);
    e.end = frames >= fileSize ? fileSize : walkFrames(f, frames, framesEnd, fileSize, version < 3 ? 2 : version);
    return e;
}
