/*
 * Runs the vcedit functions on Ogg streams held in memory, with read and write callbacks that can
 * run dry or stop short. The suite makes one Vorbis and one Ogg FLAC file up front, and the tests
 * cut, reassemble or edit copies of those bytes. A state is opened first, its comment record may
 * then be changed in place, and a single write sends out the stream while reading the rest of the
 * input. Results are judged by cutting them into packets with libogg again, by reopening them, or
 * by decoding them.
 */
#include "metadata/ogg_comment_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metadata/vorbis_fixtures.h"
#include "support/temp_files.h"

namespace {

using namespace vorbisFixtures;
using testSupport::readFile;
using testSupport::TempDir;

struct memInput {
    std::string data;
    size_t pos = 0;
};

// Shaped like fread but returns bytes, not items. At the end of the data it returns 0, and since
// pos never passes data.size() the subtraction cannot wrap.
size_t memRead(void *buffer, size_t size, size_t count, void *input) {
    auto *in = static_cast<memInput *>(input);
    size_t n = std::min(size * count, in->data.size() - in->pos);
    memcpy(buffer, in->data.data() + in->pos, n);
    in->pos += n;
    return n;
}

// Takes bytes until its budget is spent, then takes only part of a write.
struct memOutput {
    std::string data;
    // The default amounts to no limit. A smaller budget has to be set before the first write, as
    // memWrite subtracts the bytes already stored from it.
    size_t budget = SIZE_MAX;
};

// With a budget of 10, a first write of 58 bytes stores and returns 10, and later ones return 0.
// Storing no more than what is left keeps the difference from wrapping.
size_t memWrite(const void *data, size_t size, size_t count, void *output) {
    auto *out = static_cast<memOutput *>(output);
    size_t n = std::min(size * count, out->budget - out->data.size());
    out->data.append(static_cast<const char *>(data), n);
    return n;
}

struct packetInfo {
    std::string bytes;
    int64_t granule; // -1 when the packet did not end a page
};

// Every packet of the stream with this serial, as libogg cuts them.
std::vector<packetInfo> packetsOf(const std::string &file, int serial) {
    std::vector<packetInfo> result;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);
    // The whole file goes to libogg in one piece, so a 0 from ogg_sync_pageout means the end and
    // not a call for more data.
    char *buf = ogg_sync_buffer(&sync, static_cast<long>(file.size()));
    memcpy(buf, file.data(), file.size());
    ogg_sync_wrote(&sync, static_cast<long>(file.size()));
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) != 0) {
        // Pages of other logical streams are skipped; the stream state takes just its own serial.
        if (ogg_page_serialno(&page) != serial) continue;
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        // A packet that continues on the next page is not given out yet; it stays in the stream
        // state until that page is added. The bytes are copied because packet.packet points into
        // libogg's own buffer.
        while (ogg_stream_packetout(&stream, &packet) == 1)
            result.push_back({std::string(reinterpret_cast<char *>(packet.packet), packet.bytes), packet.granulepos});
    }
    ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return result;
}

// Offsets at which pages begin, read from the framing alone.
std::vector<size_t> pageOffsets(const std::string &file) {
    std::vector<size_t> offsets;
    size_t pos = 0;
    // The input must begin at a page, as no capture pattern is looked for. A rest shorter than the
    // 27 fixed header bytes ends the walk.
    while (pos + 27 <= file.size()) {
        offsets.push_back(pos);
        // Byte 26 holds the number of segments, and that many length bytes follow. One segment of
        // 30 bytes makes a page of 27 + 1 + 30 = 58. The casts keep lengths above 127 from turning
        // negative.
        unsigned segments = static_cast<unsigned char>(file[pos + 26]);
        size_t length = 27 + segments;
        for (unsigned i = 0; i < segments; ++i) length += static_cast<unsigned char>(file[pos + 27 + i]);
        pos += length;
    }
    return offsets;
}

// The three header packets of a stream, each on pages of its own, with the codebook
// replaced.
std::string headerPages(const std::string &file, int serial, const std::string &codebook) {
    // The stream needs at least its three header packets, since the first two are taken from here
    // by index.
    std::vector<packetInfo> packets = packetsOf(file, serial);
    ogg_stream_state out;
    ogg_stream_init(&out, serial);
    std::string result;
    for (int i = 0; i < 3; ++i) {
        std::string bytes = i == 2 ? codebook : packets[i].bytes;
        ogg_packet p{};
        p.packet = reinterpret_cast<unsigned char *>(bytes.data());
        p.bytes = static_cast<long>(bytes.size());
        p.b_o_s = i == 0;
        p.packetno = i;
        ogg_stream_packetin(&out, &p);
        ogg_page page;
        // Flushing after each packet closes the page even if it is not full, so no two headers
        // share one. It is a loop because a large packet can fill more than one page.
        while (ogg_stream_flush(&out, &page)) {
            result.append(reinterpret_cast<char *>(page.header), page.header_len);
            result.append(reinterpret_cast<char *>(page.body), page.body_len);
        }
    }
    ogg_stream_clear(&out);
    return result;
}

