// The Beacon DJ protocol on the real listener: login forms, refusals, malformed logins
// and headers, the content type, take-over, drops, recordings, time-outs, the
// connection cap and the listener's own start and stop.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "foundation/utilities.h"
#include "metadata/source_id.h"
#include "outputs/source_and_endpoint_manager.h"
#include "sources/dj/dj_archive.h"
#include "sources/source_answers.h"
#include "sources/dj/dj_test_support.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

using namespace djTest;

namespace {

// What every line a peer causes ends with (unless it names the address itself).
const std::string kFromPeer = " (peer 127.0.0.1)";

// Compares whole lines, so the level letter, the tag and the peer suffix must all be right. A test
// that wants part of a line searches the captured lines itself.
bool hasLine(const std::vector<std::string> &lines, const std::string &l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

// Quotes for the shell: inside single quotes nothing is special except the quote itself, so each
// one closes the string, adds an escaped quote and reopens it. The name a'b becomes 'a'\''b'.
std::string quoted(const std::string &s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// The password is everything after the first colon, later colons included: dj:sec:ret: gives dj
// and sec:ret:. Either side may be empty as long as the colon is there.
TEST(SplitCredentials, FirstColonSplits) {
    struct row {
        std::string line;
        bool ok;
        std::string user, password;
    };
    const std::vector<row> rows = {
        {"dj:secret", true, "dj", "secret"},
        {"dj:sec:ret:", true, "dj", "sec:ret:"},
        {":secret", true, "", "secret"},
        {"dj:", true, "dj", ""},
        {"djsecret", false, "u", "p"},
        {"", false, "u", "p"},
    };
    for (const auto &r : rows) {
        // Preset so that a failed split can be seen to leave both outputs untouched: the rows
        // without a colon expect u and p back.
        std::string u = "u", p = "p";
        EXPECT_EQ(splitCredentials(r.line, u, p), r.ok) << r.line;
        EXPECT_EQ(u, r.user);
        EXPECT_EQ(p, r.password);
    }
}

// Port 0 matters as much as the other two: bind would take it as a request for any free port, and
// the listener would then sit where no DJ looks for it.
TEST(DjListener, PortsOutsideTheRangeAreRefused) {
    for (int port : {0, -1, 65536}) {
        try {
            // The constructor has to throw; reaching the next line is the failure. An exception of
            // another type is not caught here and fails the test as well.
            beaconListener l(port);
            ADD_FAILURE() << port;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error opening port " + std::to_string(port) + " because the port is out of range");
        }
    }
}

// Every way of sending the login line reaches the same stream in the ring.
TEST(BeaconDj, LoginFormsOfThePythonClient) {
    testSupport::TempDir dir;
    std::string stream;
    // The part i * 7 repeats every 256 bytes and i / 256 shifts each round by one: byte 0 is 0,
    // byte 256 is 1. A block of 256 bytes lost or sent twice therefore shows in the comparison.
    for (int i = 0; i < 20000; ++i) stream += static_cast<char>((i * 7 + i / 256) & 0xff);
    testSupport::writeFile(dir / "stream.bin", stream);
    for (const char *form : {"--eol crlf", "--eol lf", "--bytewise", "--early-headers", "--password 'pa:ss:'"}) {
        SCOPED_TRACE(form);
        beaconRig rig;
        // The last form brings its own --password, so the account gets that password and the
        // default one is left off the command line.
        const bool colonPassword = std::string(form).find("pa:ss") != std::string::npos;
        rig.addDJ("dj1", colonPassword ? "pa:ss:" : "pw", 1);
        pythonClient c("--port " + std::to_string(rig.port()) + " --login dj1 " +
                       (colonPassword ? "" : "--password pw ") + form + " --hold 0.3 --file " + quoted(dir / "stream.bin"));
        std::string got;
        EXPECT_TRUE(waitFor(
            [&] {
                // Draining empties the ring, so the pieces are collected over the polls. The wait
                // ends at "at least" the full size; surplus bytes then fail the comparison below.
                got += rig.drainRing();
                return got.size() >= stream.size();
            },
            10000));
        EXPECT_EQ(c.reply(), kOkLiteral);
        EXPECT_TRUE(c.ok());
        // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not 20000
        // binary bytes.
        EXPECT_TRUE(got == stream) << got.size();
        EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 3000));
    }
}

TEST(BeaconDj, EveryRefusalGetsTheSameReplyAndTheConnectionCloses) {
    beaconRig rig;
    // The priorities single out one reason for each refusal. Only "lower" (1 against 2) is too
    // weak for the DJ on air; "off", "banned" and "right" have 9 and would win if priority were
    // all that counted.
    rig.addDJ("onair", "p1", 2);
    rig.addDJ("lower", "p2", 1);
    rig.addDJ("banned", "p3", 9);
    rig.manager().banDJLocked("banned", 3600);
    rig.manager().addDJ("off", "p4", 9);
    rig.addDJ("right", "p5", 9);
    peer a(rig.port());
    ASSERT_TRUE(login(a, "onair", "p1"));
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"nobody", "x"}, {"off", "p4"}, {"banned", "p3"}, {"right", "wrong"}, {"lower", "p2"}};
    testSupport::logCapture log;
    for (const auto &r : refused) {
        SCOPED_TRACE(r.first);
        peer p(rig.port());
        p.send(r.first + ":" + r.second + "\r\n");
        bool closed = false;
        // With no size limit the read goes on until the close or the time-out, so the comparison
        // also shows that nothing follows the refusal.
        EXPECT_EQ(p.receive(5000, SIZE_MAX, &closed), kRefused);
        EXPECT_TRUE(closed);
    }
    // "right" outranks the DJ on air but sent a wrong password: a login has to pass the password
    // check before it can push anybody off.
    EXPECT_EQ(rig.onAir(), "onair");
    const auto &lines = log.lines();
    EXPECT_TRUE(hasLine(lines, "W:[DJPROTOCOLBEACON] Login denied from right" + kFromPeer));
    // The password tried must not reach the log, not even for a login that was refused.
    for (const auto &l : lines) EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
}

