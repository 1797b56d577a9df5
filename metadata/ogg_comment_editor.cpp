/*
 * Swaps a rebuilt comment packet into one Vorbis stream and re-pages it, while the pages around it
 * pass through unchanged. Opening walks the beginning-of-stream pages, picks the stream and keeps
 * its header bytes; writing sends those headers out, pulls audio packets until the stream ends,
 * then copies the rest. Both phases share one sync state, so the write goes on exactly where the
 * open stopped reading. The side buffer keeps the order of pages: each page read from the edited
 * stream opens a new chunk, foreign pages go into the last chunk, and an output page first
 * releases the oldest one.
 */
#include "metadata/ogg_comment_editor.h"

#include <cstdlib>
#include <cstring>

namespace {

const char *const errBuffering = "Couldn't get enough memory for input buffering.";
const char *const errSerial = "Couldn't get enough memory to register new stream serial number.";
const char *const errFirstPage = "Error reading first page of Ogg bitstream.";
const char *const errInitialHeader = "Error reading initial header packet.";
const char *const errTruncated = "Input truncated or empty.";
const char *const errNotOgg = "Input is not an Ogg bitstream.";
const char *const errNotVorbis = "Ogg bitstream does not contain Vorbis data.";
const char *const errNoSupported = "Ogg bitstream does not contain a supported data-type.";
const char *const errEofBeforeStream = "EOF before recognised stream.";
const char *const errCorruptSecondary = "Corrupt secondary header.";
const char *const errEofInHeaders = "EOF before end of Vorbis headers.";
const char *const errCorruptData = "Corrupt or missing data, continuing...";
const char *const errWrite = "Error writing stream to output. Output stream may be corrupted or truncated.";

// Blocks read while looking for the first page before the input is refused.
constexpr int firstPageReads = 11;

size_t freadThunk(void *buffer, size_t size, size_t count, void *input) {
    return fread(buffer, size, count, static_cast<FILE *>(input));
}

size_t fwriteThunk(const void *data, size_t size, size_t count, void *output) {
    return fwrite(data, size, count, static_cast<FILE *>(output));
}

// Reads one block into the sync state: the bytes delivered, or -1 when the sync state
// cannot grow (the buffering text is recorded).
long readBlock(vceditState *s) {
    // ogg_sync_buffer may move the bytes it holds, so a page taken earlier from this sync state
    // must be used up before the next block is read.
    char *buffer = ogg_sync_buffer(s->sync, vcedit_blockSize);
    if (!buffer) {
        s->lastError = errBuffering;
        return -1;
    }
    size_t n = s->read(buffer, 1, vcedit_blockSize, s->input);
    // A read function that reports more than it was asked for must not make the sync state count
    // bytes beyond the space requested.
    if (n > static_cast<size_t>(vcedit_blockSize)) n = vcedit_blockSize;
    ogg_sync_wrote(s->sync, static_cast<long>(n));
    return static_cast<long>(n);
}

// The next whole page in the sync state, stepping over bytes that lost sync.
bool takePage(ogg_sync_state *sync, ogg_page *page) {
    // A negative result means bytes were skipped to regain sync; a whole page may already follow
    // them, so the loop asks again. Zero means that only more input can help.
    for (;;) {
        int r = ogg_sync_pageout(sync, page);
        if (r == 1) return true;
        if (r == 0) return false;
    }
}

bool writeAll(vceditState *s, void *output, const void *data, size_t length) {
    // A new chunk has length 0 and a null data pointer, so it succeeds here without a call to the
    // write function.
    if (length == 0) return true;
    return s->write(data, 1, length, output) == length;
}

bool writePage(vceditState *s, void *output, const ogg_page *page) {
    return writeAll(s, output, page->header, static_cast<size_t>(page->header_len)) &&
           writeAll(s, output, page->body, static_cast<size_t>(page->body_len));
}

// Closes the current chunk by linking an empty one behind it, where bufferPage then appends. The
// structure itself counts towards the limit, so even a long run of empty chunks stays bounded.
int newChunk(vceditState *s) {
    if (s->sideBufferBytes + sizeof(vceditBufferChunk) > vcedit_sideBufferLimit) {
        s->lastError = errBuffering;
        return -1;
    }
    auto *chunk = static_cast<vceditBufferChunk *>(calloc(1, sizeof(vceditBufferChunk)));
    if (!chunk) {
        s->lastError = errBuffering;
        return -1;
    }
    s->sideBufferBytes += sizeof(vceditBufferChunk);
    if (s->sideBufferTail)
        s->sideBufferTail->next = chunk;
    else
        s->sideBuffer = chunk;
    s->sideBufferTail = chunk;
    return 0;
}

// Copies header and body, because the page's own pointers lead into the sync buffer. On failure
// the chunk keeps its earlier contents and stays linked, to be released with the state.
int bufferPage(vceditState *s, const ogg_page *page) {
    if (!s->sideBufferTail && newChunk(s) < 0) return -1;
    vceditBufferChunk *chunk = s->sideBufferTail;
    uint64_t add = static_cast<uint64_t>(page->header_len) + static_cast<uint64_t>(page->body_len);
    if (s->sideBufferBytes + add > vcedit_sideBufferLimit) {
        s->lastError = errBuffering;
        return -1;
    }
    uint64_t need = chunk->length + add;
    if (need > chunk->capacity) {
        // Doubling keeps reallocations few when pages are small: a first page of 4500 bytes gets
        // 8192, a second one needs 9000 and gets 16384. A page that outgrows the doubled size gets
        // exactly what it needs.
        uint64_t capacity = chunk->capacity ? uint64_t(chunk->capacity) * 2 : 8192;
        if (capacity < need) capacity = need;
        // The needed size itself is within the limit, since chunk->length is part of the
        // sideBufferBytes checked above; this also keeps the capacity within 32 bits.
        if (capacity > vcedit_sideBufferLimit) capacity = need;
        auto *grown = static_cast<unsigned char *>(realloc(chunk->data, capacity));
        if (!grown) {
            s->lastError = errBuffering;
            return -1;
        }
        chunk->data = grown;
        chunk->capacity = static_cast<uint32_t>(capacity);
    }
    memcpy(chunk->data + chunk->length, page->header, static_cast<size_t>(page->header_len));
    memcpy(chunk->data + chunk->length + page->header_len, page->body, static_cast<size_t>(page->body_len));
    chunk->length = static_cast<uint32_t>(need);
    s->sideBufferBytes += add;
    return 0;
}

// Writes and frees the first chunk; success when it was empty or written whole.
int writeFirstChunk(vceditState *s, void *output) {
    vceditBufferChunk *chunk = s->sideBuffer;
    if (!chunk) return 0;
    // The chunk is unlinked and its bytes leave the count before the write, so it is freed exactly
    // once even when the write fails.
    s->sideBuffer = chunk->next;
    if (!s->sideBuffer) s->sideBufferTail = nullptr;
    s->sideBufferBytes -= chunk->length + sizeof(vceditBufferChunk);
    bool ok = writeAll(s, output, chunk->data, chunk->length);
    free(chunk->data);
    free(chunk);
    return ok ? 0 : -1;
}

bool isRegistered(const vceditState *s, uint32_t serial) {
    for (int i = 0; i < s->serialCount; ++i)
        if (s->serials[i] == serial) return true;
    return false;
}

// A serial already listed is not added again. fetchAudioPacket depends on this list: a serial
// missing from it marks the start of a chained stream.
int registerSerial(vceditState *s, uint32_t serial) {
    if (isRegistered(s, serial)) return 0;
    auto *grown = static_cast<uint32_t *>(realloc(s->serials, (static_cast<size_t>(s->serialCount) + 1) * sizeof(uint32_t)));
    if (!grown) {
        s->lastError = errSerial;
        return -1;
    }
    s->serials = grown;
    s->serials[s->serialCount++] = serial;
    return 0;
}

// A page for the header collection: 1 when one is handed on, 0 when the sync state
// needs more data, -1 when buffering failed.
int fetchHeaderPage(vceditState *s, ogg_page *page) {
    if (!takePage(s->sync, page)) return 0;
    // Both sides are cast to unsigned so that a serial with its top bit set compares equal
    // whichever type it was kept in. The new chunk makes foreign pages read from now on come out
    // behind this page.
    if (static_cast<uint32_t>(ogg_page_serialno(page)) == static_cast<uint32_t>(s->serial))
        return newChunk(s) < 0 ? -1 : 1;
    return bufferPage(s, page) < 0 ? -1 : 1;
}

unsigned char *copyBytes(const unsigned char *data, long length) {
    // At least one byte is requested, so null means a failed allocation and not an empty packet.
    auto *copy = static_cast<unsigned char *>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
    if (copy && length > 0) memcpy(copy, data, static_cast<size_t>(length));
    return copy;
}

// Brings the state back to what vcedit_state_new returns, except that the error text survives. It
// works on a half-opened state because a pointer stays null until its object exists. The input and
// both functions are cleared too, so vcedit_open_stream sets them only after calling this.
void releaseContents(vceditState *s) {
    if (s->comments) {
        vorbis_comment_clear(s->comments);
        free(s->comments);
    }
    if (s->stream) {
        ogg_stream_clear(s->stream);
        free(s->stream);
    }
    if (s->sync) {
        ogg_sync_clear(s->sync);
        free(s->sync);
    }
    if (s->info) {
        vorbis_info_clear(s->info);
        free(s->info);
    }
    free(s->serials);
    while (vceditBufferChunk *chunk = s->sideBuffer) {
        s->sideBuffer = chunk->next;
        free(chunk->data);
        free(chunk);
    }
    free(s->vendor);
    free(s->mainHeader);
    free(s->codebookHeader);
    const char *lastError = s->lastError;
    memset(s, 0, sizeof(*s));
    s->lastError = lastError;
}

int failOpen(vceditState *s, const char *text) {
    // A null text means that the failing helper has recorded its own, which is then kept.
    if (text) s->lastError = text;
    releaseContents(s);
    return -1;
}

// What the beginning-of-stream page in hand opens: 1 Vorbis, 0 another kind, -1 a
// failure (its text recorded, or none for a page that does not begin a stream).
int probeVorbis(vceditState *s, ogg_page *page) {
    if (!ogg_page_bos(page)) return -1;
    // The page is parsed in a scratch stream, so a stream of another kind leaves nothing behind in
    // the state, and chooseStream can still feed the same page to the real one.
    ogg_stream_state scratch;
    if (ogg_stream_init(&scratch, ogg_page_serialno(page)) != 0) {
        s->lastError = errBuffering;
        return -1;
    }
    int result;
    ogg_packet packet;
    if (ogg_stream_pagein(&scratch, page) < 0) {
        s->lastError = errFirstPage;
        result = -1;
    } else if (ogg_stream_packetout(&scratch, &packet) != 1) {
        s->lastError = errInitialHeader;
        result = -1;
    } else {
        result = vorbis_synthesis_idheader(&packet) ? 1 : 0;
    }
    ogg_stream_clear(&scratch);
    return result;
}

// Makes the page in hand the start of the edited stream and takes its identification
// header.
int chooseStream(vceditState *s, ogg_page *page) {
    // Foreign pages read so far stay in the chunk before this one and are written ahead of the
    // edited stream's first page.
    if (newChunk(s) < 0) return -1;
    s->serial = ogg_page_serialno(page);
    if (registerSerial(s, static_cast<uint32_t>(s->serial)) < 0) return -1;
    s->stream = static_cast<ogg_stream_state *>(calloc(1, sizeof(ogg_stream_state)));
    s->info = static_cast<vorbis_info *>(calloc(1, sizeof(vorbis_info)));
    s->comments = static_cast<vorbis_comment *>(calloc(1, sizeof(vorbis_comment)));
    if (!s->stream || !s->info || !s->comments) {
        // Whatever was made is released with the rest; keep it consistent for that.
        free(s->stream);
        free(s->info);
        free(s->comments);
        s->stream = nullptr;
        s->info = nullptr;
        s->comments = nullptr;
        s->lastError = errBuffering;
        return -1;
    }
    if (ogg_stream_init(s->stream, s->serial) != 0) {
        // releaseContents clears any stream that is not null, so one whose initialisation failed
        // is removed here.
        free(s->stream);
        s->stream = nullptr;
        s->lastError = errBuffering;
        return -1;
    }
    vorbis_info_init(s->info);
    vorbis_comment_init(s->comments);
    ogg_packet header;
    if (ogg_stream_pagein(s->stream, page) < 0) {
        s->lastError = errFirstPage;
        return -1;
    }
    if (ogg_stream_packetout(s->stream, &header) != 1) {
        s->lastError = errInitialHeader;
        return -1;
    }
    if (vorbis_synthesis_headerin(s->info, s->comments, &header) < 0) {
        s->lastError = errNotVorbis;
        return -1;
    }
    // The packet points into the stream's storage, which later pages may move.
    s->mainHeader = copyBytes(header.packet, header.bytes);
    if (!s->mainHeader) {
        s->lastError = errBuffering;
        return -1;
    }
    s->mainHeaderLength = static_cast<int32_t>(header.bytes);
    return 0;
}

// Takes the comment and codebook headers; the pending page, when there is one, first.
int collectSecondaryHeaders(vceditState *s, ogg_page *pending, bool havePending) {
    int packets = 0;
    while (packets < 2) {
        ogg_page page;
        int r;
        if (havePending) {
            // The pending page still points into the sync buffer, so it is handled before any
            // block is read.
            page = *pending;
            havePending = false;
            r = 1;
        } else {
            r = fetchHeaderPage(s, &page);
        }
        if (r < 0) return -1;
        if (r == 0) {
            long n = readBlock(s);
            if (n < 0) return -1;
            if (n == 0) {
                s->lastError = errEofInHeaders;
                return -1;
            }
            continue;
        }
        if (static_cast<uint32_t>(ogg_page_serialno(&page)) != static_cast<uint32_t>(s->serial)) continue;
        ogg_stream_pagein(s->stream, &page);
        while (packets < 2) {
            ogg_packet packet;
            int p = ogg_stream_packetout(s->stream, &packet);
            // A header may run over several pages; the outer loop then brings the next one.
            if (p == 0) break;
            // A hole in the sequence, or a header libvorbis refuses (which would leave
            // the record without a vendor or codebooks).
            if (p < 0 || vorbis_synthesis_headerin(s->info, s->comments, &packet) < 0) {
                s->lastError = errCorruptSecondary;
                return -1;
            }
            if (packets == 1) {
                s->codebookHeader = copyBytes(packet.packet, packet.bytes);
                if (!s->codebookHeader) {
                    s->lastError = errBuffering;
                    return -1;
                }
                s->codebookHeaderLength = static_cast<int32_t>(packet.bytes);
            }
            ++packets;
        }
    }
    return 0;
}

// The Vorbis I comment header of the edited record, as a packet whose bytes the caller
// frees.
int buildCommentHeader(const vceditState *s, ogg_packet *packet) {
    oggpack_buffer pack;
    oggpack_writeinit(&pack);
    // oggpack_write stores low bits first, so the 32-bit lengths come out little-endian. An empty
    // vendor and no comments give 7 + 4 + 4 bytes plus the framing bit, 16 bytes in all; a comment
    // of 7 bytes adds 11.
    oggpack_write(&pack, 3, 8);
    for (const char *p = "vorbis"; *p; ++p) oggpack_write(&pack, static_cast<unsigned char>(*p), 8);
    // The vendor text is the copy made at open, so changing the vendor field of the comment record
    // does not reach the output.
    const char *vendor = s->vendor ? s->vendor : "";
    size_t vendorLength = strlen(vendor);
    oggpack_write(&pack, static_cast<unsigned long>(vendorLength), 32);
    for (size_t i = 0; i < vendorLength; ++i) oggpack_write(&pack, static_cast<unsigned char>(vendor[i]), 8);
    const vorbis_comment *vc = s->comments;
    int count = vc->comments > 0 ? vc->comments : 0;
    oggpack_write(&pack, static_cast<unsigned long>(count), 32);
    for (int i = 0; i < count; ++i) {
        // An entry without text is written as an empty comment, not skipped, because the count is
        // already in the packet. The length comes from comment_lengths, so zero bytes inside a
        // text are kept.
        const char *text = vc->user_comments ? vc->user_comments[i] : nullptr;
        int length = text && vc->comment_lengths && vc->comment_lengths[i] > 0 ? vc->comment_lengths[i] : 0;
        oggpack_write(&pack, static_cast<unsigned long>(length), 32);
        for (int j = 0; j < length; ++j) oggpack_write(&pack, static_cast<unsigned char>(text[j]), 8);
    }
    oggpack_write(&pack, 1, 1);
    // oggpack_write reports nothing itself; a buffer that could not grow shows up only in this
    // check.
    if (oggpack_writecheck(&pack) != 0) {
        oggpack_writeclear(&pack);
        return -1;
    }
    memset(packet, 0, sizeof(*packet));
    packet->bytes = oggpack_bytes(&pack);
    // The pack buffer is freed on the next line, so the packet needs bytes of its own.
    packet->packet = copyBytes(oggpack_get_buffer(&pack), packet->bytes);
    oggpack_writeclear(&pack);
    if (!packet->packet) return -1;
    packet->packetno = 1;
    return 0;
}

// The next audio packet of the edited stream: 1 one, 0 none left (or a chained stream
// begins: its first page is held), -1 reading or buffering failed.
int fetchAudioPacket(vceditState *s, ogg_packet *packet) {
    for (;;) {
        // Packets already in the stream come first, so those of the last page are still delivered
        // once inputEnded is set. A packet points into the stream's storage and must be used
        // before the next call.
        int r = ogg_stream_packetout(s->stream, packet);
        if (r == 1) return 1;
        if (r < 0) continue; // a hole: the next call goes on behind it
        if (s->inputEnded) return 0;
        ogg_page page;
        while (!takePage(s->sync, &page)) {
            long n = readBlock(s);
            if (n < 0) return -1;
            if (n == 0) return 0;
        }
        uint32_t serial = static_cast<uint32_t>(ogg_page_serialno(&page));
        if (serial != static_cast<uint32_t>(s->serial)) {
            // Opening registered the streams that begin together, so an unknown serial is taken as
            // a chained stream. Its page is held without copying, which works because no block is
            // read until rewrite has written it.
            if (!isRegistered(s, serial)) {
                s->inputEnded = 1;
                s->extraPage = 1;
                s->heldPage = page;
                return 0;
            }
            if (bufferPage(s, &page) < 0) return -1;
        } else {
            ogg_stream_pagein(s->stream, &page);
            if (newChunk(s) < 0) return -1;
            // Nothing is read past the end-of-stream page here; the last loop of rewrite copies
            // what follows it.
            if (ogg_page_eos(&page)) s->inputEnded = 1;
        }
    }
}

// How far the granule position moves with this packet: half of each of the two
// overlapping blocks. Packets that are not audio move nothing.
int64_t granuleAdvance(vceditState *s, ogg_packet *packet) {
    long b = vorbis_packet_blocksize(s->info, packet);
    if (b <= 0) return 0;
    // The first packet has no predecessor to overlap with and moves nothing. A block of 2048 after
    // one of 256 gives (256 + 2048) / 4 = 576 samples; another 2048 gives 4096 / 4 = 1024.
    int64_t advance = s->previousBlockSize ? (int64_t(s->previousBlockSize) + b) / 4 : 0;
    s->previousBlockSize = static_cast<int32_t>(b);
    return advance;
}

// Writes the first chunk of the side buffer and then the page.
bool writeChunkAndPage(vceditState *s, void *output, const ogg_page *page) {
    // An empty list counts as success, so more pages may be written than were read.
    return writeFirstChunk(s, output) == 0 && writePage(s, output, page);
}

bool rewrite(vceditState *s, void *output, ogg_stream_state *out, ogg_packet *comment) {
    ogg_packet main{};
    main.packet = s->mainHeader;
    main.bytes = s->mainHeaderLength;
    main.b_o_s = 1;
    ogg_packet codebook{};
    codebook.packet = s->codebookHeader;
    codebook.bytes = s->codebookHeaderLength;
    codebook.packetno = 2;
    // Vorbis fixes this order of the three headers. ogg_stream_packetin copies the bytes, so the
    // caller can free them afterwards.
    if (ogg_stream_packetin(out, &main) != 0 || ogg_stream_packetin(out, comment) != 0 ||
        ogg_stream_packetin(out, &codebook) != 0)
        return false;

    ogg_page page;
    // Flushing, instead of waiting for full pages, closes the last header page, so that audio
    // starts on a fresh one.
    while (ogg_stream_flush(out, &page))
        if (!writeChunkAndPage(s, output, &page)) return false;
    // The rebuilt headers may need fewer pages than were read. Leftover chunks are written now, so
    // that foreign pages from the header section stay ahead of the audio.
    while (s->sideBuffer)
        if (writeFirstChunk(s, output) < 0) return false;
    if (newChunk(s) < 0) return false;

    int64_t granule = 0;
    bool needFlush = false, needOut = false;
    ogg_packet packet;
    int r;
    while ((r = fetchAudioPacket(s, &packet)) == 1) {
        granule += granuleAdvance(s, &packet);
        // What the previous packet asked for is done before the next one is added, so a page made
        // here ends with that previous packet. It also leaves the last packet in out after the
        // loop, for the final flush to mark as the end.
        if (needFlush) {
            if (ogg_stream_flush(out, &page) && !writeChunkAndPage(s, output, &page)) return false;
        } else if (needOut) {
            if (ogg_stream_pageout(out, &page) && !writeChunkAndPage(s, output, &page)) return false;
        }
        needFlush = needOut = false;
        // Ogg gives a position only to the last packet completed on a page; the others carry -1.
        // Re-paging can end a page at any of them, so each gets the counted position.
        if (packet.granulepos == -1) {
            packet.granulepos = granule;
        } else if (packet.granulepos < granule) {
            // The input's position lies behind the count, as when the stream's end is trimmed:
            // with 10240 counted and 10000 given, the count drops to 10000. The flush makes the
            // page carry this position.
            granule = packet.granulepos;
            needFlush = true;
        } else {
            needOut = true;
        }
        if (ogg_stream_packetin(out, &packet) != 0) return false;
    }
    if (r < 0) return false;

    // The last page gets the end mark even when the input broke off without one.
    out->e_o_s = 1;
    while (ogg_stream_flush(out, &page))
        if (!writeChunkAndPage(s, output, &page)) return false;
    while (s->sideBuffer)
        if (writeFirstChunk(s, output) < 0) return false;
    // The held page lies in the sync buffer ahead of everything still unread, so it must go out
    // before the loop below reads another block.
    if (s->extraPage && !writePage(s, output, &s->heldPage)) return false;

    for (;;) {
        int got = ogg_sync_pageout(s->sync, &page);
        if (got == 1) {
            if (!writePage(s, output, &page)) return false;
            continue;
        }
        // Lost sync is recorded but does not fail the write: the skipped bytes are left out and
        // copying goes on. The error text can therefore be set although the result is 0.
        if (got < 0) {
            s->lastError = errCorruptData;
            continue;
        }
        long n = readBlock(s);
        if (n < 0) return false;
        if (n == 0) return true;
    }
}

} // namespace

