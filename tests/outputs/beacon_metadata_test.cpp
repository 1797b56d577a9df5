/*
 * Checks how a title becomes the request for the server's admin page, and what happens to it once
 * it is queued. The table tests call buildTitleUrl or expandTitlePattern directly, with no server,
 * and compare the song text or the captured log. The delivery tests start a peer process and
 * either call waitToSend or push items into a running sender thread, then read from the peer's
 * title events which request came and when. Options, stop flag, wait step and attempt time are
 * process-wide, so they are put back after use, and the stop flag is raised before a sender thread
 * is joined.
 */
#include "outputs/beacon_metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "foundation/net/log_capture.h"
#include "outputs/broadcaster.h"
#include "outputs/output_thread.h"
#include "tests/outputs/beacon_peer_process.h"

namespace {

using senderThread = outputThreadOf<beaconMetadata>;

// Pairs are frame id and text. The default file name has no " - " in it, and rows that expect a
// title from the file name pass their own.
metadataItem tagged(const std::vector<std::pair<std::string, std::string>> &tags, const std::string &file = "/m/x.mp3") {
    metadata m;
    for (const auto &[id, text] : tags)
        m.put(id, createMetaValue(frameKindMap(), id, {uniString::utf8(text)}));
    return metadataItem(uniString::utf8(file), m, 0);
}

// Due now unless told otherwise.
metadataItem bare(const std::string &title) {
    metadataItem i;
    i.m_fileName = uniString::utf8(title);
    // This flag makes the item a bare title: the text in m_fileName is then taken as the title
    // itself and not as a path to be cut down.
    i.plainTitle() = true;
    i.m_dueTime = time(nullptr);
    return i;
}

// The flag chosen here decides how the document is read: frames picks the 3902 form with one
// element per frame id, otherwise the 3901 form with a song element.
metadataItem xmlItem(const std::string &xml, bool frames) {
    metadataItem i;
    i.m_xml = uniString::utf8(xml);
    (frames ? i.fromMetadataXmlNew() : i.fromMetadataXml()) = true;
    return i;
}

// The song parameter of a request.
std::string songOf(const std::string &request) {
    // A request without the parameter gives "(no song)", so that it cannot pass for one with an
    // empty title, which a row below expects. The 6 is the length of "&song=".
    const size_t a = request.find("&song=");
    const size_t b = request.find(" HTTP/1.0\r\n");
    if (a == std::string::npos || b == std::string::npos) return "(no song)";
    return request.substr(a + 6, b - a - 6);
}

void setOption(const std::string &key, const std::string &value) { gConfig.setOptionList({{key, value}}); }

// Gives each test a cleared stop flag and a short retry wait, and undoes the options a test has
// set, so that no pattern leaks into the next test.
class BeaconTitles : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        gBroadcasterWaitStepMs = 200; // the retry after a failure: one second
    }
    void TearDown() override {
        setStopFlag(false);
        gBroadcasterWaitStepMs = 1000;
        gConfig.resetOptions();
    }
};

} // namespace

TEST_F(BeaconTitles, RequestIsExactAndThePasswordEncoded) {
    beaconMetadata m("127.0.0.1", 8000, "p&ss");
    // The & in the password must go out as %26; sent raw it would end the pass parameter and start
    // a new one.
    EXPECT_EQ(m.buildTitleUrl(bare("Hey")),
              "GET /admin.cgi?pass=p%26ss&mode=updinfo&song=Hey HTTP/1.0\r\nUser-Agent:Tidewave Title Update(Mozilla)\r\n\r\n");
    EXPECT_EQ(m.metadataDelay(), (metadataDelay_t{0, 0.0}));
    // The option is set after m was built and still shows in the next call, so it is read at each
    // call. It moves only the second part of metadataDelay and leaves bufferDelay at zero.
    setOption("beaconmetadatafudgefactor", "2.5");
    EXPECT_EQ(m.metadataDelay(), (metadataDelay_t{0, 2.5}));
    EXPECT_EQ(m.bufferDelay(), (metadataDelay_t{0, 0.0}));
}