// Malformed logins and header blocks: the connection ends with its error line.
TEST(BeaconDj, MalformedInputClosesTheConnection) {
    struct bad {
        const char *what;
        std::string login;   // sent first
        bool granted;        // an OK2 comes before the rest
        std::string headers; // sent after the reply
        std::string line;    // the error logged
    };
    // Each line is short and well formed, so only their number can be the reason for the error.
    std::string manyHeaders;
    for (int i = 0; i < 101; ++i) manyHeaders += "icy-x" + std::to_string(i) + ":y\r\n";
    // The lengths sit just past the limits. "dj:" and 248 letters make 251 characters, sent
    // without a line end, so the length alone must end the wait. "icy-name:" is 9 bytes and 1016
    // more make 1025. A blank line ends a header block, but as its very first line it is an error.
    const std::vector<bad> cases = {
        {"no colon", "djpw\r\n", false, "", "E:[DJPROTOCOLBEACON] Received password is in wrong format" + kFromPeer},
        {"251 characters", "dj:" + std::string(248, 'p'), false, "",
         "E:[DJPROTOCOLBEACON] Password length has been exceeded" + kFromPeer},
        {"empty first header", "dj:pw\r\n", true, "\r\n", "E:[DJPROTOCOLBEACON] Empty icy data line" + kFromPeer},
        {"1025-byte header", "dj:pw\r\n", true, "icy-name:" + std::string(1016, 'n') + "\r\n",
         "E:[DJPROTOCOLBEACON] writeTHROW overflow error." + kFromPeer},
        {"101 headers", "dj:pw\r\n", true, manyHeaders, "E:[DJPROTOCOLBEACON] Too many icy header lines" + kFromPeer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        beaconRig rig;
        rig.addDJ("dj", "pw", 1);
        testSupport::logCapture log;
        peer p(rig.port());
        p.send(c.login);
        bool closed = false;
        // A granted login is read up to the size of the OK, because the connection stays open for
        // the headers. Otherwise the read runs until the close, to show that a malformed login
        // gets no reply at all.
        const std::string reply = p.receive(c.granted ? 5000 : 3000, c.granted ? kOk.size() : SIZE_MAX, &closed);
        if (c.granted) {
            ASSERT_EQ(reply, kOk);
            p.send(c.headers);
            EXPECT_TRUE(p.closedWithin(5000));
        } else {
            EXPECT_EQ(reply, "");
            EXPECT_TRUE(closed);
        }
        EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 3000));
        rig.stop();
        EXPECT_TRUE(hasLine(log.lines(), c.line));
        // The login line sent in the granted cases is dj:pw, so finding ":pw" would mean that the
        // log repeats it.
        for (const auto &l : log.lines()) EXPECT_EQ(l.find(":pw"), std::string::npos) << l;
    }
}