vceditState *vcedit_state_new(void) noexcept {
    // The zeroing matters, because the first open calls releaseContents, which must find null
    // pointers.
    return static_cast<vceditState *>(calloc(1, sizeof(vceditState)));
}

int vcedit_open(vceditState *state, FILE *input) noexcept {
    // After this open, the output given to vcedit_write must be a FILE pointer, since fwriteThunk
    // casts it to one.
    return vcedit_open_stream(state, input, freadThunk, fwriteThunk);
}

int vcedit_open_stream(vceditState *s, void *input, vcedit_read_func read, vcedit_write_func write) noexcept {
    if (!s) return -1;
    // A state can be opened again; a comment record obtained earlier is then no longer valid.
    releaseContents(s);
    s->input = input;
    s->read = read;
    s->write = write;
    if (!read) return failOpen(s, errTruncated);
    s->sync = static_cast<ogg_sync_state *>(calloc(1, sizeof(ogg_sync_state)));
    if (!s->sync) return failOpen(s, errBuffering);
    ogg_sync_init(s->sync);

    ogg_page page;
    bool found = false;
    long last = 0;
    // At most 11 * 4096 = 45056 bytes are searched for the first page.
    for (int i = 0; i < firstPageReads && !found; ++i) {
        last = readBlock(s);
        if (last < 0) return failOpen(s, nullptr);
        found = takePage(s->sync, &page);
    }
    // A full last block means that data was still coming but held no page; a short or empty one
    // means that the input ran out.
    if (!found) return failOpen(s, last == vcedit_blockSize ? errNotOgg : errTruncated);

    if (newChunk(s) < 0) return failOpen(s, nullptr);

    bool chosen = false;
    for (;;) {
        int kind = probeVorbis(s, &page);
        if (kind < 0) return failOpen(s, nullptr);
        // The first Vorbis stream wins; a later one is stored like any foreign stream.
        if (kind == 0 || chosen) {
            if (registerSerial(s, static_cast<uint32_t>(ogg_page_serialno(&page))) < 0 || bufferPage(s, &page) < 0)
                return failOpen(s, nullptr);
        } else {
            if (chooseStream(s, &page) < 0) return failOpen(s, nullptr);
            chosen = true;
        }
        // The next page; the sync state may already hold it.
        while (!takePage(s->sync, &page)) {
            long n = readBlock(s);
            if (n < 0) return failOpen(s, nullptr);
            if (n == 0) return failOpen(s, errEofBeforeStream);
        }
        // Streams that run together have their beginning pages in front, so the first page of
        // another sort ends the search. It stays in hand for the header collection.
        if (!ogg_page_bos(&page)) break;
    }
    if (!chosen) return failOpen(s, errNoSupported);

    bool havePending = true;
    // collectSecondaryHeaders neither stores a pending page nor opens a chunk for it, so this does
    // what fetchHeaderPage does for later pages.
    if (static_cast<uint32_t>(ogg_page_serialno(&page)) != static_cast<uint32_t>(s->serial)) {
        if (bufferPage(s, &page) < 0) return failOpen(s, nullptr);
        havePending = false;
    } else if (newChunk(s) < 0) {
        return failOpen(s, nullptr);
    }
    if (collectSecondaryHeaders(s, &page, havePending) < 0) return failOpen(s, nullptr);

    s->vendor = strdup(s->comments->vendor ? s->comments->vendor : "");
    if (!s->vendor) return failOpen(s, errBuffering);
    return 0;
}