TEST_F(BeaconTitles, TitleTable) {
    beaconMetadata m("127.0.0.1", 8000, "pw");
    const std::string TPE1 = frameId_TPE1(), TALB = frameId_TALB(), TIT2 = frameId_TIT2();
    struct row {
        const char *what;
        metadataItem item;
        const char *song;
    };
    // Expected songs are percent-encoded UTF-8: in the first row ë becomes %C3%AB, the blank %20
    // and & %26, while the pattern's own " - " becomes %20-%20.
    const row rows[] = {
        {"tags, default pattern", tagged({{TPE1, "Zoë & Co"}, {TIT2, "Hey"}}), "Zo%C3%AB%20%26%20Co%20-%20Hey"},
        {"blanks around tag values go", tagged({{TPE1, " \tA\r\n"}, {TALB, "B "}, {TIT2, "T"}}), "A%20-%20B%20-%20T"},
        {"album and title", tagged({{TALB, "B"}, {TIT2, "T"}}), "B%20-%20T"},
        {"an empty title keeps the separator", tagged({{TPE1, "A"}, {TALB, "B"}, {TIT2, ""}}), "A%20-%20B%20-%20"},
        {"bare title keeps its escapes", bare("Live%20Set"), "Live%20Set"},
        {"bare title cannot add a parameter", bare("a&pass=x"), "a%26pass%3Dx"},
        {"bare title keeps +, escapes of controls become blanks", bare("a+b%0D%0AHost:%7f"), "a+b%20%20Host%3A%20"},
        {"bare title: raw control bytes and a lone %", bare("x\r\ny%zz"), "x%20%20y%25zz"},
        {"3901 song document", xmlItem("<metadata><song><artist>A</artist><name>N</name></song></metadata>", false),
         "A%20-%20N"},
        {"3902 frame document", xmlItem("<metadata><TPE1>A</TPE1><TALB>B</TALB><TIT2>N</TIT2></metadata>", true),
         "A%20-%20B%20-%20N"},
        {"unparsable document: empty title", xmlItem("<metadata><song>", false), ""},
        {"no tags: the file name by metadatapattern", tagged({}, "/music/Artist - Song.mp3"), "Artist%20-%20Song"},
        {"tags without a title: the file name", tagged({{TPE1, "A"}}, "/m/y.z.flac"), "y.z"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(songOf(m.buildTitleUrl(r.item)), r.song);
    }
    // With tags switched off the TIT2 value "T" is passed over and the title comes from the file
    // name, /m/Name.mp3 giving Name.
    setOption("usemetadata", "0");
    EXPECT_EQ(songOf(m.buildTitleUrl(tagged({{TIT2, "T"}}, "/m/Name.mp3"))), "Name");
    // A pattern that gives every part; and names that do not fit it fall back to the
    // name cut down to its base.
    setOption("metadatapattern", "*/%R - %N.*");
    // Here * takes "/m", %R takes "Art", %N takes "Tune" and the last * takes "mp3"; the title is
    // then put together again by the display pattern.
    EXPECT_EQ(songOf(m.buildTitleUrl(tagged({}, "/m/Art - Tune.mp3"))), "Art%20-%20Tune");
    logCapture capture;
    EXPECT_EQ(songOf(m.buildTitleUrl(tagged({}, "/music/Artist Song.mp3"))), "Artist%20Song");
    // A backslash also ends a directory, and only the last extension is cut: c:\x\y.z.flac leaves
    // y.z.
    EXPECT_EQ(songOf(m.buildTitleUrl(tagged({}, "c:\\x\\y.z.flac"))), "y.z");
    bool logged = false;
    // Names that do not follow the pattern are no error.
    for (const auto &l : capture.finish()) logged |= l.rfind("D:Failure converting filename to metadata ", 0) == 0;
    EXPECT_TRUE(logged);
}

// A bracket is printed when the value just before it is not empty, whatever stands inside it. With
// R "A", no A and N "T", the first bracket prints " - ", the second prints nothing, and the result
// is "A - T". %% gives a percent sign, and an unknown letter such as %x loses only its percent
// sign.
TEST_F(BeaconTitles, PatternExamples) {
    struct row {
        const char *pattern, *R, *A, *N, *Y, *G, *expected;
    };
    const row rows[] = {
        {"%R[ - ]%A[ - ]%N", "A", "", "T", "", "", "A - T"},
        {"%R[ - ]%A[ - ]%N", "", "", "T", "", "", "T"},
        {"%R[ - ]%A[ - ]%N", "", "B", "T", "", "", "B - T"},
        {"%R[ - ]%A[ - ]%N", "A", "B", "", "", "", "A - B - "},
        {"%N (%Y)[, %G]", "", "", "T", "1999", "Rock", "T (1999), Rock"},
        {"%Y[ - ]%N", "", "", "T", "", "", "T"},
        {"%Y[ - ]%N", "", "", "T", "1999", "", "1999 - T"},
        {"%N[, %G]!", "", "", "T", "", "", "T, !"}, // the bracket tests the value before it
        {"100%% %N", "", "", "T", "", "", "100% T"},
        {"RANY %x%N", "", "", "T", "", "", "RANY xT"},
        {"%t / %g / %u", "", "", "", "", "", "N/A / N/A / http://www.example.com/"},
    };
    for (const row &r : rows) {
        // The pattern reaches expandTitlePattern through the options, not as an argument, so it
        // has to be set before each call.
        setOption("displaymetadatapattern", r.pattern);
        EXPECT_EQ(beaconMetadata::expandTitlePattern(r.R, r.A, r.N, r.Y, r.G).hideAsString(), r.expected) << r.pattern;
    }
}

TEST_F(BeaconTitles, LogsCutTitlesAndXmlFailures) {
    beaconMetadata m("127.0.0.1", 8000, "pw");
    logCapture capture;
    m.buildTitleUrl(bare("Live%20Set"));
    // The logged title stops at 512 bytes, so 600 letters go in and the line must hold exactly 512
    // before its closing bracket.
    m.buildTitleUrl(bare(std::string(600, 't')));
    // An unclosed document marked as frames: the error line must name 3902, and its start is
    // enough for the match because parser text may follow.
    m.buildTitleUrl(xmlItem("<metadata>", true));
    const auto &lines = capture.finish();
    EXPECT_TRUE(logCapture::contains(lines, "I:[BEACONMETADATA] Metadata string [Live%20Set]"));
    EXPECT_TRUE(logCapture::contains(lines, "I:[BEACONMETADATA] Metadata string [" + std::string(512, 't') + "]"));
    bool xmlError = false;
    for (const auto &l : lines) xmlError |= l.rfind("E:buildTitleUrl - Could not parse 3902 metadata ", 0) == 0;
    EXPECT_TRUE(xmlError);
}

// What the server answers and what becomes of the title: sent once, or tried again.
TEST_F(BeaconTitles, ReplyTable) {
    struct row {
        const char *mode;
        bool sent;
        const char *error; // logged when not sent
    };
    const row rows[] = {
        {"200crlf", true, ""},
        {"200lf", true, ""},
        {"403", false, "E:[BEACONMETADATA] waitToSend - sendTitle title response returned error. HTTP/1.0 403 Forbidden"},
        {"empty", false, "E:[BEACONMETADATA] waitToSend - sendTitle title response returned error. "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode);
        // The row before raised the flag to end its thread; left up, it would stop this row's
        // sender too.
        setStopFlag(false);
        logCapture capture;
        beaconPeer peer({"--mode", "noaccept", "--title-mode", r.mode});
        senderThread t("127.0.0.1", peer.titlePort(), "pw");
        t.start();
        t.body().pushMetadata(bare("Song"));
        auto first = peer.next("title", 5000);
        ASSERT_EQ(first.size(), 4u);
        EXPECT_EQ(songOf(beaconPeer::unhex(first[1])), "Song");
        // A title that was accepted must not come again, so the wait of 1.5 s is longer than the
        // one-second retry. A refused one gets up to 5 s to come back.
        auto second = peer.next("title", r.sent ? 1500 : 5000);
        EXPECT_EQ(second.empty(), r.sent);
        // The check above does not end the row on failure, so the size is tested again before the
        // fields are read.
        if (!r.sent && second.size() == 4u) {
            const double gap = std::stod(second[2]) - std::stod(first[2]);
            EXPECT_GE(gap, 0.9); // five steps of 200 ms
        }
        setStopFlag(true);
        t.join();
        // Collected after the join, when the sender can log nothing more.
        const auto &lines = capture.finish();
        if (!r.sent) {
            EXPECT_TRUE(logCapture::contains(lines, r.error)) << r.error;
        }
    }
}

TEST_F(BeaconTitles, SilentServerIsRetried) {
    logCapture capture;
    beaconPeer peer({"--mode", "noaccept", "--title-mode", "silent"});
    beaconMetadata m("127.0.0.1", peer.titlePort(), "pw");
    // Shortens the limit for one attempt, a static shared by all senders, so the test need not
    // wait 15 s. It is put back below before the log is checked.
    beaconMetadata::attemptMs = 1500;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.waitToSend(bare("Song"))); // no answer within the attempt
    // The lower bound shows that the call waited for the answer and did not fail at once; 1.4
    // leaves a little room under the 1.5 s limit.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.4);
    beaconMetadata::attemptMs = 15000;
    const auto &lines = capture.finish();
    EXPECT_TRUE(logCapture::contains(lines, "W:[BEACONMETADATA] Metadata response read timeout"));
}

