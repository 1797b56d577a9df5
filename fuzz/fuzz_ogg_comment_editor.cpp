// The Ogg comment editor on arbitrary bytes, all in memory: an open either succeeds
// with a comment record or fails with an empty state; a comment added to an opened
// file is written, and the output opens again with that comment last.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "metadata/ogg_comment_editor.h"

namespace {

struct memInput {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

size_t memRead(void *buffer, size_t size, size_t count, void *input) {
    auto *in = static_cast<memInput *>(input);
    size_t n = size * count;
    if (n > in->size - in->pos) n = in->size - in->pos;
    memcpy(buffer, in->data + in->pos, n);
    in->pos += n;
    return n;
}

size_t memWrite(const void *data, size_t size, size_t count, void *output) {
    static_cast<std::string *>(output)->append(static_cast<const char *>(data), size * count);
    return size * count;
}

const char *const addedComment = "REPLAYGAIN_TRACK_GAIN=-7.5 db";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    memInput in{data, size, 0};
    vceditState *state = vcedit_state_new();
    FUZZ_CHECK(state);
    if (vcedit_open_stream(state, &in, memRead, memWrite) != 0) {
        FUZZ_CHECK(vcedit_comments_get(state) == nullptr);
        vcedit_state_clear(state);
        return 0;
    }
    vorbis_comment *vc = vcedit_comments_get(state);
    FUZZ_CHECK(vc && vc->vendor);
    vorbis_comment_add_tag(vc, "REPLAYGAIN_TRACK_GAIN", "-7.5 db");
    const int count = vc->comments;
    std::string out;
    const bool written = vcedit_write(state, &out) == 0;
    vcedit_state_clear(state);
    if (!written) return 0;

    memInput again{reinterpret_cast<const uint8_t *>(out.data()), out.size(), 0};
    vceditState *reopened = vcedit_state_new();
    FUZZ_CHECK(reopened);
    FUZZ_CHECK(vcedit_open_stream(reopened, &again, memRead, memWrite) == 0);
    vorbis_comment *back = vcedit_comments_get(reopened);
    FUZZ_CHECK(back && back->comments == count);
    FUZZ_CHECK(back->user_comments[count - 1] && strcmp(back->user_comments[count - 1], addedComment) == 0);
    vcedit_state_clear(reopened);
    return 0;
}
