/*
 * Turns KEY=value comment lines and FLAC picture blocks into frames of the tag model. A line is
 * first made UTF-8, then split at its first "=", and its upper-cased key picks a row of tagKeyMap,
 * which names the frame id and the vorbisCommentState member that handles the value. Plain texts
 * are put at once; numbers with totals and covers with MIME types arrive as separate lines in
 * either order, so the first half waits in the state and the second puts the pair. Halves still
 * alone at the end are put by finishVorbisComments, so leaving out that call loses them.
 */
#include "metadata/vorbis_comments.h"

#include <climits>
#include <cstring>
#include <vector>

#include "foundation/logger.h"
#include "foundation/url.h"
#include "foundation/utilities.h"

namespace {

// Frame ids beyond the ones the whole tag code shares, made on first use like those.
#define WH_FRAME_ID(name)                      \
    const std::string &frameId_##name##_vc() { \
        static const std::string id(#name);    \
        return id;                             \
    }
// A function-local static is constructed at the first call, so tagKeyMap, itself filled before
// main, can use these ids whatever the order of global constructors.
WH_FRAME_ID(TPE4)
WH_FRAME_ID(TRCK)
WH_FRAME_ID(TPE2)
WH_FRAME_ID(TPE3)
WH_FRAME_ID(TCOP)
WH_FRAME_ID(TOWN)
WH_FRAME_ID(TPUB)
WH_FRAME_ID(TSRC)
WH_FRAME_ID(TCOM)
WH_FRAME_ID(TPOS)
WH_FRAME_ID(USLT)
WH_FRAME_ID(TSSE)
WH_FRAME_ID(TBPM)
WH_FRAME_ID(POPM)
WH_FRAME_ID(APIC)
WH_FRAME_ID(TXXX)
#undef WH_FRAME_ID

// Outside text in a log line is cut to this many bytes.
constexpr size_t logValueLimit = 512;

// A text of 512 bytes passes whole, one of 513 loses its last byte. Only log lines go through
// here; the stored values keep their full length.
std::string forLog(const std::string &s) {
    return s.size() > logValueLimit ? s.substr(0, logValueLimit) : s;
}

using plainText = metadata::metaValue<std::vector<uniString::utf8>>;

// Keys must be written in upper case here, because mapVorbisComment upper-cases a key before its
// lookup. Several spellings may share a frame id, but a number and its total must name the same
// one: whichever line comes second puts the pair under its own row's id.
std::map<std::string, tagKeyEntry> buildTagKeyMap() {
    using S = vorbisCommentState;
    const struct {
        const char *key;
        const std::string &frameId;
        S::handler_t handler;
    } rows[] = {
        {"TITLE", frameId_TIT2(), &S::textHandler},
        {"VERSION", frameId_TPE4_vc(), &S::textHandler},
        {"ALBUM", frameId_TALB(), &S::textHandler},
        {"TRACKNUMBER", frameId_TRCK_vc(), &S::trackHandler},
        {"TRACK", frameId_TRCK_vc(), &S::trackHandler},
        {"TOTALTRACKS", frameId_TRCK_vc(), &S::totalTracksHandler},
        {"ARTIST", frameId_TPE1(), &S::textHandler},
        {"PERFORMER", frameId_TPE2_vc(), &S::textHandler},
        {"COPYRIGHT", frameId_TCOP_vc(), &S::textHandler},
        {"LICENSE", frameId_TOWN_vc(), &S::textHandler},
        {"ORGANIZATION", frameId_TPUB_vc(), &S::textHandler},
        {"ORGANISATION", frameId_TPUB_vc(), &S::textHandler},
        {"GENRE", frameId_TCON(), &S::textHandler},
        {"DATE", frameId_TYER(), &S::textHandler},
        {"ISRC", frameId_TSRC_vc(), &S::textHandler},
        {"ALBUMARTIST", frameId_TPE2_vc(), &S::textHandler},
        {"ALBUM ARTIST", frameId_TPE2_vc(), &S::textHandler},
        {"COMMENT", frameId_COMM(), &S::textHandler},
        {"COMPOSER", frameId_TCOM_vc(), &S::textHandler},
        {"PUBLISHER", frameId_TPUB_vc(), &S::textHandler},
        {"DISCNUMBER", frameId_TPOS_vc(), &S::discHandler},
        {"DISKNUMBER", frameId_TPOS_vc(), &S::discHandler},
        {"DISC", frameId_TPOS_vc(), &S::discHandler},
        {"DISK", frameId_TPOS_vc(), &S::discHandler},
        {"TOTALDISKS", frameId_TPOS_vc(), &S::totalDiscsHandler},
        {"TOTALDISCS", frameId_TPOS_vc(), &S::totalDiscsHandler},
        {"BAND", frameId_TPE2_vc(), &S::textHandler},
        {"LYRICS", frameId_USLT_vc(), &S::textHandler},
        {"CONDUCTOR", frameId_TPE3_vc(), &S::textHandler},
        {"ENCODING SETTINGS", frameId_TSSE_vc(), &S::textHandler},
        {"ENCODER SETTINGS", frameId_TSSE_vc(), &S::textHandler},
        {"ENCODERSETTINGS", frameId_TSSE_vc(), &S::textHandler},
        {"BPM", frameId_TBPM_vc(), &S::textHandler},
        {"RATING", frameId_POPM_vc(), &S::ratingHandler},
        {"COVERARTMIME", frameId_APIC_vc(), &S::coverMimeHandler},
        {"COVERART", frameId_APIC_vc(), &S::coverDataHandler},
    };
    std::map<std::string, tagKeyEntry> m;
    // emplace keeps the first row of a key, so a repeated key further down would have no effect.
    for (const auto &r : rows) m.emplace(r.key, tagKeyEntry{r.frameId, r.handler});
    return m;
}

// The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return.
// Unlike isspace, the answer does not depend on the locale.
bool isAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The leading decimal number as atoi reads it (blanks, an optional sign, digits; 0
// when there are none), saturated at the ends of the 64-bit range instead of
// overflowing.
int64_t leadingNumber(const uniString::utf8 &s) {
    // Reading stops at the first byte that is not a digit: "7/12" gives 7, " -3" gives -3 and
    // "abc" gives 0.
    size_t i = 0;
    while (i < s.size() && isAsciiSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int d = s[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. With v =
        // 922337203685477580 a next digit 7 still fits exactly, while 8 makes the limit
        // 922337203685477579 and saturates.
        if (v > (INT64_MAX - d) / 10) {
            v = INT64_MAX;
            break;
        }
        v = v * 10 + d;
    }
    // The most negative result is -INT64_MAX, so this negation cannot overflow.
    return negative ? -v : v;
}

// Clamps instead of narrowing: "4294967297" gives 2147483647, where a plain cast would give 1.
int32_t leadingInt(const uniString::utf8 &s) {
    int64_t v = leadingNumber(s);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Used for pairs and for numbers without a total alike, so "3/12" and "3" reach the model as the
// same value type.
void putPart(metadata &md, const std::string &frameId, const std::string &text) {
    md.put(frameId, new metadata::metaValue<ID3V2::part_t>({uniString::utf8(text)}));
}

} // namespace

// A const object at namespace scope would be local to this file; the extern declaration in the
// header is what lets other files link to it.
const std::map<std::string, tagKeyEntry> tagKeyMap = buildTagKeyMap();

// The text is judged as a whole: a single invalid sequence makes all of it Latin-1, including
// parts that were valid UTF-8. The second reading has a code point for each byte value, so a lone
// byte E9 becomes the two bytes C3 A9.
uniString::utf8 vorbisTextToUtf8(const char *bytes, size_t length) {
    uniString::utf8 raw(reinterpret_cast<const unsigned char *>(bytes), length);
    try {
        uniString::checkUtf8(raw, false);
        return raw;
    } catch (const uniString::badUnicodeData &) {
    }
    uniString::utf32 points;
    uniString::latin1ToUtf32(reinterpret_cast<const unsigned char *>(bytes), length, points);
    return uniString::toUtf8(points, false);
}

// Only the flags are reset; old numbers and strings stay behind and must not be read until their
// flag is set again.
void vorbisCommentState::clearFlags() {
    m_haveTrack = m_haveTotalTracks = m_haveDisc = m_haveTotalDiscs = m_haveCoverMime = m_haveCover = false;
}

// Keeps no state: two ARTIST lines make two calls of put, unlike the number and cover handlers,
// which ignore repeats.
void vorbisCommentState::textHandler(const std::string &, const uniString::utf8 &value, const std::string &frameId,
                                     metadata &md) {
    md.put(frameId, new plainText({value}));
}

// TRACKNUMBER and TRACK both land here and share one flag, so the earlier line wins. TRACKNUMBER=3
// followed by TOTALTRACKS=12 puts "3/12" when the total arrives.
void vorbisCommentState::trackHandler(const std::string &, const uniString::utf8 &value, const std::string &frameId,
                                      metadata &md) {
    if (m_haveTrack) return;
    m_haveTrack = true;
    m_track = leadingInt(value);
    if (m_haveTotalTracks) parseTrackPair(frameId, m_track, m_totalTracks, md);
}

void vorbisCommentState::totalTracksHandler(const std::string &, const uniString::utf8 &value,
                                            const std::string &frameId, metadata &md) {
    // Returning on a repeat also ensures that the pair is put no more than once.
    if (m_haveTotalTracks) return;
    m_haveTotalTracks = true;
    m_totalTracks = leadingInt(value);
    if (m_haveTrack) parseTrackPair(frameId, m_track, m_totalTracks, md);
}

void vorbisCommentState::discHandler(const std::string &, const uniString::utf8 &value, const std::string &frameId,
                                     metadata &md) {
    if (m_haveDisc) return;
    m_haveDisc = true;
    m_disc = leadingInt(value);
    if (m_haveTotalDiscs) parseTrackPair(frameId, m_disc, m_totalDiscs, md);
}

void vorbisCommentState::totalDiscsHandler(const std::string &, const uniString::utf8 &value,
                                           const std::string &frameId, metadata &md) {
    if (m_haveTotalDiscs) return;
    m_haveTotalDiscs = true;
    m_totalDiscs = leadingInt(value);
    if (m_haveDisc) parseTrackPair(frameId, m_disc, m_totalDiscs, md);
}

void vorbisCommentState::ratingHandler(const std::string &, const uniString::utf8 &value, const std::string &frameId,
                                       metadata &md) {
    // Taken as unsigned: a negative number is as far above 255 as it gets.
    int64_t n = leadingNumber(value);
    // "300" and "-1" both give 255, and a text without a number gives 0.
    int64_t r = n < 0 || n > 255 ? 255 : n;
    md.put(frameId, new metadata::metaValue<ID3V2::popularimeter_t>(
                        {uniString::utf8(), uniString::utf8(tos(r)), uniString::utf8()}));
}

void vorbisCommentState::coverMimeHandler(const std::string &, const uniString::utf8 &value, const std::string &,
                                          metadata &md) {
    if (m_haveCoverMime) return;
    m_haveCoverMime = true;
    // The MIME type alone puts nothing; it waits here for the COVERART line, or is dropped if none
    // comes.
    m_coverMime = value.hideAsString();
    if (m_haveCover) storeCover(md);
}

void vorbisCommentState::coverDataHandler(const std::string &, const uniString::utf8 &value, const std::string &,
                                          metadata &md) {
    if (m_haveCover) return;
    m_haveCover = true;
    m_cover = value.hideAsString();
    if (m_haveCoverMime) storeCover(md);
}

// Needs m_cover and m_coverMime to be settled. Type and description are constants because the two
// cover comments carry neither.
void vorbisCommentState::storeCover(metadata &md) {
    md.put(frameId_APIC_vc(), new metadata::metaValue<ID3V2::picture_t>(
                                  {uniString::utf8(m_coverMime), uniString::utf8("3"), uniString::utf8("Cover Art"),
                                   uniString::utf8(m_cover)}));
}

void parseTrackPair(const std::string &frameId, int number, int total, metadata &md) {
    putPart(md, frameId, tos(number) + "/" + tos(total));
}

void mapVorbisComment(vorbisCommentState &state, const uniString::utf8 &line, metadata &md,
                      const std::string &logTag) {
    size_t eq = line.find('=');
    if (eq == uniString::utf8::npos) {
        WLOG("[FLAC] Bad metadata line in FLAC file " + forLog(line.hideAsString()));
        return;
    }
    std::string key(reinterpret_cast<const char *>(line.data()), eq);
    // Only ASCII letters change, so the bytes of a multi-byte character in a key stay intact.
    for (char &c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Splitting at the first "=" keeps later ones in the value: "COMMENT=a=b" gives "a=b", and
    // "COMMENT=" an empty value.
    const uniString::utf8 value = line.substr(eq + 1);

    auto it = tagKeyMap.find(key);
    if (it != tagKeyMap.end() && it->second.handler) {
        (state.*(it->second.handler))(key, value, it->second.frameId, md);
        return;
    }
    // The gain key has no row in the table but is expected, so it is stored below like other
    // unmapped keys, just without the warning.
    if (key != "REPLAYGAIN_TRACK_GAIN")
        WLOG(logTag + " Metadata key=" + forLog(key) + " value=" + forLog(value.hideAsString()) + " cannot be mapped");
    md.put(frameId_TXXX_vc(), new metadata::metaValue<ID3V2::userText_t>({uniString::utf8(key), value}));
}

// True means that the record listed comments, even if each entry was null and skipped. The caller
// still has to call finishVorbisComments.
bool oggCommentsToMetadata(vorbisCommentState &state, const vorbis_comment *vc, metadata &md) {
    if (!vc || vc->comments <= 0 || !vc->user_comments) return false;
    for (int i = 0; i < vc->comments; ++i) {
        const char *c = vc->user_comments[i];
        if (!c) continue;
        mapVorbisComment(state, vorbisTextToUtf8(c, strlen(c)), md, "[OGG]");
    }
    return true;
}

void flacCommentToMetadata(vorbisCommentState &state, const FLAC__StreamMetadata_VorbisComment_Entry &entry,
                           metadata &md) {
    if (!entry.entry) return;
    const char *bytes = reinterpret_cast<const char *>(entry.entry);
    // Up to the first NUL, and never past the entry's length.
    const void *nul = memchr(bytes, 0, entry.length);
    // An entry of length 10 with a NUL at index 4 is read as 4 bytes, which matches how strlen
    // cuts the Ogg comments.
    size_t length = nul ? static_cast<size_t>(static_cast<const char *>(nul) - bytes) : entry.length;
    mapVorbisComment(state, vorbisTextToUtf8(bytes, length), md, "[FLAC]");
}

void flacPictureToMetadata(vorbisCommentState &, const FLAC__StreamMetadata_Picture &picture, metadata &md) {
    const char *mime = picture.mime_type ? picture.mime_type : "";
    const char *description = picture.description ? reinterpret_cast<const char *>(picture.description) : "";
    std::string data;
    // The block holds raw image bytes, while a COVERART comment already carries base64; encoding
    // here gives both the same form in the model. A picture without data is still put, with an
    // empty text.
    if (picture.data && picture.data_length) base64Encode(picture.data, picture.data_length, data);
    // libFLAC stores the file's 32-bit number in the enum as it is; reading it as the
    // enum would be undefined for numbers outside the list.
    uint32_t type;
    // The copy below is only right if the enum has exactly the size of the 32-bit number.
    static_assert(sizeof(picture.type) == sizeof(type));
    memcpy(&type, &picture.type, sizeof(type));
    md.put(frameId_APIC_vc(), new metadata::metaValue<ID3V2::picture_t>(
                                  {vorbisTextToUtf8(mime, strlen(mime)), uniString::utf8(tos(type)),
                                   vorbisTextToUtf8(description, strlen(description)), uniString::utf8(data)}));
}

// A total without its number and a MIME type without a cover put nothing. The flags stay set, so a
// second call would put the same values again; call clearFlags before using the state for another
// file.
void finishVorbisComments(vorbisCommentState &state, metadata &md) {
    if (state.m_haveDisc && !state.m_haveTotalDiscs) putPart(md, frameId_TPOS_vc(), tos(state.m_disc));
    if (state.m_haveTrack && !state.m_haveTotalTracks) putPart(md, frameId_TRCK_vc(), tos(state.m_track));
    if (state.m_haveCover && !state.m_haveCoverMime) {
        // clearFlags leaves this string alone, so a reused state could still hold an earlier
        // file's MIME type.
        state.m_coverMime.clear();
        state.storeCover(md);
    }
}
