// The XML song documents in which titles leave the program, in two forms:
//   frame-id form: <metadata><TIT2>..</TIT2><TPE1>..</TPE1>...</metadata>
//   song form:     <metadata><song><name>..</name><artist>..</artist>...</song></metadata>
// built from a tag container or from a file name (through a file-name pattern), each
// convertible into the other; plus the bare title of a file, the text of one element
// of a parsed document, and a song's track replay gain.
//
// Every element text is escaped, so every document is well-formed whatever the tags
// hold; the caller's extension text is inserted as it is. Stateless: any thread.
#pragma once

#include <string>

#include "foundation/unicode.h"
#include "foundation/xml.h"
#include "metadata/metadata.h"

// The declaration, "<metadata>", one line per tag entry (metaValueXml), the extension
// text, "</metadata>". Entries whose frame id is no element name are left out.
uniString::utf8 metadataToXml(const metadata &tags, const uniString::utf8 &extension);
// The same from the tokens the pattern takes from the path; when the pattern fails,
// logs "Failure converting filename to metadata " + the reason (an error for a pattern
// that cannot be read, a debug line for a path that does not follow it) and writes
// TIT2 with the fallback name (the file name without directories and extension).
uniString::utf8 filenameToMetadataXml(const uniString::utf8 &path, const uniString::utf8 &pattern,
                                      const uniString::utf8 &extension);
// Logs why a file name gave no tags: "Failure converting filename to metadata " + the
// reason, an error when the pattern itself cannot be read (patternFault), else a debug
// line (a name that does not follow the pattern takes its file name as the title).
void logFilenameFailure(const std::string &reason, bool patternFault);
// Both conversions throw "XML parser error: ..." for a document that does not parse.
uniString::utf8 songXmlToMetadataXml(const uniString::utf8 &songXml);
uniString::utf8 metadataXmlToSongXml(const uniString::utf8 &metadataXml);

uniString::utf8 metadataToSongXml(const metadata &tags);
uniString::utf8 filenameToSongXml(const uniString::utf8 &path, const uniString::utf8 &pattern);

// The TIT2 token the pattern takes from the path, else the fallback name; never empty
// for a path that has a file name.
uniString::utf8 filenameToTitle(const uniString::utf8 &path, const uniString::utf8 &pattern);

// The text of the node that findNode gives for the path, else the default.
uniString::utf8 xmlChildText(const xmlNode *node, const std::string &path, const uniString::utf8 &defaultText);

// The first TXXX user-text value described "replaygain_track_gain" or
// "REPLAYGAIN_TRACK_GAIN" (exactly): gain = the number its text begins with, read in
// the C locale (0.0 when there is none or it is not finite), and true. False, gain
// untouched, when there is none.
bool getReplayGain(const metadata &tags, double &gain);
bool hasReplayGain(const metadata &tags);
