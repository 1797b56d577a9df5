// Writes a track's replay gain into an MP3 or AAC file as the ID3v2 user-text frame
// TXXX "replaygain_track_gain" = gain text (for example "-6.23 db"):
//   - into the tag's padding, in place, when it can take the frame;
//   - else the tag is enlarged by the frame;
//   - a file without an ID3v2 tag gets a new version-2.3 tag in front, carrying the
//     titles of its ID3v1 tag when it has one.
// A file that changes size is rewritten through a temporary file made by mkstemp
// beside it, flushed, fsynced, given the original's mode and renamed over it: a
// failure leaves the file as it was and no temporary file behind. Existing gain
// frames are not looked for. Every failure is a std::runtime_error whose text starts
// with the name of the function that failed; nothing is logged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "metadata/metadata.h"

// An owned block of bytes in which frames and tags are built.
class id3ByteBuffer {
public:
    static constexpr uint32_t maxSize = 10240000;

    id3ByteBuffer() = default;
    id3ByteBuffer(id3ByteBuffer &&) noexcept = default;
    id3ByteBuffer &operator=(id3ByteBuffer &&) noexcept = default;

    // Contents undefined. Throws "Size too big. " + n above maxSize.
    void allocate(uint32_t n);
    void release();

    uint32_t size() const { return m_size; }
    unsigned char *bytes() { return m_bytes.get(); }
    const unsigned char *bytes() const { return m_bytes.get(); }

private:
    uint32_t m_size = 0;
    std::unique_ptr<unsigned char[]> m_bytes;
};

void addReplayGain(const std::string &path, const std::string &gainText);

// The file rewritten with the frame inserted at framesEnd (where the old tag's frames
// end) and the tag size grown by the frame's length; tagLength counts the ten header
// bytes.
void addReplayGain_expandToAccomodate(const std::string &path, const id3ByteBuffer &frame, uint32_t tagLength,
                                      uint64_t framesEnd);
// The file rewritten behind a new version-2.3 tag built from tags and the gain.
void addReplayGain_writeNewHeader(const std::string &path, const std::string &gainText, const metadata &tags);
// Appends the source's bytes from position on to the open destination.
void addReplayGain_copyFile(const std::string &source, FILE *dest, const std::string &destName, uint64_t position);

// "ID3", version, 0, 0, syncsafe size, then TIT2, TPE1, TALB, TYER, TCON (those the
// tags hold), COMM "comment" when they hold one, and the gain's TXXX; no padding.
// Texts go in as ISO-8859-1: characters above U+00FF are dropped.
id3ByteBuffer buildId3v2Tag(int version, const std::string &gainText, const metadata &tags);

// Frames with encoding 0; the size is syncsafe for version 4 and plain below.
id3ByteBuffer id3TextFrame(const std::string &frameId, const std::string &text, int version);
id3ByteBuffer id3UserTextFrame(const std::string &description, const std::string &value, int version);
id3ByteBuffer id3CommentFrame(const std::string &description, const std::string &text, int version);
