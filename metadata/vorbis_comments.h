// Vorbis comments (KEY=value lines, in Ogg Vorbis and FLAC files) and FLAC PICTURE
// blocks turned into the tag model. `tagKeyMap` says for each known key which frame id
// it fills and which handler of `vorbisCommentState` builds the value; other keys are
// kept as user text (TXXX, the upper-cased key as description), which is also where the
// replay-gain lookup finds REPLAYGAIN_TRACK_GAIN.
//
// A decoder keeps one vorbisCommentState per file, feeds it every comment (and every
// picture block) in order, and calls finishVorbisComments once after the last:
//     vorbisCommentState state;
//     for (each comment entry) flacCommentToMetadata(state, entry, tags);
//     for (each PICTURE block) flacPictureToMetadata(state, block->data.picture, tags);
//     finishVorbisComments(state, tags);
// Texts that are not UTF-8 are read as Latin-1, so the model holds UTF-8 only.
// Exceptions of allocation and of the value constructors pass to the caller.
#pragma once

#include <FLAC/format.h>
#include <vorbis/codec.h>

#include <cstdint>
#include <map>
#include <string>

#include "foundation/unicode.h"
#include "metadata/metadata.h"

class vorbisCommentState {
public:
    // (key upper-cased, value, frame id of the key's row, tags)
    using handler_t = void (vorbisCommentState::*)(const std::string &key, const uniString::utf8 &value,
                                                   const std::string &frameId, metadata &md);

    vorbisCommentState() { clearFlags(); }
    void clearFlags();

    // Each "first" handler keeps only the first value of its kind.
    void textHandler(const std::string &key, const uniString::utf8 &value, const std::string &frameId, metadata &md);
    void trackHandler(const std::string &key, const uniString::utf8 &value, const std::string &frameId, metadata &md);
    void totalTracksHandler(const std::string &key, const uniString::utf8 &value, const std::string &frameId,
                            metadata &md);
    void discHandler(const std::string &key, const uniString::utf8 &value, const std::string &frameId, metadata &md);
    void totalDiscsHandler(const std::string &key, const uniString::utf8 &value, const std::string &frameId,
                           metadata &md);
    void ratingHandler(const std::string &key, const uniString::utf8 &value, const std::string &frameId, metadata &md);
    void coverMimeHandler(const std::string &key, const uniString::utf8 &value, const std::string &frameId,
                          metadata &md);
    void coverDataHandler(const std::string &key, const uniString::utf8 &value, const std::string &frameId,
                          metadata &md);
    // One APIC value [m_coverMime, "3", "Cover Art", m_cover].
    void storeCover(metadata &md);

    bool m_haveTrack;
    bool m_haveTotalTracks;
    bool m_haveDisc;
    bool m_haveTotalDiscs;
    bool m_haveCoverMime;
    bool m_haveCover;
    // Meaningful only while their flag is set.
    int32_t m_track;
    int32_t m_totalTracks;
    int32_t m_disc;
    int32_t m_totalDiscs;
    std::string m_coverMime;
    std::string m_cover; // base64, as the comment carried it
};

struct tagKeyEntry {
    std::string frameId;
    vorbisCommentState::handler_t handler;
};

// Upper-case key to its row; built before main and never changed, so every thread
// reads it without a lock.
extern const std::map<std::string, tagKeyEntry> tagKeyMap;

// Maps every user comment of the record in order (log tag "[OGG]"); false when the
// record is missing or holds no comments.
bool oggCommentsToMetadata(vorbisCommentState &state, const vorbis_comment *vc, metadata &md);
// Maps one comment of a FLAC VORBIS_COMMENT block (log tag "[FLAC]").
void flacCommentToMetadata(vorbisCommentState &state, const FLAC__StreamMetadata_VorbisComment_Entry &entry,
                           metadata &md);
// Puts one APIC value [MIME type, picture type, description, base64 of the data].
void flacPictureToMetadata(vorbisCommentState &state, const FLAC__StreamMetadata_Picture &picture, metadata &md);
// After the last comment: a track or disc number without its total, a cover without
// its MIME type.
void finishVorbisComments(vorbisCommentState &state, metadata &md);
// One comment line. Warnings: "[FLAC] Bad metadata line in FLAC file " + line for a
// line without "=", logTag + " Metadata key=K value=V cannot be mapped" for a key
// that is not in the table (never for REPLAYGAIN_TRACK_GAIN).
void mapVorbisComment(vorbisCommentState &state, const uniString::utf8 &line, metadata &md,
                      const std::string &logTag);
// Puts the number-pair value "number/total" under the frame id.
void parseTrackPair(const std::string &frameId, int number, int total, metadata &md);

// The bytes as UTF-8: unchanged when they are UTF-8, else read as Latin-1.
uniString::utf8 vorbisTextToUtf8(const char *bytes, size_t length);