vorbis_comment *vcedit_comments_get(vceditState *state) noexcept {
    return state ? state->comments : nullptr;
}

int vcedit_write(vceditState *s, void *output) noexcept {
    // A second write ends here, because the first one freed both headers. This refusal leaves the
    // error text as it was.
    if (!s || !s->sync || !s->stream || !s->comments || !s->mainHeader || !s->codebookHeader || !s->write) return -1;
    s->inputEnded = 0;
    s->extraPage = 0;

    ogg_stream_state out;
    // Keeping the old serial keeps the stream distinct from those multiplexed with it.
    if (ogg_stream_init(&out, s->serial) != 0) {
        s->lastError = errWrite;
        return -1;
    }
    ogg_packet comment{};
    bool ok = buildCommentHeader(s, &comment) == 0 && rewrite(s, output, &out, &comment);

    ogg_stream_clear(&out);
    free(comment.packet);
    free(s->mainHeader);
    free(s->codebookHeader);
    s->mainHeader = nullptr;
    s->codebookHeader = nullptr;
    s->extraPage = 0;
    if (!ok) {
        // This replaces any more specific text that a helper recorded during the write.
        s->lastError = errWrite;
        return -1;
    }
    return 0;
}

const char *vcedit_last_error(vceditState *state) noexcept {
    return state ? state->lastError : nullptr;
}

void vcedit_state_clear(vceditState *state) noexcept {
    if (!state) return;
    releaseContents(state);
    free(state);
}