// What is no login at all is no error: a client's probe of the port, and an HTTP
// source client, which is told in its own terms that this port speaks the ICY login.
TEST(BeaconDj, ProbesAndHttpSourceLoginsAreNoErrors) {
    const std::string told =
        "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
        "This port speaks the ICY source login: a line of login:password, then icy- header lines. "
        "It takes no HTTP PUT or SOURCE login.\r\n";
    struct row {
        const char *what;
        std::string sent, reply, line;
    };
    // The probe is closed without a word and logged as information; the HTTP logins get an answer
    // and a warning. The PUT asks for 100-continue, and the exact comparison of the reply shows
    // that no interim answer goes out before the 400.
    const std::vector<row> rows = {
        {"probe", "!POKE\r\n", "", "I:[DJPROTOCOLBEACON] Probe (!POKE) from 127.0.0.1 - closing"},
        {"PUT", "PUT /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ZGo6cHc=\r\n"
                "Content-Type: audio/mpeg\r\nExpect: 100-continue\r\n\r\n",
         told,
         "W:[DJPROTOCOLBEACON] Received password is in wrong format: an HTTP source login (PUT) from 127.0.0.1; "
         "this port speaks the ICY source login line (login:password)"},
        {"SOURCE", "SOURCE /live HTTP/1.0\r\nAuthorization: Basic ZGo6cHc=\r\n\r\n", told,
         "W:[DJPROTOCOLBEACON] Received password is in wrong format: an HTTP source login (SOURCE) from 127.0.0.1; "
         "this port speaks the ICY source login line (login:password)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        beaconRig rig;
        rig.addDJ("dj", "pw", 1);
        testSupport::logCapture log;
        peer p(rig.port());
        p.send(r.sent);
        bool closed = false;
        EXPECT_EQ(p.receive(5000, SIZE_MAX, &closed), r.reply);
        EXPECT_TRUE(closed);
        rig.stop();
        EXPECT_TRUE(hasLine(log.lines(), r.line));
        // Searching backwards from position 0 can match only at the start of the line, so this
        // tests the level letter and not an "E:" further on.
        for (const auto &l : log.lines()) EXPECT_NE(l.rfind("E:", 0), 0u) << l;
    }
}

// A DJ whose client ends the show by closing the connection goes off air without an
// error; a reset is still one (DropMidFrameKeepsExactlyTheBytesSent).
TEST(BeaconDj, ASignOffIsNoError) {
    testSupport::TempDir dir;
    testSupport::writeFile(dir / "stream.bin", std::string(5000, 'x'));
    beaconRig rig;
    rig.addDJ("dj", "pw", 1);
    testSupport::logCapture log;
    // Without --hold or --abort-after the client closes normally once the file is sent, which is
    // the sign-off wanted here.
    pythonClient c("--port " + std::to_string(rig.port()) + " --login dj --password pw --file " +
                   quoted(dir / "stream.bin"));
    EXPECT_EQ(c.reply(), kOkLiteral);
    EXPECT_TRUE(waitFor([&] { return hasLine(log.lines(), "I:[DJPROTOCOLBEACON] Source dropped connection. "
                                                          "disconnecting. (dj closed the connection)"); },
                        5000));
    EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 3000));
    rig.stop();
    for (const auto &l : log.lines()) EXPECT_NE(l.rfind("E:", 0), 0u) << l;
}

// The accepting side of the limit: 9 bytes of "icy-name:" and 1015 more make 1024, the line end
// not counted. One byte more is refused in MalformedInputClosesTheConnection.
TEST(BeaconDj, A1024ByteHeaderLineIsStillTaken) {
    beaconRig rig;
    rig.addDJ("dj", "pw", 1);
    peer p(rig.port());
    p.send("dj:pw\r\n");
    ASSERT_EQ(p.receive(5000, kOk.size()), kOk);
    // Audio follows the blank line in the same send. A fill of exactly 3 shows that bytes read
    // along with the headers are kept and that no header byte gets into the ring.
    p.send("icy-name:" + std::string(1015, 'n') + "\r\n\r\nabc");
    EXPECT_TRUE(waitFor([&] { return gDjStreamBuffer->lockedFill() == 3; }, 5000));
}

TEST(BeaconDj, ContentTypeNeedsNoBlankAndAnyCase) {
    struct row {
        std::string header;
        std::string contentType; // as the manager holds it
        std::string extension;   // of the recording
    };
    // With a blank after the colon the header is not taken and the type stays mpeg. Without it the
    // name may be in any case and the value is lowered, AACP to aacp. The last row keeps ../y as
    // the type, but the recording ends in bin, so no path gets into a file name.
    const std::vector<row> rows = {
        {"content-type: audio/aacp", "mpeg", "mp3"},
        {"Content-Type:audio/AACP", "aacp", "aac"},
        {"content-type:audio/aac", "aac", "aac"},
        {"content-type:audio/mp3", "mp3", "mp3"},
        {"content-type:audio/../y", "../y", "bin"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.header);
        testSupport::TempDir dir;
        beaconRig rig;
        // A pattern without date fields makes the name predictable: login, pattern and extension
        // give dj-rec.mp3, the dot coming from the pattern.
        gConfig.setOptionList({{"djbroadcasts", dir.path()}, {"djfilepattern", "-rec."}});
        rig.addDJ("dj", "pw", 1, true);
        peer p(rig.port());
        p.send("dj:pw\r\n");
        ASSERT_EQ(p.receive(5000, kOk.size()), kOk);
        p.send(r.header + "\r\n\r\nxyz");
        EXPECT_TRUE(waitFor([&] { return rig.contentType() == r.contentType; }, 5000)) << rig.contentType();
        // Read again on each poll, since the type can be known before the bytes are on the disk.
        EXPECT_TRUE(waitFor([&] { return testSupport::readFile(dir / ("dj-rec." + r.extension)) == "xyz"; }, 5000));
    }
}

