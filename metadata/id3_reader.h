// Reads the tags of an MP3 or AAC file into the tag model: an ID3v2 tag (versions 3
// and 4) at the start of the file, else an ID3v1 tag in its last 128 bytes. Values are
// built with createMetaValue, so structured frames get their ID3V2 records, and the
// model only ever holds UTF-8.
//
// A fault inside one frame (unknown id, compressed or encrypted frame, undecodable
// text, a value that does not parse) drops that frame with a warning; a fault in the
// tag's structure fails the ID3v2 reading, and ID3v1 is tried instead.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "metadata/id3v2_frames.h"
#include "metadata/metadata.h"

// One letter per field of a frame's data (see decodeId3Text); null for a frame id the
// reader does not take.
using frameFieldSpec = const char *;
frameFieldSpec frameFieldSpecFor(const std::string &frameId);

// Fills tags from the file (cleared first). On true, tagSize is the bytes the tag
// takes and tagOffset where it starts (0 for ID3v2, the file length less 128 for
// ID3v1); on false neither may be used. The path only appears in log lines; the file
// stays open and its position is left anywhere.
bool readId3Tags(const std::string &path, FILE *f, unsigned int &tagSize, unsigned int &tagOffset, metadata &tags);

bool parseId3v2Tag(const std::string &path, FILE *f, unsigned int &tagSize, unsigned int &tagOffset,
                   metadata &tags);
// A file under 128 bytes has no ID3v1 tag.
bool readId3v1Tag(FILE *f, unsigned int &tagSize, unsigned int &tagOffset, metadata &tags);

// Decodes a frame's data into its string list by the letters of its field layout:
//   e  text encoding byte (0 ISO-8859-1, 1 UTF-16 with mark, 2 UTF-16BE, 3 UTF-8)
//   u  ISO-8859-1 text up to a zero byte      s  text in the current encoding
//   l  three-character language               c  one byte, as decimal
//   y  the rest as a big-endian counter       b  the rest as base64
//   +  the letter before, again until the data ends; blanks separate.
// Empty texts at the end are dropped. Throws "not enough data", "unknown encoding N"
// or the converters' messages.
std::vector<uniString::utf8> &decodeId3Text(std::vector<uniString::utf8> &list, const std::vector<unsigned char> &data,
                                            frameFieldSpec spec);
