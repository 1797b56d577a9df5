// The progress rule of file decoding, call by call: a run of calls without PCM that
// reaches the bound ends the file with a text naming it; PCM or the end of the file
// starts the count anew.
#include "audio/decoders/decode_progress.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

constexpr int kBound = fileDecodeProgress::kMaxCallsWithoutPcm;

TEST(FileDecodeProgress, CallsWithoutPcmUpToTheBound) {
    struct row {
        const char *name;
        int idleBefore;   // calls answering "more" without PCM, then:
        bool deliverThen; // one call with PCM
        int idleAfter;    // and more calls without PCM
        int throwsAtCall; // 1-based call that throws; 0: none
    } rows[] = {
        {"a stalled decoder", kBound + 10, false, 0, kBound},
        {"one call short of the bound", kBound - 1, false, 0, 0},
        {"PCM just before the bound restarts the count", kBound - 1, true, kBound - 1, 0},
        {"PCM restarts the count, then a stall", kBound - 1, true, kBound + 5, kBound + kBound},
        {"PCM in every call", 0, true, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        uint64_t delivered = 0;
        fileDecodeProgress progress("/music/stuck.mp3", delivered);
        int call = 0, threwAt = 0;
        std::string text;
        auto one = [&](bool pcm) {
            ++call;
            if (pcm) delivered += 4096;
            try {
                EXPECT_TRUE(progress.judge(true));
            } catch (const std::runtime_error &e) {
                if (!threwAt) threwAt = call;
                text = e.what();
            }
        };
        for (int i = 0; i < r.idleBefore && !threwAt; ++i) one(false);
        if (r.deliverThen && !threwAt) one(true);
        for (int i = 0; i < r.idleAfter && !threwAt; ++i) one(false);
        EXPECT_EQ(threwAt, r.throwsAtCall);
        if (r.throwsAtCall) {
            EXPECT_EQ(text, "Decoder made no progress: " + std::to_string(kBound) +
                                " calls in a row without audio or end of file (file \"/music/stuck.mp3\")");
        }
    }
}

TEST(FileDecodeProgress, TheEndOfTheFileIsProgress) {
    uint64_t delivered = 0;
    fileDecodeProgress progress("/music/a.wav", delivered);
    for (int i = 0; i < 3 * kBound; ++i) {
        // Every kBound - 1 calls without PCM, one that answers "ended" (the WAV decoder's
        // last call delivers an empty block): never a failure, and the end passes through.
        const bool more = (i + 1) % kBound != 0;
        EXPECT_EQ(progress.judge(more), more);
    }
}

} // namespace