// The generated files are shared by the suite and just read by the tests; inputs and states belong
// to a single test.
class oggCommentEditor : public ::testing::Test {
protected:
    // Done once for the suite, since it runs outside programs. The two files carry different
    // serials, 1234 and 77, and the tests pick packets by the first.
    static void SetUpTestSuite() {
        dir = new TempDir;
        ASSERT_TRUE(makeSine(*dir / "sine.wav", 0.6));
        ASSERT_TRUE(makeOgg(*dir / "plain.ogg", *dir / "sine.wav", 1234, {"TITLE=Song", "ARTIST=Someone"}));
        ASSERT_EQ(run("flac -s -f --ogg --serial-number=77 -o " + quote(*dir / "flac.oga") + " " +
                      quote(*dir / "sine.wav"))
                      .status,
                  0);
        plain = new std::string(readFile(*dir / "plain.ogg"));
    }
    static void TearDownTestSuite() {
        delete plain;
        delete dir;
    }

    // Opens the bytes in memory; the state is cleared by the test's end.
    vceditState *open(const std::string &bytes, int *result) {
        // Held by pointer so that the address given to the editor stays the same when the vector
        // grows; vcedit_write still reads from it long after this returns.
        m_inputs.push_back(std::make_unique<memInput>());
        m_inputs.back()->data = bytes;
        vceditState *s = vcedit_state_new();
        // Registered before the open, so that the state is cleared even when opening fails or an
        // ASSERT leaves the test early.
        m_states.push_back(s);
        *result = vcedit_open_stream(s, m_inputs.back().get(), memRead, memWrite);
        return s;
    }

    void TearDown() override {
        // Runs while m_inputs still exists, so the inputs outlive the states that refer to them.
        for (vceditState *s : m_states) vcedit_state_clear(s);
    }

    static TempDir *dir;
    static std::string *plain;

private:
    std::vector<std::unique_ptr<memInput>> m_inputs;
    std::vector<vceditState *> m_states;
};

TempDir *oggCommentEditor::dir = nullptr;
std::string *oggCommentEditor::plain = nullptr;

TEST_F(oggCommentEditor, refusesInputsThatDoNotOpenAVorbisStream) {
    std::vector<size_t> offsets = pageOffsets(*plain);
    ASSERT_GE(offsets.size(), 3u);
    std::vector<packetInfo> headers = packetsOf(*plain, 1234);
    std::string badCodebook = headers[2].bytes;
    badCodebook[1] = 'X'; // "vorbis" signature broken
    // With each header on its own page, a cut can leave the first two whole and break just the
    // third: the input ends half a codebook after the start of the last page.
    std::string ownPages = headerPages(*plain, 1234, headers[2].bytes);
    std::vector<size_t> ownOffsets = pageOffsets(ownPages);
    ASSERT_EQ(ownOffsets.size(), 3u);

    // The length of the junk decides the text: 100 bytes run out and count as truncated, while 11
    // * 4096 = 45056 bytes are enough to be refused as not Ogg.
    struct row {
        const char *name;
        std::string input;
        const char *error; // null: no text recorded
    } rows[] = {
        {"empty", "", "Input truncated or empty."},
        {"short junk", std::string(100, 'x'), "Input truncated or empty."},
        {"eleven blocks of junk", std::string(11 * 4096, 'x'), "Input is not an Ogg bitstream."},
        {"Ogg FLAC only", readFile(*dir / "flac.oga"), "Ogg bitstream does not contain a supported data-type."},
        {"first page alone", plain->substr(0, offsets[1]), "EOF before recognised stream."},
        {"cut inside the codebook header", ownPages.substr(0, ownOffsets[2] + headers[2].bytes.size() / 2), "EOF before end of Vorbis headers."},
        {"codebook libvorbis refuses", headerPages(*plain, 1234, badCodebook) + plain->substr(offsets[2]), "Corrupt secondary header."},
        {"first page does not begin a stream", plain->substr(offsets[1]), nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int result = 0;
        vceditState *s = open(r.input, &result);
        EXPECT_EQ(result, -1);
        if (r.error) {
            EXPECT_STREQ(vcedit_last_error(s), r.error);
        } else {
            EXPECT_EQ(vcedit_last_error(s), nullptr);
        }
        // A failed open leaves no record to edit, and a write on such a state must fail before it
        // puts out a single byte.
        EXPECT_EQ(vcedit_comments_get(s), nullptr);
        memOutput out;
        EXPECT_EQ(vcedit_write(s, &out), -1);
        EXPECT_TRUE(out.data.empty());
    }
}

TEST_F(oggCommentEditor, unchangedCommentsKeepEveryAudioPacketAndItsGranule) {
    int result = 0;
    vceditState *s = open(*plain, &result);
    ASSERT_EQ(result, 0) << vcedit_last_error(s);
    memOutput out;
    ASSERT_EQ(vcedit_write(s, &out), 0);

    std::vector<packetInfo> before = packetsOf(*plain, 1234), after = packetsOf(out.data, 1234);
    // ASSERT, because the loop below indexes both lists with the same i.
    ASSERT_EQ(before.size(), after.size());
    // More than ten packets means that audio was compared and not just the three headers.
    ASSERT_GT(before.size(), 10u);
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(before[i].bytes, after[i].bytes);
        // The rewritten stream may be cut into pages at other places, and a packet has a granule
        // just where it ends a page. So the two are compared where both sides have one.
        if (before[i].granule != -1 && after[i].granule != -1) {
            EXPECT_EQ(before[i].granule, after[i].granule);
        }
    }
    // The last packet must end a page, or the comparison of the final position, and with it the
    // length of the stream, would mean nothing.
    EXPECT_NE(after.back().granule, -1);
    EXPECT_EQ(before.back().granule, after.back().granule);

    std::string file = *dir / "same.ogg";
    testSupport::writeFile(file, out.data);
    EXPECT_EQ(decodedMd5(file), decodedMd5(*dir / "plain.ogg"));
    toolResult info = run("ogginfo " + quote(file));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
}