// A (priority 1) streams; B (2) gets no answer until A is gone, then only B's bytes.
TEST(BeaconDj, TakeOverByAStrongerDj) {
    beaconRig rig;
    // The answers are installed for the whole process and the checks of currentSource below ask
    // for them; the last line of the test takes them out again for the tests that follow.
    installSourceAnswers();
    rig.addDJ("a", "pa", 1);
    rig.addDJ("b", "pb", 2);
    peer a(rig.port());
    ASSERT_TRUE(login(a, "a", "pa"));
    a.send("AAAA");
    ASSERT_TRUE(waitFor([&] { return gDjStreamBuffer->lockedFill() == 4; }, 5000));
    EXPECT_EQ(rig.contentType(), "mpeg");

    // With the gate closed the take-over falls into two steps that can be checked apart: A is
    // stopped, and B is granted only once the gate opens.
    rig.manager().disallowTransition(); // the decode thread is still playing A
    peer b(rig.port());
    b.send("b:pb\r\n");
    EXPECT_TRUE(a.closedWithin(3000)); // told to stop at its next step
    a.send("late");
    // A login that has to wait is tried again every half second, so 1.2 s covers at least two
    // tries that must stay silent.
    EXPECT_EQ(b.receive(1200), ""); // no answer while the gate is closed
    EXPECT_EQ(rig.onAir(), "");
    rig.manager().allowTransition();
    ASSERT_EQ(b.receive(3000, kOk.size()), kOk);
    EXPECT_EQ(rig.onAir(), "b");
    EXPECT_TRUE(sourceAndEndpointManager::currentSource() == sourceID::dj(uniString::utf8("b")));
    b.send(kHeaders + "BBBBBB");
    // "At least 6" on purpose: if A's four bytes were still in the ring the wait would end all the
    // same, and the comparison below would fail. Nothing in this test has drained them.
    EXPECT_TRUE(waitFor([&] { return gDjStreamBuffer->lockedFill() >= 6; }, 5000));
    EXPECT_EQ(rig.drainRing(), "BBBBBB"); // A's tail went with the grant
    b.close();
    EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 3000));
    EXPECT_TRUE(sourceAndEndpointManager::currentSource() == sourceID::playlist());
    installSourceQuestions(nullptr);
}

// The priorities are equal here, yet the newcomer wins, because it is the same login. A DJ who
// reconnects after a broken line need not wait for the old connection to time out.
TEST(BeaconDj, TheSameLoginAgainReplacesTheOldConnection) {
    beaconRig rig;
    rig.addDJ("a", "pa", 1);
    peer first(rig.port());
    ASSERT_TRUE(login(first, "a", "pa"));
    peer second(rig.port());
    second.send("a:pa\r\n");
    EXPECT_TRUE(first.closedWithin(3000));
    EXPECT_EQ(second.receive(3000, kOk.size()), kOk);
    EXPECT_EQ(rig.onAir(), "a");
}

TEST(BeaconDj, BanActiveDjEndsTheDjAndRefusesItUntilUnbanned) {
    beaconRig rig;
    rig.addDJ("a", "pa", 1);
    peer a(rig.port());
    ASSERT_TRUE(login(a, "a", "pa"));
    // An hour is far longer than the test, so the ban cannot run out before the second login, and
    // only unbanDJ can explain why the third one works.
    rig.manager().banActiveDJ(3600);
    EXPECT_TRUE(a.closedWithin(3000));
    EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 3000));
    {
        peer again(rig.port());
        again.send("a:pa\r\n");
        EXPECT_EQ(again.receive(3000), kRefused);
    }
    rig.manager().unbanDJ("a");
    peer back(rig.port());
    EXPECT_TRUE(login(back, "a", "pa"));
}

