// The Vorbis-comment mapping on arbitrary bytes. The first byte chooses the input:
// even, the rest is comment lines (one per LF) fed as FLAC entries and as an Ogg
// comment record; odd, the rest is a FLAC stream whose metadata libFLAC reads over
// memory callbacks, every comment and picture mapped. Either way every value's text is
// UTF-8 and its XML form parses inside a root element.
#include <FLAC/metadata.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/unicode.h"
#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"
#include "metadata/vorbis_comments.h"

namespace {

struct memFile {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

// Follows fread: the result counts whole items, and a partial item at the end is neither copied
// nor consumed. With 10 bytes left, size 4 and count 3 give 2 items and move pos by 8. The zero
// test guards the division, and pos never passes size, so the subtraction cannot wrap.
size_t memRead(void *ptr, size_t size, size_t count, FLAC__IOHandle h) {
    auto *f = static_cast<memFile *>(h);
    if (size == 0) return 0;
    size_t items = (f->size - f->pos) / size;
    if (items > count) items = count;
    memcpy(ptr, f->data + f->pos, items * size);
    f->pos += items * size;
    return items;
}

int memSeek(FLAC__IOHandle h, FLAC__int64 offset, int whence) {
    auto *f = static_cast<memFile *>(h);
    FLAC__int64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? FLAC__int64(f->pos) : FLAC__int64(f->size);
    // The offset is compared with the size first so that base + offset cannot overflow. The end
    // itself is a valid position: in 10 bytes at pos 4, SEEK_CUR by 6 succeeds and by 7 returns
    // -1, leaving pos as it was.
    if (offset > FLAC__int64(f->size) || base + offset < 0 || base + offset > FLAC__int64(f->size)) return -1;
    f->pos = static_cast<size_t>(base + offset);
    return 0;
}

FLAC__int64 memTell(FLAC__IOHandle h) { return FLAC__int64(static_cast<memFile *>(h)->pos); }
// True as soon as pos reaches the end, without a failed read first, unlike feof.
int memEof(FLAC__IOHandle h) {
    auto *f = static_cast<memFile *>(h);
    return f->pos >= f->size;
}

void checkValues(const metadata &md) {
    for (const auto &[id, v] : md) {
        uniString::checkUtf8(v->toString(), false); // throws (and so fails the run) on bad UTF-8
        std::unique_ptr<xmlNode> root;
        try {
            root.reset(xmlParseString("<root>" + v->toXML(id).hideAsString() + "</root>"));
        } catch (const std::runtime_error &) {
        }
        // A parse error leaves root null, so it is reported here as a failed invariant.
        FUZZ_CHECK(root);
    }
}

void mapLines(const uint8_t *data, size_t size) {
    metadata flacTags, oggTags;
    vorbisCommentState flacState, oggState;
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    size_t start = 0;
    // The bound is inclusive, so empty input or a final LF still yields one empty line: "a\n"
    // gives "a" and then "".
    while (start <= size) {
        const void *lf = memchr(data + start, '\n', size - start);
        size_t end = lf ? size_t(static_cast<const uint8_t *>(lf) - data) : size;
        std::string line(reinterpret_cast<const char *>(data + start), end - start);
        // The entry borrows the bytes of line and carries an explicit length, so a NUL inside the
        // line reaches the FLAC mapping, while the C string added to vc ends there.
        FLAC__StreamMetadata_VorbisComment_Entry e{FLAC__uint32(line.size()),
                                                   reinterpret_cast<FLAC__byte *>(line.data())};
        flacCommentToMetadata(flacState, e, flacTags);
        vorbis_comment_add(&vc, line.c_str());
        start = end + 1;
    }
    oggCommentsToMetadata(oggState, &vc, oggTags);
    // The record is freed before the finishing calls, so oggState must not keep pointers into it.
    vorbis_comment_clear(&vc);
    finishVorbisComments(flacState, flacTags);
    finishVorbisComments(oggState, oggTags);
    checkValues(flacTags);
    checkValues(oggTags);
}

void mapFlac(const uint8_t *data, size_t size) {
    memFile f{data, size, 0};
    // No write or close callback: the chain is only read, and f lives on the stack.
    FLAC__IOCallbacks callbacks = {memRead, nullptr, memSeek, memTell, memEof, nullptr};
    FLAC__Metadata_Chain *chain = FLAC__metadata_chain_new();
    FUZZ_CHECK(chain);
    if (FLAC__metadata_chain_read_with_callbacks(chain, &f, callbacks)) {
        FLAC__Metadata_Iterator *it = FLAC__metadata_iterator_new();
        FUZZ_CHECK(it);
        FLAC__metadata_iterator_init(it, chain);
        metadata md;
        // One state spans all blocks, so finishing waits until the last one is mapped.
        vorbisCommentState state;
        do {
            const FLAC__StreamMetadata *block = FLAC__metadata_iterator_get_block(it);
            if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
                for (FLAC__uint32 i = 0; i < block->data.vorbis_comment.num_comments; ++i)
                    flacCommentToMetadata(state, block->data.vorbis_comment.comments[i], md);
            } else if (block->type == FLAC__METADATA_TYPE_PICTURE) {
                flacPictureToMetadata(state, block->data.picture, md);
            }
        } while (FLAC__metadata_iterator_next(it));
        FLAC__metadata_iterator_delete(it);
        finishVorbisComments(state, md);
        checkValues(md);
    }
    FLAC__metadata_chain_delete(chain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The low bit picks the path. A lone even byte still maps one empty line.
    if (data[0] & 1)
        mapFlac(data + 1, size - 1);
    else
        mapLines(data + 1, size - 1);
    return 0;
}