TEST_F(oggCommentEditor, writesTheEditedRecordWithANullCommentAsEmpty) {
    int result = 0;
    vceditState *s = open(*plain, &result);
    ASSERT_EQ(result, 0);
    // This is the editor's own record, not a copy: the changes made below are what vcedit_write
    // puts out.
    vorbis_comment *vc = vcedit_comments_get(s);
    ASSERT_NE(vc, nullptr);
    ASSERT_EQ(vc->comments, 2);
    EXPECT_STREQ(vc->user_comments[0], "TITLE=Song");
    std::string vendor = vc->vendor;
    free(vc->user_comments[0]);
    // The pointer is cleared after the free so that nothing releases it again. The stored length
    // still says 10 for "TITLE=Song", yet the comment must come back with length 0.
    vc->user_comments[0] = nullptr;
    vorbis_comment_add_tag(vc, "REPLAYGAIN_TRACK_GAIN", "-7.5 db");
    memOutput out;
    ASSERT_EQ(vcedit_write(s, &out), 0);
    // The header copies are gone with the write: a second one cannot happen.
    EXPECT_EQ(vcedit_write(s, &out), -1);

    vceditState *again = open(out.data, &result);
    ASSERT_EQ(result, 0) << vcedit_last_error(again);
    vorbis_comment *back = vcedit_comments_get(again);
    EXPECT_EQ(std::string(back->vendor), vendor);
    // The emptied comment keeps its place: two comments plus the added one give three, in the old
    // order.
    ASSERT_EQ(back->comments, 3);
    EXPECT_EQ(back->comment_lengths[0], 0);
    EXPECT_STREQ(back->user_comments[1], "ARTIST=Someone");
    EXPECT_STREQ(back->user_comments[2], "REPLAYGAIN_TRACK_GAIN=-7.5 db");
}

TEST_F(oggCommentEditor, aWriteThatStopsShortFailsWithTheWriteText) {
    int result = 0;
    memOutput whole;
    // An unlimited write comes first to learn the full size, from which the budgets are derived.
    ASSERT_EQ(vcedit_write(open(*plain, &result), &whole), 0);
    // Early, in the middle, and on the very last page (all input read by then).
    for (size_t budget : {size_t(10), whole.data.size() / 2, whole.data.size() - 1}) {
        SCOPED_TRACE(budget);
        // Each budget needs a newly opened state, since a write uses up the header copies.
        vceditState *s = open(*plain, &result);
        ASSERT_EQ(result, 0);
        memOutput out;
        out.budget = budget;
        EXPECT_EQ(vcedit_write(s, &out), -1);
        EXPECT_STREQ(vcedit_last_error(s),
                     "Error writing stream to output. Output stream may be corrupted or truncated.");
    }
}

TEST_F(oggCommentEditor, aStateThatWasNeverOpenedIsSafeToUse) {
    // Made without the fixture's open, so TearDown does not know it and it is cleared by hand
    // below.
    vceditState *s = vcedit_state_new();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vcedit_comments_get(s), nullptr);
    EXPECT_EQ(vcedit_last_error(s), nullptr);
    memOutput out;
    EXPECT_EQ(vcedit_write(s, &out), -1);
    vcedit_state_clear(s);
    vcedit_state_clear(nullptr);
}

} // namespace
