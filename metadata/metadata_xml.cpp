/*
 * Converts tags, file names and XML documents into two XML layouts: one with frame ids as elements
 * directly under metadata, the other with named fields inside a song element. File names are split
 * into tokens by a pattern; when that throws, the failure is logged and the bare file name serves
 * as the title. Each builder assembles its document line by line in a local text and returns it.
 * The last functions look up XML text and read the ReplayGain value from the tags.
 */
#include "metadata/metadata_xml.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <exception>
#include <memory>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "metadata/filename_metadata.h"

using uniString::utf8;

namespace {

const utf8 &kMetadataOpen() {
    static const utf8 s("<metadata>");
    return s;
}
const utf8 &kMetadataClose() {
    static const utf8 s("</metadata>");
    return s;
}
const utf8 &kIndent() {
    static const utf8 s("\t\t");
    return s;
}
const utf8 &kEol() {
    static const utf8 s("\n");
    return s;
}
const utf8 &kDeclaration() {
    static const utf8 s("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>");
    return s;
}

utf8 line(const utf8 &text) { return text + kEol(); }

// "<name>" + escaped text + "</name>"
utf8 element(const std::string &name, const utf8 &text) {
    utf8 r("<");
    r += utf8(name);
    r += '>';
    r += uniString::escapeXML(text);
    r += utf8("</");
    r += utf8(name);
    r += '>';
    return r;
}

utf8 elementLine(const std::string &name, const utf8 &text) { return line(element(name, text)); }
utf8 indentedElementLine(const std::string &name, const utf8 &text) { return kIndent() + elementLine(name, text); }

// The file name without directories and extension. The directories go first, so that
// a point in a directory name never cuts the file name away.
utf8 fallbackName(const utf8 &path) {
    // Each step keeps what follows the last separator: "C:\music\v1.2\Song.mp3" becomes "Song.mp3"
    // and then "Song". The colon step covers names such as "C:Song.mp3", which have no slash.
    utf8 r = afterLastOf(path, utf8("/"));
    r = afterLastOf(r, utf8("\\"));
    r = afterLastOf(r, utf8(":"));
    return stripExtension(r);
}

// A metadatapattern that cannot be read, as opposed to a file name that does not follow it.
struct badPattern : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void logFailure(const std::exception &e) { logFilenameFailure(e.what(), dynamic_cast<const badPattern *>(&e)); }

// Only exceptions from setPattern are rewrapped as badPattern; those of parse pass through
// unchanged. logFailure relies on this type to tell an unreadable pattern from a name that does
// not match, so callers must catch by reference.
std::map<std::string, std::string> tokensOf(const utf8 &path, const utf8 &pattern) {
    filenameMetadata f;
    try {
        f.setPattern(pattern.hideAsString());
    } catch (const std::exception &e) {
        throw badPattern(e.what());
    }
    f.parse(path.hideAsString());
    return f.getTokens();
}

struct songElement {
    const char *name;
    const std::string &(*frameId)();
};

} // namespace

utf8 metadataToXml(const metadata &tags, const utf8 &extension) {
    utf8 r = line(kDeclaration());
    r += line(kMetadataOpen());
    // Ids that fail the name test are left out, since they would become element names. An id with
    // several values appears once per value, in the order they were put.
    for (const auto &e : tags)
        if (frameIdIsElementName(e.first)) r += line(metaValueXml(e.first, e.second));
    r += extension;
    r += line(kMetadataClose());
    return r;
}

utf8 filenameToMetadataXml(const utf8 &path, const utf8 &pattern, const utf8 &extension) {
    utf8 r = line(kDeclaration());
    r += line(kMetadataOpen());
    try {
        // Collected apart from r, so a throw midway leaves no half-built elements ahead of the
        // fallback title.
        utf8 elements;
        for (const auto &t : tokensOf(path, pattern)) elements += elementLine(t.first, utf8(t.second));
        r += elements;
    } catch (const std::exception &e) {
        logFailure(e);
        r += elementLine(frameId_TIT2(), fallbackName(path));
    }
    r += extension;
    r += line(kMetadataClose());
    return r;
}

void logFilenameFailure(const std::string &reason, bool patternFault) {
    // A bad pattern is the operator's to mend; a file whose name does not follow the
    // pattern (a WAV without tags, say) simply takes its file name as the title.
    if (patternFault)
        ELOG("Failure converting filename to metadata " + reason);
    else
        DLOG("Failure converting filename to metadata " + reason + " - the file name is the title");
}

uniString::utf8 songXmlToMetadataXml(const utf8 &songXml) {
    std::unique_ptr<xmlNode> root(xmlParseString(songXml.hideAsString()));
    // Absent elements come back as empty text and are dropped below, so a song with only a name
    // yields a single TIT2 line. A null root gives three empty texts and so a metadata element
    // without fields.
    const utf8 artist = xmlChildText(root.get(), "/metadata/song/artist", utf8());
    const utf8 album = xmlChildText(root.get(), "/metadata/song/album", utf8());
    const utf8 title = xmlChildText(root.get(), "/metadata/song/name", utf8());
    utf8 r = line(kDeclaration());
    r += line(kMetadataOpen());
    if (!album.empty()) r += indentedElementLine(frameId_TALB(), album);
    if (!artist.empty()) r += indentedElementLine(frameId_TPE1(), artist);
    if (!title.empty()) r += indentedElementLine(frameId_TIT2(), title);
    r += line(kMetadataClose());
    return r;
}

