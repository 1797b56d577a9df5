// Rewrites the comment header of the first Vorbis stream in an Ogg file without
// touching its audio. vcedit_open reads the start of the input and captures the three
// Vorbis header packets; the caller edits the comment record vcedit_comments_get
// returns (with libvorbis, e.g. vorbis_comment_add_tag); vcedit_write then writes a new
// file: the rebuilt headers, the audio packets of that stream re-paged behind them, and
// every other page copied as it was. Pages of other streams multiplexed with the edited
// one are held in memory only until the next output page of the edited stream.
//
// A C-style module: status codes (0 success, -1 failure) and a last-error text kept in
// the state; it never throws. Calling order: new, open, comments, write (at most once),
// clear.
#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Shaped like fread and fwrite (size is always 1 here).
typedef size_t (*vcedit_read_func)(void *buffer, size_t size, size_t count, void *input);
typedef size_t (*vcedit_write_func)(const void *data, size_t size, size_t count, void *output);

// One chunk of the side buffer: the pages of other streams that followed one page of
// the edited stream, header and body bytes back to back.
struct vceditBufferChunk {
    vceditBufferChunk *next;
    unsigned char *data;
    uint32_t length;
    uint32_t capacity; // bytes allocated at data
};

struct vceditState {
    ogg_sync_state *sync;
    ogg_stream_state *stream;
    vorbis_comment *comments;
    vorbis_info *info;
    vcedit_read_func read;
    vcedit_write_func write;
    void *input; // the caller's, not owned
    int32_t serial;
    uint32_t *serials; // every stream that began at the start of the file
    int serialCount;
    unsigned char *mainHeader;
    unsigned char *codebookHeader;
    int32_t mainHeaderLength;
    int32_t codebookHeaderLength;
    const char *lastError; // a constant text, never freed; null when none
    char *vendor;
    int32_t previousBlockSize;
    int extraPage;  // reading stopped at the first page of a chained stream; held in heldPage
    int inputEnded; // the edited stream's last page was read, or reading stopped as above
    vceditBufferChunk *sideBuffer;
    vceditBufferChunk *sideBufferTail; // where pages are appended
    uint64_t sideBufferBytes; // bytes held in all chunks, bounded by vcedit_sideBufferLimit
    ogg_page heldPage;        // points into sync's buffer while extraPage is set
};

// Pages of other streams held back at any one time; beyond it the rewrite fails with the
// buffering text instead of growing without bound on a hostile file.
constexpr uint64_t vcedit_sideBufferLimit = 64u * 1024u * 1024u;
// Every read asks the sync state for blocks of this size.
constexpr int vcedit_blockSize = 4096;

// A zeroed state; null when memory is short.
vceditState *vcedit_state_new(void) noexcept;
// vcedit_open_stream with fread and fwrite.
int vcedit_open(vceditState *state, FILE *input) noexcept;
// 0 when the three headers were captured; -1 on failure (the state is then emptied,
// its error text kept).
int vcedit_open_stream(vceditState *state, void *input, vcedit_read_func read, vcedit_write_func write) noexcept;
// The comment record to edit; null before a successful open.
vorbis_comment *vcedit_comments_get(vceditState *state) noexcept;
// Writes the edited file into output and consumes the rest of the input. 0 on success;
// -1 on failure (also on a state that is not open). A failed write leaves a partial
// output that must not be used.
int vcedit_write(vceditState *state, void *output) noexcept;
// The last error text, or null.
const char *vcedit_last_error(vceditState *state) noexcept;
// Null-safe; releases everything and the state itself.
void vcedit_state_clear(vceditState *state) noexcept;