// A reset in the middle of a frame: the ring and the recording hold exactly what came.
TEST(BeaconDj, DropMidFrameKeepsExactlyTheBytesSent) {
    testSupport::TempDir dir;
    const std::string wav = dir / "tone.wav", mp3 = dir / "tone.mp3";
    // One second of tone at 128 kbit/s is about 16000 bytes, enough for the cut at 9001 to leave a
    // good part unsent.
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + quoted(wav) + " synth 1 sine 440 vol 0.5 && lame --quiet -b 128 " +
                           quoted(wav) + " " + quoted(mp3))
                              .c_str()),
              0);
    const std::string audio = testSupport::readFile(mp3);
    ASSERT_GT(audio.size(), 10000u);
    // At 128 kbit/s and 44.1 kHz a frame takes 417 or 418 bytes: 21 frames end at 8778 at the
    // latest and 22 not before 9174, so 9001 falls between two frame borders.
    const size_t cut = 9001; // inside a frame
    for (bool archive : {true, false}) {
        SCOPED_TRACE(archive ? "archive on" : "archive off");
        testSupport::TempDir rec;
        beaconRig rig;
        gConfig.setOptionList({{"djbroadcasts", rec.path()}});
        // A login with path characters, to see below that the recording stays in its directory.
        rig.addDJ("../x", "pw", 1, archive);
        testSupport::logCapture log;
        pythonClient c("--port " + std::to_string(rig.port()) + " --login ../x --password pw --file " + quoted(mp3) +
                       " --abort-after " + std::to_string(cut));
        EXPECT_EQ(c.reply(), kOkLiteral);
        EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 5000));
        rig.stop();
        // Drained after the stop, when the listener can add nothing more. The ring must hold the
        // same bytes whether or not a recording is made.
        EXPECT_TRUE(rig.drainRing() == audio.substr(0, cut));
        EXPECT_TRUE(hasLine(log.lines(), "E:[DJPROTOCOLBEACON] Source dropped connection. disconnecting." + kFromPeer));
        const auto files = globFiles(rec.path() + "/*");
        if (!archive) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        // In ../x the leading dot and the slash become underscores and the second dot stays, which
        // gives _._x; the last underscore starts the default pattern.
        EXPECT_EQ(files[0].rfind(rec.path() + "/_._x_", 0), 0u) << files[0];
        EXPECT_EQ(files[0].substr(files[0].size() - 4), ".mp3");
        testSupport::writeFile(dir / "sent.bin", audio.substr(0, cut));
        EXPECT_EQ(std::system(("cmp -s " + quoted(files[0]) + " " + quoted(dir / "sent.bin")).c_str()), 0);
        EXPECT_EQ(testSupport::readFile(files[0]), audio.substr(0, cut));
        // An outside reader must still recognise the file as MP3 although its last frame is cut
        // off.
        FILE *f = ::popen(("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + quoted(files[0])).c_str(), "r");
        char buf[64] = {0};
        ASSERT_TRUE(f);
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        ::pclose(f);
        EXPECT_EQ(std::string(buf, n), "mp3\n");
        struct stat st;
        ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
        // The mask can be read only by setting it, so it is put back at once. It belongs to the
        // whole process, which is one more reason to do this after the listener has stopped.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // The recording asks for 0640 and the mask may take bits away: 022 leaves 0640, 077 leaves
        // 0600.
        EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    }
}

TEST(BeaconDj, ARecordingThatCannotBeOpenedIsLoggedOnceAndTheShowGoesOn) {
    testSupport::TempDir dir;
    beaconRig rig;
    gConfig.setOptionList({{"djbroadcasts", dir / "missing"}, {"djfilepattern", "-rec."}});
    rig.addDJ("dj", "pw", 1, true);
    testSupport::logCapture log;
    peer p(rig.port());
    ASSERT_TRUE(login(p, "dj", "pw"));
    p.send("abc");
    EXPECT_TRUE(waitFor([&] { return gDjStreamBuffer->lockedFill() == 3; }, 5000));
    // A second send, made after the first has reached the ring, gives the recording another chance
    // to fail. The count of exactly 1 below shows that the warning is not repeated and the ring
    // shows that the stream goes on.
    p.send("def");
    EXPECT_TRUE(waitFor([&] { return gDjStreamBuffer->lockedFill() == 6; }, 5000));
    rig.stop();
    const auto &lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &l) {
                                return l == "W:[DJPROTOCOLBEACON] Could not open recording " + dir.path() +
                                                "/missing/dj-rec.mp3: No such file or directory";
                            }),
              1);
}