utf8 metadataToSongXml(const metadata &tags) {
    static const songElement elements[] = {{"name", frameId_TIT2},    {"artist", frameId_TPE1},
                                           {"album", frameId_TALB},   {"comment", frameId_COMM},
                                           {"genre", frameId_TCON},   {"year", frameId_TYER}};
    utf8 r = line(kMetadataOpen());
    r += line(utf8("\t<length>0</length>"));
    r += line(utf8("\t<song>"));
    // get takes the first value of an id, so of two COMM entries one is written. An absent frame
    // still gives a line, holding just the two tabs of indentation.
    for (const songElement &e : elements) r += line(kIndent() + metaValueXmlElement(e.name, tags.get(e.frameId())));
    r += line(utf8("\t</song>"));
    r += line(kMetadataClose());
    return r;
}

utf8 filenameToSongXml(const utf8 &path, const utf8 &pattern) {
    static const songElement elements[] = {{"name", frameId_TIT2},
                                           {"artist", frameId_TPE1},
                                           {"album", frameId_TALB},
                                           {"genre", frameId_TCON},
                                           {"year", frameId_TYER}};
    utf8 r = line(kMetadataOpen());
    r += line(utf8("\t<length>0</length>"));
    r += line(utf8("\t<song>"));
    try {
        const std::map<std::string, std::string> tokens = tokensOf(path, pattern);
        utf8 lines;
        // Walking the table, not the token map, fixes the order as name, artist, album, genre,
        // year; the map would start with TALB. Empty tokens and those outside the table are
        // skipped.
        for (const songElement &e : elements) {
            auto it = tokens.find(e.frameId());
            if (it != tokens.end() && !it->second.empty()) lines += indentedElementLine(e.name, utf8(it->second));
        }
        r += lines;
    } catch (const std::exception &e) {
        logFailure(e);
        r += element("name", fallbackName(path));
    }
    r += line(utf8("\t</song>"));
    r += line(kMetadataClose());
    return r;
}

// The reverse mapping of songXmlToMetadataXml, for the same three fields; any other frame in the
// document is dropped.
utf8 metadataXmlToSongXml(const utf8 &metadataXml) {
    std::unique_ptr<xmlNode> root(xmlParseString(metadataXml.hideAsString()));
    const utf8 artist = xmlChildText(root.get(), "/metadata/" + frameId_TPE1(), utf8());
    const utf8 album = xmlChildText(root.get(), "/metadata/" + frameId_TALB(), utf8());
    const utf8 title = xmlChildText(root.get(), "/metadata/" + frameId_TIT2(), utf8());
    utf8 r = line(kDeclaration());
    r += line(kMetadataOpen());
    r += line(utf8("<song>"));
    if (!album.empty()) r += indentedElementLine("album", album);
    if (!artist.empty()) r += indentedElementLine("artist", artist);
    if (!title.empty()) r += indentedElementLine("name", title);
    r += line(utf8("</song>"));
    r += line(kMetadataClose());
    return r;
}

utf8 filenameToTitle(const utf8 &path, const utf8 &pattern) {
    utf8 r;
    try {
        const std::map<std::string, std::string> tokens = tokensOf(path, pattern);
        auto it = tokens.find(frameId_TIT2());
        if (it != tokens.end()) r = utf8(it->second);
    } catch (const std::exception &e) {
        logFailure(e);
    }
    // Covers three cases at once: the pattern failed, it gave no TIT2 token, or that token came
    // out empty.
    if (r.empty()) r = fallbackName(path);
    return r;
}

utf8 xmlChildText(const xmlNode *node, const std::string &path, const utf8 &defaultText) {
    if (!node) return defaultText;
    const xmlNode *found = findNode(node, path);
    return found ? utf8(found->text()) : defaultText;
}

bool getReplayGain(const metadata &tags, double &gain) {
    // strtod obeys the current locale: with a decimal comma, "-6.5 dB" would stop at the point and
    // give -6. The C locale reads -6.5 and stops at the space. It is created once and kept; should
    // creation fail, plain strtod is used.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    for (auto range = tags.equalRange("TXXX"); range.first != range.second; ++range.first) {
        auto *v = dynamic_cast<const metadata::metaValue<ID3V2::userText_t> *>(range.first->second);
        if (!v) continue;
        const utf8 &d = v->value().description;
        if (d != utf8("replaygain_track_gain") && d != utf8("REPLAYGAIN_TRACK_GAIN")) continue;
        const double g = cLocale ? strtod_l(v->value().text.c_str_char(), nullptr, cLocale)
                                 : strtod(v->value().text.c_str_char(), nullptr);
        // Text without a leading number reads as 0.0, and "inf" or "nan" is turned into 0.0, so
        // the gain handed out is finite. The result is still true; gain stays untouched only when
        // the function returns false.
        gain = std::isfinite(g) ? g : 0.0;
        return true;
    }
    return false;
}

// True means a matching entry exists, even if its text holds no usable number.
bool hasReplayGain(const metadata &tags) {
    double g = 0.0;
    return getReplayGain(tags, g);
}
