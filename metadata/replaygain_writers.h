// Writes a measured replay gain into FLAC and Ogg Vorbis files as the Vorbis comment
// REPLAYGAIN_TRACK_GAIN=<gain text>, without touching their audio. The gain text is the
// gain in decibels followed by " db" (for example "-7.5 db") and is stored as given.
// Comments already present stay, an earlier gain comment included: the new one comes
// after it.
//
// Both writers throw std::runtime_error whose text begins with the throwing function's
// name. A file that has to be rewritten as a whole goes through a temporary file made
// with mkstemp beside it (path + "_flac_tmp_XXXXXX" or path + "_wvh_tmp_XXXXXX"), which
// is fsynced, given the original's mode and renamed over the path; after any failure the
// temporary file is gone and the path unchanged. A FLAC file whose padding holds the new
// comment is rewritten in place (and fsynced).
#pragma once

#include <FLAC/metadata.h>

#include <cstdio>
#include <string>

// Adds the comment to the first Vorbis-comment block, creating the block (vendor string
// "vendor=wavehub") after the last block when there is none.
void FLAC_addReplayGain(const std::string &path, const std::string &gainText);

// Adds the comment to the first Vorbis stream of an Ogg file.
void OGG_addReplayGain(const std::string &path, const std::string &gainText);

// Writes a changed chain back into its file, read from `file` (open "r+b"): in place when
// the padding allows, else through a temporary file renamed over the path. On success
// `file` has been closed and set to null; on failure it is left to the caller.
void FLACwritechain(const std::string &path, FILE *&file, FLAC__Metadata_Chain *chain);