TEST_F(BeaconTitles, DueTimesAndStaleTitles) {
    beaconPeer peer({"--mode", "noaccept", "--title-mode", "200crlf"});
    senderThread t("127.0.0.1", peer.titlePort(), "pw");
    t.start();
    const time_t now = time(nullptr);
    struct row {
        const char *title;
        time_t due;
        bool sent;
    };
    // A title 301 s late is dropped. The one called late300 is really 299 s late when built, which
    // leaves a second for it to reach the sender before it is 300 s old.
    const row rows[] = {{"late301", now - 301, false}, {"late300", now - 299, true}, {"soon", now + 3, true}};
    logCapture capture;
    for (const row &r : rows) {
        metadataItem i = bare(r.title);
        i.m_dueTime = r.due;
        t.body().pushMetadata(i);
    }
    // The items were pushed in table order, so late300 arriving first shows that late301 was
    // passed over.
    auto late = peer.next("title", 5000);
    ASSERT_EQ(late.size(), 4u);
    EXPECT_EQ(songOf(beaconPeer::unhex(late[1])), "late300");
    auto soon = peer.next("title", 8000);
    ASSERT_EQ(soon.size(), 4u);
    EXPECT_EQ(songOf(beaconPeer::unhex(soon[1])), "soon");
    // Field 2 is the arrival time in seconds since the epoch. The title may not come before its
    // due second and must come within two seconds after it.
    EXPECT_GE(std::stod(soon[2]), static_cast<double>(now + 3));
    EXPECT_LT(std::stod(soon[2]), static_cast<double>(now + 5));
    setStopFlag(true);
    t.join();
    EXPECT_TRUE(logCapture::contains(capture.finish(), "W:[BEACONMETADATA] Dropped stale metadata"));
}