TEST(BeaconDj, TimeOutsOfLoginAndStream) {
    beaconRig rig;
    gConfig.setOptionList({{"autodumpsourcetime", "2"}});
    rig.addDJ("dj", "pw", 1);
    testSupport::logCapture log;

    // Taken before the connections are made, so the listener's own clock cannot have started
    // earlier and the lower bound of 2 s holds.
    const auto t0 = Clock::now();
    peer silent(rig.port());
    peer trickle(rig.port());
    // 25 characters at one per 500 ms take 12.5 s. The peer makes progress all the time, so a
    // time-out that began anew with each byte would not close it within the 4 s allowed.
    const std::string line = "dj:pw-and-more-and-more\r\n";
    std::atomic<bool> trickleClosed{false}; // read by the trickling thread
    std::thread slow([&] {
        for (char c : line) {
            if (trickleClosed) return;
            trickle.send(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    EXPECT_TRUE(silent.closedWithin(6000));
    const double silentSec = std::chrono::duration<double>(Clock::now() - t0).count();
    trickleClosed = trickle.closedWithin(6000);
    const double trickleSec = std::chrono::duration<double>(Clock::now() - t0).count();
    // Joined before the first ASSERT: an early return with the thread still joinable would end the
    // whole test program.
    slow.join();
    EXPECT_TRUE(trickleClosed);
    EXPECT_GE(silentSec, 2.0);
    EXPECT_LE(silentSec, 4.0);
    EXPECT_GE(trickleSec, 2.0);
    EXPECT_LE(trickleSec, 4.0);

    peer stalled(rig.port());
    ASSERT_TRUE(login(stalled, "dj", "pw"));
    stalled.send("some");
    EXPECT_TRUE(stalled.closedWithin(6000));
    EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 3000));
    rig.stop();
    const auto &lines = log.lines();
    // Two lines, one for the silent peer and one for the trickling one. The stalled DJ had logged
    // in, so its time-out has a line of its own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "E:[DJPROTOCOLBEACON] Timeout while waiting to receive password" + kFromPeer), 2);
    EXPECT_TRUE(hasLine(lines, "E:[DJPROTOCOLBEACON] Auto dump timeout receiving stream" + kFromPeer));
}

// A granted DJ holds the air, so its header block is due within the set-up deadline of
// the grant however slowly it trickles (a byte every 100 ms is never 30 s without
// progress); once the block is complete the stream goes on past the deadline.
TEST(BeaconDj, TheHeaderBlockIsDueWithinTheSetUpDeadline) {
    beaconRig rig;
    // A global shared by the tests of this program; the last line puts the normal value back.
    gDjSetupDeadlineMs = 1000;
    rig.addDJ("dj", "pw", 1);
    testSupport::logCapture log;
    {
        peer slow(rig.port());
        // Before the login is sent, so before the grant the deadline counts from.
        const auto t0 = Clock::now();
        slow.send("dj:pw\r\n");
        ASSERT_EQ(slow.receive(5000, kOk.size()), kOk);
        trickler headers(slow, kHeaders, 100);
        EXPECT_TRUE(slow.closedWithin(5000));
        const auto elapsed = Clock::now() - t0;
        EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
        EXPECT_LT(elapsed, std::chrono::milliseconds(2600)); // the deadline and a listener pass
        EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 2000));
    }
    EXPECT_TRUE(log.has("E:[DJPROTOCOLBEACON] Timeout waiting for icy data: the header block was not complete "
                        "within 1 s of the login" + kFromPeer));

    peer fast(rig.port());
    ASSERT_TRUE(login(fast, "dj", "pw"));
    // 25 bytes at 100 ms each last 2.5 s, two and a half times the deadline. A deadline still
    // running after the header block would close the connection in the wait below.
    trickler audio(fast, std::string(25, 'a'), 100);
    EXPECT_FALSE(fast.closedWithin(2500));
    EXPECT_EQ(rig.onAir(), "dj");
    // The last byte may still be on its way to the ring when the 2.5 s are up.
    std::string got;
    EXPECT_TRUE(waitFor([&] { return (got += rig.drainRing()).size() >= 25; }, 3000));
    EXPECT_EQ(got, std::string(25, 'a'));
    gDjSetupDeadlineMs = kDjSetupDeadlineMs;
}

