// The structure of an ID3v2 tag as it lies at the start of a file: the integer
// codings, the tag header (with its extended header) and the frame headers. The tag
// reader walks tags with these, and so does the replay-gain writer.
//
// Tag header: "ID3", major version, revision, flags (0x80 unsynchronisation, 0x40
// extended header), the tag size as a syncsafe integer (the bytes after these ten,
// extended header and padding included). A frame: id (4), size (4: plain for version
// 3, syncsafe for version 4; it counts extra header bytes and data), status flags,
// format flags, the extra bytes the format flags call for, the data.
//
// Every read that the file cannot satisfy throws std::runtime_error "Unexpected end
// of file".
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace id3v2 {

// Frame data above this is refused.
inline constexpr uint32_t maxFrameDataSize = 10240000;
// A version-4 extended header above this is refused.
inline constexpr uint32_t maxExtendedHeaderSize = 100;

uint32_t readUInt32BE(const unsigned char *b);
void writeUInt32BE(unsigned char *b, uint32_t v);
// Seven bits per byte, most significant first: 28 bits.
uint32_t syncsafeDecode(const unsigned char *b);
// The low 28 bits of v, seven per byte, each byte below 0x80.
void syncsafeEncode(unsigned char *b, uint32_t v);

} // namespace id3v2

// The tag header bytes in file order: the ten header bytes, then the extended header's
// size and, for version 3, its flags, padding size and CRC.
struct id3TagHeader {
    unsigned char bytes[24] = {};

    int majorVersion() const { return bytes[3]; }
    int revision() const { return bytes[4]; }
    bool unsync() const { return bytes[5] & 0x80; }
    bool extendedHeader() const { return bytes[5] & 0x40; }
    uint32_t tagSize() const { return id3v2::syncsafeDecode(bytes + 6); }
    uint32_t extendedHeaderSize() const {
        return majorVersion() >= 4 ? id3v2::syncsafeDecode(bytes + 10) : id3v2::readUInt32BE(bytes + 10);
    }
    // The bytes the extended header takes in the file (its size field included).
    uint32_t extendedHeaderLength() const {
        if (!extendedHeader()) return 0;
        return majorVersion() >= 4 ? extendedHeaderSize() : extendedHeaderSize() + 4;
    }
    // The frames and padding: the tag size less the extended header.
    uint32_t frameAreaSize() const { return tagSize() - extendedHeaderLength(); }
};

// One frame header. Everything but version is zeroed before each frame is read.
struct id3FrameHeader {
    int version = 0; // the tag's major version, set before reading
    char id[5] = {};
    unsigned char size[4] = {};
    unsigned char flags[2] = {}; // status, then format
    unsigned char decompressedSize[4] = {};
    unsigned char encryptionMethod = 0;
    unsigned char dataLength[4] = {};
    unsigned extraBytes = 0; // the extra header bytes read after the ten

    bool padding() const { return id[0] == 0; }
    uint32_t frameSize() const { return version >= 4 ? id3v2::syncsafeDecode(size) : id3v2::readUInt32BE(size); }
    bool compressed() const { return version >= 4 ? (flags[1] & 0x08) : (flags[1] & 0x80); }
    bool encrypted() const { return version >= 4 ? (flags[1] & 0x04) : (flags[1] & 0x40); }
    // The frame size less the extra bytes; throws "Bad frame size of N" when the size
    // cannot even hold them.
    uint32_t dataSize() const;
};

// True when the bytes are a tag header: "ID3", version and revision not 0xFF, the five
// low flag bits clear (so a version-4 tag with a footer is not taken) and every size
// byte below 0x80.
bool id3HeaderCheck(const id3TagHeader &h);

// Reads the tag header and, when flagged, the extended header at the file position and
// logs "[ID3V2] version ..." (debug) for a recognised header. Throws "Suspicious extended
// header size of N" for an extended header that cannot be (version 4: below 4 or above
// 100; version 3: other than 6, or 10 with a CRC; longer than the tag).
void readId3v2Header(id3TagHeader &h, FILE *f);

// Reads the ten header bytes and the extra bytes. An id whose first byte is zero is
// padding, and so is a file that ends right where the header would start. Throws "Bad
// frame ID" for an id byte outside "0" to "z".
void readFrameHeader(id3FrameHeader &fh, FILE *f);

// Reads n bytes into buf (n = 0 leaves buf as it is). Throws "Bad frame size of N"
// when n is above maxFrameDataSize.
void readFrameData(std::vector<unsigned char> &buf, FILE *f, uint32_t n);

// Where the audio after an ID3v2 tag at the start of a file begins, from the tag's
// header and frame headers alone (the frames need not be readable, any version from 2
// to 4). present is false when the file does not begin with a tag header. claimed is
// the length the header gives (header, body and a version-4 footer); end is claimed
// when the file holds that much. An interrupted copy holds less: then end is where the
// last whole frame inside the file ends (the frames are walked; padding or anything
// that is no frame header ends the walk), or the file's size when a frame runs past
// it. The file position is left anywhere.
struct id3v2Extent {
    bool present = false;
    uint64_t claimed = 0;
    uint64_t end = 0;
};
id3v2Extent leadingId3v2Extent(FILE *f, uint64_t fileSize);