// Idle peers cannot lock the DJs out: one address gets 8 slots, and when every slot is
// taken the peer that has waited longest without a login line makes room.
TEST(BeaconDj, IdlePeersCannotLockOutADj) {
    beaconRig rig;
    rig.addDJ("dj", "pw", 1);
    std::vector<std::unique_ptr<peer>> idle;
    for (int i = 0; i < 70; ++i) idle.push_back(std::make_unique<peer>(rig.port()));
    peer dj(rig.port(), "127.0.0.2");
    ASSERT_TRUE(login(dj, "dj", "pw"));
    EXPECT_EQ(rig.onAir(), "dj");
    int open = 0;
    // Peers over the limit are closed already, so 20 ms each is enough to tell them from the ones
    // still held.
    for (auto &p : idle) open += !p->closedWithin(20);
    EXPECT_EQ(open, static_cast<int>(microServer::cMaxPerAddress));

    // Every slot filled from other addresses, one at a time (the listen backlog is short).
    idle.clear();
    for (size_t i = 0; i < microServer::cMaxConnections; ++i) {
        idle.push_back(std::make_unique<peer>(rig.port(), "127.0.1." + std::to_string(1 + i / 8)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A newcomer is answered; the DJ on air is never the one closed.
    peer late(rig.port(), "127.0.0.3");
    // A wrong password is enough here: the refusal proves that the newcomer got a slot and was
    // read, without touching the DJ on air.
    late.send("dj:wrong\r\n");
    EXPECT_EQ(late.receive(5000, kRefused.size()), kRefused);
    EXPECT_TRUE(idle.front()->closedWithin(3000)) << "the longest waiting peer made room";
    dj.send("audio");
    EXPECT_TRUE(waitFor([&] { return rig.drainRing() == "audio"; }, 3000));
    EXPECT_EQ(rig.onAir(), "dj");
}

// Wrong logins from one address cannot flood the log.
TEST(BeaconDj, AThousandWrongLoginsAddAFewLines) {
    beaconRig rig;
    rig.addDJ("dj", "pw", 1);
    testSupport::logCapture log;
    for (int i = 0; i < 1000; ++i) {
        peer p(rig.port());
        p.send("dj:guess" + std::to_string(i) + "\r\n");
        // Each of the thousand still gets its refusal; the limit holds back log lines, not
        // answers.
        ASSERT_EQ(p.receive(5000, kRefused.size()), kRefused) << i;
    }
    const auto &lines = log.lines();
    EXPECT_LE(lines.size(), 30u);
    // The first 20 are logged one by one and the summary stands for the rest, 1000 - 20 = 980. The
    // limit of 30 above leaves a little room for other lines.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "W:[DJPROTOCOLBEACON] Login denied from dj" + kFromPeer), 20);
    EXPECT_TRUE(hasLine(lines, "W:[DJPROTOCOLBEACON] 980 more failed logins from 127.0.0.1 within a minute"));
}

// CPU time of all threads together, the listener's included. Sleeping adds nothing to it, so a
// thread that spins stands out even while the test itself waits.
double processCpuSeconds() {
    timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Granted after its peer has reset: the reply cannot go, and the connection ends at
// once instead of waiting on a socket that always polls writable.
TEST(BeaconDj, APeerGoneDuringTheReplyEndsAtOnce) {
    beaconRig rig;
    rig.addDJ("dj", "pw", 1);
    // The debug line of the manager's answer shows that the login line was read: a
    // reset before that would end the connection in the read instead of the reply.
    gConfig.setOptionList({{"djdebug", "1"}});
    testSupport::logCapture log;
    // Holds the login between its check and its reply, so that the reset can be placed exactly
    // there.
    rig.manager().disallowTransition();
    peer p(rig.port());
    p.send("dj:pw\r\n");
    // Read, and asking every 0.5 s.
    ASSERT_TRUE(log.waitFor("D:[DJMGR] No DJ currently active, but transitioning not yet allowed for dj", 5000));
    p.reset();
    // Gives the reset time to arrive, so that the grant meets a connection already dead.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double cpu0 = processCpuSeconds();
    rig.manager().allowTransition();
    // Granted within the next half-second retry; on air only until the reply fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cpu = processCpuSeconds() - cpu0;
    // The grant comes within 0.5 s, so a loop spinning on the dead socket would burn about a
    // second of the 1.5 s. 50 ms leaves room for ordinary work only.
    EXPECT_LT(cpu, 0.05);
    EXPECT_EQ(rig.onAir(), "");
    rig.stop();
    const auto &lines = log.lines();
    // Together the three lines show the whole path: the DJ was granted, the reply failed, and the
    // manager was told that the DJ is done. Without the last step the air would stay taken.
    EXPECT_TRUE(hasLine(lines, "I:[DJMGR] No DJ currently active. Run permission granted for dj"));
    EXPECT_TRUE(hasLine(lines, "E:[DJPROTOCOLBEACON] Socket error while sending reply" + kFromPeer));
    EXPECT_TRUE(hasLine(lines, "I:[DJMGR] DJ dj is done."));
}

TEST(BeaconDj, StoppingTheListenerEndsTheBroadcast) {
    beaconRig rig;
    rig.addDJ("dj", "pw", 1);
    peer p(rig.port());
    ASSERT_TRUE(login(p, "dj", "pw"));
    p.send("x");
    ASSERT_TRUE(waitFor([&] { return gDjStreamBuffer->lockedFill() == 1; }, 5000));
    EXPECT_EQ(rig.onAir(), "dj");
    rig.stop();
    // Checked without waiting: when stop returns, the DJ must already be off the air.
    EXPECT_EQ(rig.onAir(), "");
    EXPECT_TRUE(p.closedWithin(2000));
}

TEST(BeaconDj, DebugLinesNameTheStatesAndNeverTheLoginLine) {
    beaconRig rig;
    gConfig.setOptionList({{"djdebug", "1"}});
    rig.addDJ("dj", "s3cret", 1);
    testSupport::logCapture log;
    {
        // The scope closes the peer at its end, which brings the connection to its KILL state
        // before the log is read.
        peer p(rig.port());
        ASSERT_TRUE(login(p, "dj", "s3cret"));
        p.send("x");
        ASSERT_TRUE(waitFor([&] { return gDjStreamBuffer->lockedFill() == 1; }, 5000));
    }
    EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 3000));
    rig.stop();
    const auto &lines = log.lines();
    for (const char *s : {"EMPTY", "NEEDPASS", "CHECKPASS", "SENDREPLY", "GETICY", "GETSTREAM", "KILL"})
        EXPECT_TRUE(hasLine(lines, std::string("D:[DJPROTOCOLBEACON] State ") + s)) << s;
    // A state is logged when it is entered and not on every pass; otherwise a long stream would
    // fill the log with this line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "D:[DJPROTOCOLBEACON] State GETSTREAM"), 1);
    EXPECT_TRUE(hasLine(lines, "I:[DJPROTOCOLBEACON] Connected"));
    for (const auto &l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// Recording names use local time. The fixture makes that UTC, so the tests can work out the
// expected name with gmtime_r whatever the zone of the machine.
class DjArchiveFileName : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = ::getenv("TZ");
        m_oldTz = tz ? tz : "";
        // Kept apart from the value, so that TearDown can tell a variable that was not set from
        // one that was set to nothing, and remove it again.
        m_hadTz = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (m_hadTz)
            ::setenv("TZ", m_oldTz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        // The options are global too; without this the last directory and pattern would carry over
        // into the next test.
        gConfig.resetOptions();
    }
    std::string m_oldTz;
    bool m_hadTz = false;
};

TEST_F(DjArchiveFileName, DirectoryPatternLoginAndExtension) {
    struct row {
        std::string dir, pattern, login, ext, expected; // "@" stands for the formatted year
    };
    // A missing slash is added, but an empty directory stays relative. A pattern that is empty or
    // reaches 128 characters is replaced by _baddatetime. while 127 still pass. An extension may
    // have up to 8 lower-case letters or digits: abcdefg8 stays, while nine letters, capitals,
    // path characters or none at all give bin.
    const std::vector<row> rows = {
        {"/rec/", "_%Y.", "dj", "mp3", "/rec/dj_@.mp3"},
        {"/rec", "_%Y.", "dj", "mp3", "/rec/dj_@.mp3"},
        {"", "_%Y.", "dj", "aac", "dj_@.aac"},
        {"/rec/", "", "dj", "mp3", "/rec/dj_baddatetime.mp3"},
        {"/rec/", std::string(128, 'x'), "dj", "mp3", "/rec/dj_baddatetime.mp3"},
        {"/rec/", std::string(127, 'x'), "dj", "mp3", "/rec/dj" + std::string(127, 'x') + "mp3"},
        {"/rec/", "_%Y.", "../x", "mp3", "/rec/_._x_@.mp3"},
        {"/rec/", "_%Y.", "a/b\x01" "c", "mp3", "/rec/a_b_c_@.mp3"},
        {"/rec/", "_%Y.", "dj", "../y", "/rec/dj_@.bin"},
        {"/rec/", "_%Y.", "dj", "", "/rec/dj_@.bin"},
        {"/rec/", "_%Y.", "dj", "abcdefghi", "/rec/dj_@.bin"},
        {"/rec/", "_%Y.", "dj", "AAC", "/rec/dj_@.bin"},
        {"/rec/", "_%Y.", "dj", "abcdefg8", "/rec/dj_@.abcdefg8"},
    };
    for (const auto &r : rows) {
        gConfig.setOptionList({{"djbroadcasts", r.dir}, {"djfilepattern", r.pattern}});
        const time_t t = ::time(nullptr);
        struct tm tmv;
        ::gmtime_r(&t, &tmv);
        std::string expected = r.expected;
        const size_t at = expected.find('@');
        // Rows without the sign have no year to fill in. The year is the only date field in these
        // patterns, so a second that turns between the two clocks does no harm.
        if (at != std::string::npos) expected.replace(at, 1, std::to_string(1900 + tmv.tm_year));
        EXPECT_EQ(djArchiveFileName(r.login, r.ext), expected) << r.login << " " << r.pattern;
    }
}

TEST_F(DjArchiveFileName, TheDefaultPatternGivesEveryDatePartZeroPadded) {
    const time_t t = ::time(nullptr);
    // No option is set in this test, so both the directory and the pattern are the built-in ones.
    const std::string name = djArchiveFileName("dj", "mp3");
    struct tm tmv;
    ::gmtime_r(&t, &tmv);
    char expected[128];
    ::strftime(expected, sizeof expected, "/home/station/uploads/recorded/dj_%Y_%m_%d_%H_%M_%S.mp3", &tmv);
    // The second may have turned between the two clocks.
    EXPECT_EQ(name.substr(0, name.size() - 6), std::string(expected).substr(0, name.size() - 6));
    // The comparison above leaves out the last six characters, two digits of seconds and ".mp3".
    // The equal length shows that the seconds are padded as well: 7 must come out as 07.
    EXPECT_EQ(name.size(), std::string(expected).size());
}

} // namespace
