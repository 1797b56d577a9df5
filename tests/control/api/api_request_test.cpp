// The admin XML API in-process: form bodies in, whole HTTP replies out; every XML
// reply is checked by xmllint and its fields read back through xmllint --xpath.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "control/api/api_request.h"
#include "control/service_components.h"
#include "foundation/threading.h"
#include "sources/dj/dj_protocol.h"
#include "sources/decode.h"
#include "support/listening_socket.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "tests/control/api/api_rig.h"
#include "support/xmllint.h"

namespace {

// Each test posts a form body to processApiPost in the same process, with no socket, and checks
// both the reply and what the request left behind. post splits the raw HTTP text into status, type
// and body. expectXml adds the checks shared by well-formed replies, and option reads a setting
// back through getoptions. The requests act on process-wide state such as gConfig,
// gRestartPending, the stop flag and gApiLogger, so the fixture resets these around each test.
// Within a test the steps build on one another: a later expectation often rests on what an earlier
// request stored.
const char kForm[] = "application/x-www-form-urlencoded";

// The defaults are what a test sees when the reply had no end of header: status 0 matches no
// expected code, so the caller's status check fails as well.
struct httpReply {
    int status = 0;
    std::string contentType;
    std::string body;
    bool restart = false;
};

// Takes the body first and the content type second, the reverse of processApiPost, so that most
// tests can leave the type out. The checks here are non-fatal: a malformed reply is reported and
// the caller still gets an object to compare.
httpReply post(const std::string &body, const std::string &contentType = kForm) {
    const apiPostResult r = processApiPost(contentType, body);
    httpReply out;
    out.restart = r.restart;
    const size_t head = r.response.find("\r\n\r\n");
    EXPECT_NE(head, std::string::npos) << r.response;
    // Without this return the npos in head would wrap round in head + 4, and the body would be cut
    // from an arbitrary place near the start of the reply.
    if (head == std::string::npos) return out;
    // Relies on a status line such as "HTTP/1.1 200 OK": the version and its blank fill positions
    // 0 to 8, so the three digits start at 9. stoi throws if there are no digits there.
    out.status = std::stoi(r.response.substr(9, 3));
    out.body = r.response.substr(head + 4);
    const size_t ct = r.response.find("Content-Type: ");
    // A match past the end of the header would be text of the body, so it does not count and
    // contentType stays empty. The 14 below is the length of "Content-Type: ".
    if (ct != std::string::npos && ct < head)
        out.contentType = r.response.substr(ct + 14, r.response.find("\r\n", ct) - ct - 14);
    const size_t cl = r.response.find("Content-Length: ");
    EXPECT_TRUE(cl != std::string::npos && cl < head) << r.response;
    if (cl != std::string::npos) {
        // stoul stops at the carriage return after the digits, so the rest of the reply may
        // follow. The length is compared in bytes, which matters for replies holding multi-byte
        // UTF-8.
        EXPECT_EQ(std::stoul(r.response.substr(cl + 16)), out.body.size());
    }
    return out;
}

using apiRig::xpath;

// One refused change of a port option: the option's name, the port posted for it and the exact
// error text. It stands outside the test because the test builds its rows from ports known only at
// run time.
struct refused_port {
    std::string key, value, error;
};

using fieldChecks = std::vector<std::pair<std::string, std::string>>;

// Posts the body; expects a well-formed text/xml 200 reply whose XPath fields match.
std::string expectXml(const std::string &body, const fieldChecks &fields) {
    // The expectations do not stop the test, so one bad reply reports its status, type, XML
    // complaints and wrong fields together. The body is returned for callers that compare it byte
    // for byte or search it for text that must be absent.
    const httpReply r = post(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.contentType, "text/xml") << body;
    EXPECT_EQ(testSupport::xmllintComplaints({r.body}), "") << body;
    for (const auto &[expr, want] : fields) EXPECT_EQ(xpath(r.body, expr), want) << body << "\n" << expr << "\n" << r.body;
    return r.body;
}

// Changes gConfig directly, without a posted request, so a test can set up a starting value
// without going through the API that it is about to check. setOptions takes an iterator range of
// pairs, hence the vector of one.
void setOption(const std::string &name, const std::string &value) {
    const std::vector<std::pair<std::string, std::string>> change = {{name, value}};
    gConfig.setOptions(change.begin(), change.end());
}

// Holds no members of its own: the state under test is global, and the helpers are static
// functions working on it. A test that changes another global has to put it back itself, as the DJ
// receiver test does by stopping the receivers.
class ApiTest : public ::testing::Test {
protected:
    // Resetting before as well as after keeps a test independent of what ran earlier in the
    // process, including tests that do not use this fixture.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        gConfig.resetOptions();
        gRestartPending = false;
        setStopFlag(false);
        // A test may point this at a logger element on its own stack. TearDown runs after the test
        // body has returned, so the pointer must not outlive that object.
        gApiLogger = nullptr;
    }
    // Two endpoints: "one" named, the second left unnamed ("endpoint1").
    static void twoEndpoints() {
        testSupport::TempDir dir;
        const std::string file = dir / "two.conf";
        std::string text;
        // The keys of the second endpoint carry the suffix "_1". For "bitrate=128000" the equals
        // sign is at position 7, so the two passes write "bitrate=128000" and "bitrate_1=128000".
        for (const char *suffix : {"", "_1"}) {
            for (const char *kv : {"encoder=mp3", "bitrate=128000", "serverip=127.0.0.1", "password=hunter2",
                                   "outprotocol=1"}) {
                const std::string s = kv;
                const size_t eq = s.find('=');
                text += s.substr(0, eq) + suffix + s.substr(eq) + "\n";
            }
        }
        // Only the first endpoint gets a name, and the ports differ so that a test can tell from
        // 8000 or 8002 which of the two a reply describes.
        text += "endpointname=one\nserverport=8000\nserverport_1=8002\n";
        testSupport::writeFile(file, text);
        gConfig.loadConfigFile(file);
        // Cleared after loading so that a restart flag seen later comes from a request the test
        // posted, not from this preparation.
        gRestartPending = false;
    }
    // Reads the value as the API reports it, which differs from the gConfig getter in two ways: a
    // deferred change already shows here while the getter still gives the value in force, and a
    // password that is set comes back as asterisks.
    static std::string option(const std::string &name) {
        return xpath(post("op=getoptions&seq=1").body, "string(/response/data/options/" + name + ")");
    }
};

TEST_F(ApiTest, MalformedRequestsGetTheirPagesAndRunNothing) {
    struct row {
        std::string contentType, body;
        int status;
        std::string inBody; // text the page must hold
    };
    // Three stages of refusal: 415 for the content type, 400 for a body that cannot be split or
    // decoded, and 200 with badsyntax for a missing op or seq. Nearly all rows also carry
    // shuffle=0, which would show if the operation had run. Text echoed from the request must come
    // back escaped: %3Cx%3E is decoded to <x> and shown as &lt;x&gt;.
    const std::vector<row> rows = {
        {"text/plain", "op=setoptions&seq=1&shuffle=0", 415, "Bad Content Type<p>text/plain</body>"},
        {"", "op=setoptions&seq=1&shuffle=0", 415, "Bad Content Type<p></body>"},
        {";;", "op=setoptions&seq=1&shuffle=0", 415, "Bad Content Type<p>;;</body>"},
        {"application/x-www-form-urlencoded; charset=iso-8859-1", "op=setoptions&seq=1&shuffle=0", 415,
         "<p>application/x-www-form-urlencoded; charset=iso-8859-1</body>"},
        {"text/<b>&", "op=setoptions&seq=1&shuffle=0", 415, "<p>text/&lt;b&gt;&amp;</body>"},
        {kForm, "op=setoptions&seq=1&shuffle=0&a=b=c", 400, "Bad Request<p>badly formed POST data (a=b=c)</body>"},
        {kForm, "op=setoptions&seq=1&shuffle=0&x=%zz", 400, "badly formed POST data (x=%zz)"},
        {kForm, "op=setoptions&seq=1&shuffle=0&x=%4", 400, "badly formed POST data (x=%4)"},
        {kForm, "op=setoptions&seq=1&shuffle=0&%=1", 400, "badly formed POST data (%=1)"},
        {kForm, "op=setoptions&seq=1&shuffle=0&x=<%>", 400, "badly formed POST data (x=&lt;%&gt;)"},
        {kForm, "op=Setoptions&seq=1&shuffle=0", 200,
         "<response badsyntax=\"1\"><error>Missing or unknown op parameter (Setoptions)</error></response>"},
        {kForm, "", 200, "<response badsyntax=\"1\"><error>Missing or unknown op parameter ()</error></response>"},
        {kForm, "op=%3Cx%3E", 200, "Missing or unknown op parameter (&lt;x&gt;)"},
        {kForm, "op=setoptions&seq=&shuffle=0", 200,
         "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>"},
        {kForm, "op=setoptions&shuffle=0", 200, "<error>Missing seq parameter</error>"},
    };
    for (const row &r : rows) {
        const httpReply reply = post(r.body, r.contentType);
        EXPECT_EQ(reply.status, r.status) << r.contentType << " | " << r.body;
        // A substring search, so a row may give just the part of the page that matters to it.
        EXPECT_NE(reply.body.find(r.inBody), std::string::npos) << r.body << "\n" << reply.body;
        EXPECT_FALSE(reply.restart);
        if (r.status == 200) {
            EXPECT_EQ(reply.contentType, "text/xml");
            // rfind with position 0 can match only at the very start, so this asks whether the
            // body begins with the declaration.
            EXPECT_EQ(reply.body.rfind(kApiXmlDeclaration, 0), 0u);
            EXPECT_EQ(reply.body.back(), '>'); // no line break after the badsyntax reply
            EXPECT_EQ(testSupport::xmllintComplaints({reply.body}), "");
        } else {
            EXPECT_EQ(reply.contentType, "text/html");
        }
        // The default of shuffle is 1, so a row whose shuffle=0 had been applied would read 0
        // here. The check also shows that the next request is served normally after a refused one.
        EXPECT_EQ(option("shuffle"), "1") << r.body;
    }
}

// The type is matched whatever its case, and blanks and empty parameters around it do no harm. In
// the first body eight names remain: B, a, b, c, flag, lead, op and seq, with capitals first
// because the order is by byte. In the second, v sorts third after op and seq; the stray byte FF
// and the sequence EF BF BE, which encodes a non-character, become one replacement character each.
TEST_F(ApiTest, ContentTypesAndBodyPiecesThatAreAccepted) {
    const std::vector<std::string> types = {"Application/X-WWW-Form-Urlencoded; Charset=UTF-8",
                                            "application/x-www-form-urlencoded; charset = x",
                                            " application/x-www-form-urlencoded ;; boundary=z; charset=utf-8",
                                            kForm};
    for (const std::string &t : types) EXPECT_EQ(post("op=test&seq=1", t).status, 200) << t;

    // Empty pieces are dropped, a piece without "=" or starting with "=" has the empty
    // value, "+" is a blank, the later of two pairs wins, names are in byte order.
    expectXml("&&op=test&&seq=5&flag&=lead&b=x+y&seq=7&a=%3C&c=%26&B=1",
              {{"string(/response/@seq)", "7"},
               {"count(/response/data/param)", "8"},
               {"string(/response/data/param[1]/key)", "B"},
               {"string(/response/data/param[2]/key)", "a"},
               {"string(/response/data/param[2]/value)", "<"},
               {"string(/response/data/param[3]/value)", "x y"},
               {"string(/response/data/param[4]/value)", "&"},
               {"string(/response/data/param[5]/key)", "flag"},
               {"string(/response/data/param[5]/value)", ""},
               {"string(/response/data/param[6]/key)", "lead"},
               {"string(/response/data/param[7]/key)", "op"},
               {"string(/response/data/param[8]/key)", "seq"}});
    // NUL, control bytes and broken UTF-8 still give a well-formed reply.
    expectXml("op=test&seq=%00%01&v=%00a%01b%FF%EF%BF%BE",
              {{"string(/response/data/param[3]/value)", "\xEF\xBF\xBD" "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"}});
}

// The restart member of the result is a separate thing from the <restart> element in a reply. The
// member asks the caller to restart now; the element reports that a stored change is waiting for a
// restart.
TEST_F(ApiTest, OnlyRestartAsksForARestart) {
    for (const char *op : {"test", "getoptions", "nexttrack", "getendpoints", "logdata", "getstatus"})
        EXPECT_FALSE(post(std::string("op=") + op + "&seq=1").restart) << op;
    const httpReply r = post("op=restart&seq=9");
    EXPECT_TRUE(r.restart);
    // The whole body is compared, which also shows that a restart request does not by itself put a
    // <restart> element into its reply.
    EXPECT_EQ(r.body, kApiXmlDeclaration + "<response seq=\"9\">\n</response>\n");
    EXPECT_FALSE(post("op=restart&seq=").restart); // refused before it runs
}

TEST_F(ApiTest, GetOptionsListsTheSixtyNineInOrderWithSecretsMasked) {
    // Sets two secrets and one deferred option before listing them. An ASSERT is used because the
    // checks that follow would mean nothing if this request had failed.
    ASSERT_EQ(post("op=setoptions&seq=1&adminpassword=s3cret&djcipher=k3y&xfade=4").status, 200);
    expectXml("op=getoptions&seq=2", {{"count(/response/data/options/*)", "69"},
                                      {"name(/response/data/options/*[1])", "serverintrofile"},
                                      {"name(/response/data/options/*[44])", "adminpassword"},
                                      {"name(/response/data/options/*[69])", "calendarrewrite"},
                                      {"string(/response/data/options/adminpassword)", "********"},
                                      {"string(/response/data/options/djcipher)", "********"},
                                      {"string(/response/data/options/xfade)", "4"}, // pending shown
                                      {"string(/response/restart)", "1"}});
    // xfade is deferred: getoptions has just shown 4, while the running value stays 1 until a
    // restart.
    EXPECT_EQ(gConfig.xfade(), 1u);
    // The asterisks belong to the reply only; the stored password is the real one and is in force
    // at once.
    EXPECT_EQ(gConfig.adminpassword(), "s3cret");
}

TEST_F(ApiTest, SetOptions) {
    // Immediate option: applied, no restart flag.
    std::string body = expectXml("op=setoptions&seq=1&shuffle=0", {{"count(/response/restart)", "0"}});
    // Comparing the complete text makes sure a successful change adds nothing to the reply, which
    // a count of one element would not show.
    EXPECT_EQ(body, kApiXmlDeclaration + "<response seq=\"1\">\n</response>\n");
    EXPECT_EQ(gConfig.shuffle(), 0);
    // Unchanged value: nothing, still no flag.
    expectXml("op=setoptions&seq=1&shuffle=0", {{"count(/response/restart)", "0"}});
    // The mask sent back keeps the password.
    setOption("adminpassword", "pw");
    // %2A is an asterisk, so this posts the eight characters that getoptions shows for a password.
    // They must be read as "leave it alone" and not be stored as the new password.
    expectXml("op=setoptions&seq=1&adminpassword=%2A%2A%2A%2A%2A%2A%2A%2A", {{"count(/response/error)", "0"}});
    EXPECT_EQ(gConfig.adminpassword(), "pw");

    struct refused {
        std::string body, error;
    };
    const std::vector<refused> rows = {
        {"op=setoptions&seq=1&streamtitle=a%0D%0Ab", "The option streamtitle cannot hold a line break or NUL"},
        {"op=setoptions&seq=1&streamtitle=a%00b", "The option streamtitle cannot hold a line break or NUL"},
        // All or nothing: the valid name sorts before the unknown one and still is not applied.
        {"op=setoptions&seq=1&shuffle=5&zzz=1", "Unknown option zzz"},
        {"op=setoptions&seq=1&bitrate=1&shuffle=5", "The option bitrate is not a standard option"},
    };
    // Taken before the loop because two of the rows try to change the title, and the test does not
    // depend on what its default is.
    const std::string title = gConfig.streamtitle();
    for (const refused &r : rows) {
        expectXml(r.body, {{"string(/response/error)", r.error}, {"count(/response/restart)", "0"}});
        // shuffle was set to 0 at the top of this test, and the rows that carry it ask for 5, so a
        // partly applied request would show as 5.
        EXPECT_EQ(gConfig.shuffle(), 0) << r.body;
        EXPECT_EQ(gConfig.streamtitle(), title) << r.body;
        EXPECT_FALSE(gRestartPending) << r.body;
    }

    // A deferred option: pending, flag set in the same reply, after the change.
    body = expectXml("op=setoptions&seq=1&xfade=3", {{"string(/response/restart)", "1"}});
    // The element appears in the same reply that caused it, so the flag has to be set before the
    // reply is finished.
    EXPECT_EQ(body, kApiXmlDeclaration + "<response seq=\"1\">\n<restart>1</restart>\n</response>\n");
    EXPECT_EQ(gConfig.xfade(), 1u);
}

// A value that is none of its option: an error naming the key and the reason, and
// nothing of that request changes (an earlier pair in name order included).
TEST_F(ApiTest, SetOptionsRefusesValuesThatAreNoneOfTheirOption) {
    struct refused {
        std::string params, error;
    };
    // The rows cover the kinds of check: whole numbers, closed ranges, lower bounds alone, switch
    // words, decimals, infinity and numbers too large for the type. In the last row shuffle=0 is
    // valid and sorts before xfade, so it would be stored if pairs were applied one at a time.
    const std::vector<refused> rows = {
        {"xfade=abc", "The option xfade cannot take abc: not a whole number"},
        {"xfade=-3", "The option xfade cannot take -3: outside 0 to 60"},
        {"xfade=5s", "The option xfade cannot take 5s: not a whole number"},
        {"autodumpsourcetime=-5", "The option autodumpsourcetime cannot take -5: below 0"},
        {"adminport=99999", "The option adminport cannot take 99999: outside 0 to 65535"},
        {"flashpolicyserverport=70000", "The option flashpolicyserverport cannot take 70000: outside 0 to 65535"},
        {"djport2=-1", "The option djport2 cannot take -1: outside 0 to 65535"},
        {"shuffle=maybe", "The option shuffle cannot take maybe: not a whole number"},
        {"apidebug=maybe",
         "The option apidebug cannot take maybe: not a switch value (1, true, yes or on; 0, false, no or off)"},
        {"xfadethreshold=1.5s", "The option xfadethreshold cannot take 1.5s: not a number"},
        {"xfadethreshold=-1", "The option xfadethreshold cannot take -1: below 0"},
        {"djreplaygain=inf", "The option djreplaygain cannot take inf: not a finite number"},
        {"capturesamplerate=99999999999", "The option capturesamplerate cannot take 99999999999: out of range"},
        {"shuffle=0&xfade=abc", "The option xfade cannot take abc: not a whole number"},
    };
    // These are the options the rows try to change. An option added to the rows has to be added
    // here too, or a change to it would go unnoticed.
    const char *const watched[] = {"xfade",   "autodumpsourcetime", "adminport",   "flashpolicyserverport",
                                   "djport2", "shuffle",            "apidebug",    "xfadethreshold",
                                   "djreplaygain", "capturesamplerate"};
    std::map<std::string, std::string> before;
    // Read through option and not through the getters, because a wrongly accepted xfade would be
    // pending and the getter would still show the old value.
    for (const char *key : watched) before[key] = option(key);
    for (const refused &r : rows) {
        expectXml("op=setoptions&seq=1&" + r.params,
                  {{"string(/response/error)", r.error}, {"count(/response/restart)", "0"}});
        // Compares the whole list after each row, since a refused request must leave alone the
        // other options it names as well as the one at fault.
        for (const char *key : watched) EXPECT_EQ(option(key), before[key]) << r.params << " " << key;
        EXPECT_FALSE(gRestartPending) << r.params;
    }

    // Values that are numbers of their options are taken as they are written back, so
    // one written differently from the value in force is no change.
    expectXml("op=setoptions&seq=1&shuffle=%2001&xfade=03", {{"count(/response/error)", "0"}});
    // The posted value decodes to a blank followed by 01, which is the number 1 already in force.
    EXPECT_EQ(option("shuffle"), "1");
    // 03 was stored as the number and comes back in its plain form, without the leading zero.
    EXPECT_EQ(option("xfade"), "3");
    // Switch words are switch values: no switch stays on that was set off.
    expectXml("op=setoptions&seq=1&usemetadata=False&djcapture=no&apidebug=ON&calendarrewrite=off",
              {{"count(/response/error)", "0"}});
    // The four values are joined into one string in the order posted: False gives 0, no gives 0,
    // ON gives 1 and off gives 0. This shows that the words are accepted in mixed case and are
    // written back as digits.
    EXPECT_EQ(option("usemetadata") + option("djcapture") + option("apidebug") + option("calendarrewrite"), "0010");
}

// A value the configuration file could not give back at the next start is refused,
// however the HTTP server's limit lets it through; nothing of that request changes.
TEST_F(ApiTest, SetOptionsRefusesValuesLongerThanALineOfTheFile) {
    // 2 * 1024 * 1024 is 2097152 bytes, twice the 1048576 that a line may hold, so the value is
    // refused for its length although each character in it is harmless.
    const std::string big(2 * 1024 * 1024, 'g');
    expectXml("op=setoptions&seq=1&shuffle=0&streamtitle=" + big,
              {{"string(/response/error)", "The option streamtitle cannot take a value of 2097152 bytes: a line of "
                                           "the configuration file holds at most 1048576 bytes"},
               {"count(/response/restart)", "0"}});
    // shuffle sorts before streamtitle, so it would already be 0 if the pairs were applied as they
    // were checked.
    EXPECT_EQ(option("shuffle"), "1");
    EXPECT_EQ(option("streamtitle"), "N/A");
}

// Posting back what getoptions gave changes nothing and is never refused: the checks of
// the files the options name run on changes only.
TEST_F(ApiTest, SetOptionsChecksPathsOnlyWhereTheyChange) {
    testSupport::TempDir dir;
    // The option will name the link, not the calendar itself, so that the test can later change
    // what the same path leads to.
    const std::string calendar = dir / "cal.xml", link = dir / "cal-link.xml", notes = dir / "notes.txt";
    testSupport::writeFile(calendar, "<?xml version=\"1.0\" ?>\n<eventlist>\n</eventlist>\n");
    testSupport::writeFile(notes, "milk\n");
    ASSERT_EQ(symlink(calendar.c_str(), link.c_str()), 0);
    const std::string conf = dir / "w.conf";
    // flashpolicyfile at its default, which does not exist here.
    testSupport::writeFile(conf, "calendarfile=" + link + "\n");
    gConfig.loadConfigFile(conf);
    // The paths go into the body without percent encoding, which works as long as the temporary
    // directory's name holds none of the characters a form body treats specially, such as & = + or
    // %.
    const std::string unchanged = "op=setoptions&seq=1&flashpolicyfile=" + option("flashpolicyfile") +
                                  "&calendarfile=" + option("calendarfile") + "&shuffle=0";
    expectXml(unchanged, {{"count(/response/error)", "0"}});
    // Shows that the request was really carried out: the unchanged paths were passed over while
    // the one real change beside them was stored.
    EXPECT_EQ(option("shuffle"), "0");
    // A change is checked as ever: a missing policy file, a calendar over another file.
    expectXml("op=setoptions&seq=1&flashpolicyfile=" + dir / "none.xml",
              {{"string(/response/error)", "The option flashpolicyfile was refused: Flash policy file is missing"}});
    // The link has to be removed first, since symlink fails when the name already exists. It then
    // leads to a plain text file, which the calendar must not overwrite.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(notes.c_str(), link.c_str()), 0);
    // The option held the link until now. Setting it to the calendar's own path makes the next
    // request a change, and only a change has its path checked.
    setOption("calendarfile", calendar);
    expectXml("op=setoptions&seq=1&calendarfile=" + link,
              {{"string(/response/error)", "The option calendarfile was refused: " + link +
                                               " cannot hold the calendar, it is a symbolic link to " + notes +
                                               " and it is not a calendar document (XML parser error: syntax "
                                               "error at line 1)"}});
    EXPECT_EQ(option("calendarfile"), calendar);
}

// A listener port that cannot be opened is refused and the option keeps its value; a
// DJ receiver's own port is free to the DJ keys, since the receivers restart together.
TEST_F(ApiTest, SetOptionsRefusesListenerPortsThatCannotBeOpened) {
    // Four free ports below the ephemeral range (outgoing connections of other tests
    // cannot take them); something else holds the second.
    const int p = testSupport::freePorts(4);
    // The ports used are p to p + 3, so the test cannot go on without a valid first one.
    ASSERT_GT(p, 0);
    // Must live to the end of the test: its open socket is what makes p + 1 unavailable in the
    // rows below.
    const testSupport::listeningSocket busy(p + 1);
    ASSERT_EQ(busy.port, p + 1);
    const std::string b = std::to_string(p + 1), below = std::to_string(p);
    // With p = 20000, port 20001 is the busy one. djport=20000 is refused although 20000 itself is
    // free, because a Beacon DJ source uses djport + 1. For the same reason 65535 fails without a
    // socket being tried: its neighbour 65536 is not a port.
    const std::vector<refused_port> rows = {
        {"adminport", b, "The option adminport cannot take " + b + ": port " + b + " cannot be opened (Address already in use)"},
        {"flashpolicyserverport", b,
         "The option flashpolicyserverport cannot take " + b + ": port " + b + " cannot be opened (Address already in use)"},
        {"djport2", b, "The option djport2 cannot take " + b + ": port " + b + " cannot be opened (Address already in use)"},
        {"djport", below, "The option djport cannot take " + below + ": port " + b +
                              " (the Beacon DJ port, djport + 1) cannot be opened (Address already in use)"},
        {"djport", "65535", "The option djport cannot take 65535: port 65536 (the Beacon DJ port, djport + 1) cannot be "
                            "opened (outside 1 to 65535)"},
    };
    for (const refused_port &r : rows) {
        expectXml("op=setoptions&seq=1&" + r.key + "=" + r.value, {{"string(/response/error)", r.error}});
        // The three port options and flashpolicyserverport start at 0, so a refused port must
        // still read 0 here.
        EXPECT_EQ(option(r.key), "0") << r.key;
    }

    // A port that can be opened is taken.
    expectXml("op=setoptions&seq=1&djport2=" + std::to_string(p + 3), {{"count(/response/error)", "0"}});
    EXPECT_EQ(gConfig.djport2(), p + 3);

    // The Vesper DJ listener running on djport2: djport = p + 2, whose Beacon DJ port is
    // that listener's, is taken, as the receivers all let go of their ports before they
    // start again.
    startDjReceivers();
    ASSERT_NE(gVespDjListener, nullptr);
    // At this moment p + 3 is held by this process's own listener, and djport = p + 2 needs p + 3
    // as its second port. The same request sets djport2 to 0, so the two options do not end up
    // claiming the same port.
    expectXml("op=setoptions&seq=1&djport=" + std::to_string(p + 2) + "&djport2=0", {{"count(/response/error)", "0"}});
    EXPECT_EQ(gConfig.djport(), p + 2);
    // The fixture's reset does not stop receivers, so they are stopped here; otherwise their
    // listeners would keep the ports open into later tests.
    stopDjReceivers();
}

TEST_F(ApiTest, Endpoints) {
    twoEndpoints();
    // The reply is kept because the field checks prove only that one element is masked. The search
    // that follows makes sure the password does not appear anywhere else in the text.
    const std::string list = expectXml(
        "op=getendpoints&seq=1", {{"count(//endpoint)", "2"},
                                  {"string(//endpoint[2]/name)", "endpoint1"},
                                  {"string(//endpoint[1]/encoder/@type)", "mp3"},
                                  {"string(//endpoint[1]/encoder/mp3/quality)", "0"},
                                  {"string(//endpoint[1]/network/@protocol)", "1"},
                                  {"string(//endpoint[1]/network/port)", "8000"},
                                  {"string(//endpoint[1]/network/beacon/password)", "********"}});
    EXPECT_EQ(list.find("hunter2"), std::string::npos);
    // The name filter also accepts endpoint1, the name given to an endpoint that has none of its
    // own; port 8002 proves that it is the second one.
    expectXml("op=getendpoints&seq=1&name=endpoint1", {{"count(//endpoint)", "1"}, {"string(//port)", "8002"}});
    expectXml("op=getendpoints&seq=1&name=none", {{"count(//endpointlist)", "1"}, {"count(//endpoint)", "0"}});

    // Replacing an existing one; the masked password keeps the stored one.
    expectXml("op=setendpoint&seq=2&name=one&encoder=aacp&bitrate=64000&samplerate=44100&channels=2&"
              "bitstreamformat=1&protocol=1&ip=127.0.0.1&port=9000&password=********",
              {{"string(/response/restart)", "1"},
               {"string(/response/endpoint/encoder/aacp/bitstreamformat)", "1"},
               {"string(/response/endpoint/network/port)", "9000"},
               {"string(/response/endpoint/network/beacon/password)", "********"}});
    std::vector<endpointRecord> eps;
    gConfig.getEndpoints(eps);
    // A count of two shows that the request replaced "one" instead of adding to the list. It is an
    // ASSERT because the lines below index into the vector.
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_EQ(eps[0].m_port, 9000);
    EXPECT_EQ(eps[0].m_encoder, "aacp");
    EXPECT_EQ(eps[0].m_password, "hunter2");

    // "endpoint0" matches no configured name: a new endpoint; a Vesper endpoint shows
    // its block, with the name escaped.
    gRestartPending = false;
    // No endpoint is called a&b, so this adds one. %26 keeps the ampersand inside the name; a bare
    // one would end the pair there.
    expectXml("op=setendpoint&seq=3&name=a%26b&encoder=mp3&bitrate=32000&samplerate=22050&channels=1&protocol=2&"
              "ip=h&port=9010&streamid=4&userid=u&auth=tok&newmetadata=on",
              {{"string(/response/restart)", "1"},
               {"string(/response/endpoint/name)", "a&b"},
               {"string(/response/endpoint/network/port)", "9010"},
               {"string(/response/endpoint/network/vesp/streamid)", "4"},
               {"string(/response/endpoint/network/vesp/auth)", "********"},
               {"string(/response/endpoint/network/vesp/newmetadata)", "1"},
               {"string(/response/endpoint/network/vesp/radiometadata)", "0"}});
    gConfig.getEndpoints(eps);
    // The same vector is passed again and holds three entries, not five, so getEndpoints replaces
    // what was in it. The new endpoint comes last.
    ASSERT_EQ(eps.size(), 3u);
    EXPECT_EQ(eps[2].m_auth, "tok");

    // Refused: what the next start-up would refuse, and CR/LF; nothing stored, no flag.
    gRestartPending = false;
    struct refused {
        std::string params, error;
    };
    // Each row is meant to fail on one point, and the expected text names it. A bit rate of 0 is
    // allowed for MP3 with a VBR mode, so the rows with mode=2 and mode=6 must be refused for the
    // sample rate and the mode instead. Port 65535 is in range as a number but is refused for
    // Beacon, whose sources need the port after it.
    const std::vector<refused> rows = {
        {"name=x&encoder=ogg&bitrate=128000&protocol=1&port=8000", "Unknown encoder type ogg (mp3, mpeg, aacp)"},
        {"name=x&encoder=mp3&bitrate=4&protocol=1&port=8000",
         "Invalid bit rate 4 for endpoint x (at least 8, or 0 for a VBR MP3 endpoint)"},
        {"name=x&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=65535",
         "Server port 65535 leaves no source port for Beacon endpoint x (1 to 65534)"},
        {"name=x&encoder=mp3&bitrate=128000&samplerate=44000&channels=2&protocol=1&port=8000",
         "MP3 sample rate 44000 is not an MPEG rate (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)"},
        {"name=x&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=70000",
         "Server port 70000 out of range for endpoint x (1 to 65535)"},
        // The file could not give these back: the next start would use port 8010.
        {"name=x&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=0",
         "Server port 0 out of range for endpoint x (1 to 65535)"},
        {"name=x&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=-1",
         "Server port -1 out of range for endpoint x (1 to 65535)"},
        {"name=x&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=8000x",
         "Server port 8000x out of range for endpoint x (1 to 65535)"},
        {"name=x&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=2",
         "Server port missing for endpoint x"},
        {"name=x&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=%20",
         "Server port missing for endpoint x"},
        // The key at fault is named, not the bit rate of 0 that a VBR level paces.
        {"name=x&encoder=mp3&bitrate=0&mode=2&samplerate=44000&channels=2&protocol=1&port=8000",
         "MP3 sample rate 44000 is not an MPEG rate (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)"},
        {"name=x&encoder=mp3&bitrate=0&mode=6&samplerate=44100&channels=2&protocol=1&port=8000",
         "MP3 mode 6 is not 0 (CBR) to 5 (VBR levels)"},
    };
    for (const refused &r : rows) {
        // A refused request must not echo an endpoint either, since a client could take the echo
        // as a sign that it was stored.
        expectXml("op=setendpoint&seq=4&" + r.params,
                  {{"string(/response/error)", r.error}, {"count(/response/restart)", "0"}, {"count(//endpoint)", "0"}});
        EXPECT_FALSE(gRestartPending) << r.params;
    }
    // The address decodes to a, a carriage return and b. Apart from that the request is valid, so
    // the control character alone is the cause of the error.
    expectXml("op=setendpoint&seq=4&name=x&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&"
              "port=8000&ip=a%0Db",
              {{"count(/response/error)", "1"}, {"count(/response/restart)", "0"}});
    EXPECT_FALSE(gRestartPending);
    gConfig.getEndpoints(eps);
    EXPECT_EQ(eps.size(), 3u);

    // Deleting: unknown names and, at the end, the only endpoint are not found.
    expectXml("op=deleteendpoint&seq=5&name=nope",
              {{"string(/response/error)", "Endpoint nope not found"}, {"count(/response/restart)", "0"}});
    expectXml("op=deleteendpoint&seq=5&name=endpoint1",
              {{"string(/response/endpoint/name)", "endpoint1"}, {"string(/response/restart)", "1"}});
    expectXml("op=deleteendpoint&seq=5&name=a%26b", {{"string(/response/endpoint/name)", "a&b"}});
    expectXml("op=deleteendpoint&seq=5&name=one", {{"string(/response/error)", "Endpoint one not found"}});
    gConfig.getEndpoints(eps);
    // Three endpoints less endpoint1 and a&b leave "one", which the last request could not remove.
    EXPECT_EQ(eps.size(), 1u);
}

// The endpoint as it stands, posted back (the masked password with it), is taken as it
// is; a change of it is checked as the start-up would.
TEST_F(ApiTest, SetEndpointChecksOnlyAChange) {
    testSupport::TempDir dir;
    const std::string conf = dir / "e.conf";
    // Port 65535 with protocol 1 is a setting the API refuses when it checks an endpoint, yet the
    // file brings it in. That makes it a good probe for whether the checks run on an unchanged
    // endpoint.
    testSupport::writeFile(conf, "endpointname=edge\nencoder=mp3\nbitrate=128000\noutprotocol=1\nserverip=127.0.0.1\n"
                                 "serverport=65535\npassword=pw\n");
    gConfig.loadConfigFile(conf);
    // The file gives no sample rate, channels, stream id or metadata switch, so the request spells
    // out the values in force for them. If one differed, the request would count as a change and
    // be refused for its port.
    const std::string asItStands = "op=setendpoint&seq=1&name=edge&encoder=mp3&bitrate=128000&samplerate=44100&"
                                   "channels=2&protocol=1&ip=127.0.0.1&port=65535&password=********&streamid=1&"
                                   "newmetadata=1";
    expectXml(asItStands, {{"count(/response/error)", "0"}, {"string(/response/endpoint/network/port)", "65535"}});
    std::string changed = asItStands;
    // Only the bit rate changes, and 64000 is a valid one. The refusal still names the port,
    // because once anything differs the whole endpoint is checked.
    changed.replace(changed.find("128000"), 6, "64000");
    expectXml(changed,
              {{"string(/response/error)", "Server port 65535 leaves no source port for Beacon endpoint edge (1 to "
                                           "65534)"}});
    std::vector<endpointRecord> eps;
    gConfig.getEndpoints(eps);
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_EQ(eps[0].m_bitrate, 128000);
    EXPECT_EQ(eps[0].m_password, "pw");
}

TEST_F(ApiTest, LogData) {
    apiLogger_element element;
    // With gApiLogger null the operation still succeeds and gives an empty response, not an error.
    expectXml("op=logdata&seq=1", {{"count(/response/*)", "0"}}); // no element yet
    gApiLogger = &element;
    expectXml("op=logdata&seq=1", {{"count(/response/data)", "0"}});
    element.log(Vantor_logger::message::error("first <one>"));
    // A message of type M is reported to the client as E, and a field with an empty value is left
    // out of the entry's text.
    element.log(Vantor_logger::message('M', {{uniString::utf8("msg"), uniString::utf8("fatal & gone")},
                                               {uniString::utf8("empty"), uniString::utf8()}}));
    std::string body = expectXml("op=logdata&seq=1", {{"count(//entry)", "2"},
                                                      {"string(//entry[1]/@type)", "E"},
                                                      {"string(//entry[2]/@type)", "E"},
                                                      {"string(//entry[2])", "\nmsg:fatal & gone"}});
    EXPECT_EQ(body.find("empty:"), std::string::npos);
    expectXml("op=logdata&seq=1", {{"count(/response/data)", "0"}}); // each message once

    // Only the latest 100 messages are kept. Of m0 to m149 the first 50 are dropped, so the reply
    // holds one warning about 50 skipped messages and then m50 to m149: 101 entries, with m50
    // second and m149 last.
    for (int i = 0; i < 150; ++i) element.log(Vantor_logger::message::info(std::string("m").append(std::to_string(i))));
    expectXml("op=logdata&seq=1", {{"count(//entry)", "101"},
                                   {"string(//entry[1]/@type)", "W"},
                                   {"string(//entry[1])", "\nmsg:50 messages skipped."},
                                   {"string(//entry[2])", "\nmsg:m50"},
                                   {"string(//entry[101])", "\nmsg:m149"}});
    // The element is a local object, so the global pointer is cleared before it goes out of scope.
    gApiLogger = nullptr;
}

TEST_F(ApiTest, ControlOperations) {
    // The state words are matched exactly, unlike the switch words of setoptions: "On" is refused
    // here while "ON" is accepted there.
    expectXml("op=capture&seq=1&state=On", {{"string(/response/error)", "Invalid state parameter On"}});
    EXPECT_EQ(gConfig.capture(), false);
    expectXml("op=capture&seq=1", {{"string(/response/error)", "Invalid state parameter "}});
    // Parameters that are not supported bring warnings and do not stop the operation, so capture
    // is on afterwards.
    expectXml("op=capture&seq=1&state=on&volume=3&mode=x",
              {{"count(/response/error)", "0"},
               {"string(/response/warning[1])", "mode parameter not supported"},
               {"string(/response/warning[2])", "volume parameter not yet supported"}});
    EXPECT_EQ(gConfig.capture(), true);
    expectXml("op=capture&seq=1&state=off", {{"count(/response/*)", "0"}});
    EXPECT_EQ(gConfig.capture(), false);

    // Set by hand to show that the <restart> element reports a restart already pending, even in
    // the reply to an operation that changes no option.
    gRestartPending = true;
    gNextSongRequest = 0;
    expectXml("op=nexttrack&seq=1", {{"string(/response/restart)", "1"}});
    // exchange reads the request and clears it in one step, so no skip is left over for a later
    // test.
    EXPECT_EQ(gNextSongRequest.exchange(0), 1); // what the decode thread takes
    gRestartPending = false;

    expectXml("op=getstatus&seq=1", {{"string(//activesource/@source)", "playlist"},
                                     {"count(//endpointlist/endpoint)", "0"}});

    EXPECT_FALSE(getStopFlag());
    expectXml("op=quit&seq=1", {{"string(/response/@seq)", "1"}});
    // quit answers normally and only raises the flag; TearDown lowers it again, so later tests do
    // not find a stop in progress.
    EXPECT_TRUE(getStopFlag());
}

TEST_F(ApiTest, DebugLogsShowNoSecret) {
    twoEndpoints();
    setOption("apidebug", "1");
    std::vector<std::string> lines;
    {
        // The block limits the capture to the requests below. The lines are copied out before it
        // ends, since they are read after the capture object is gone.
        testSupport::logCapture capture;
        post("op=setoptions&seq=1&adminpassword=topsecret&djcipher=cipherkey");
        post("op=getoptions&seq=2");
        post("op=getendpoints&seq=3");
        // Carries both auth and password, so that both kinds of endpoint secret pass through the
        // logging of one request.
        post("op=setendpoint&seq=4&name=v&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=3&"
             "port=8000&auth=authtext&password=pwtext");
        post("op=test&seq=");
        lines = capture.lines();
    }
    // The search for secrets would also pass if nothing had been logged. These three flags prove
    // that the call, the syntax error and a full reply did reach the log.
    bool called = false, missing = false, replied = false;
    for (const std::string &l : lines) {
        // The mask is on the list too: in the log a secret's element is empty, so not even the
        // asterisks that a client gets may appear.
        for (const char *secret : {"topsecret", "cipherkey", "hunter2", "authtext", "pwtext", "********"})
            EXPECT_EQ(l.find(secret), std::string::npos) << l;
        called |= l == "D:[API] API_getoptions called";
        missing |= l == "D:[API] Missing seq parameter";
        // Looks for a logged reply, which starts with the XML declaration, and in it the password
        // element with nothing inside.
        replied |= l.rfind("D:[API] <?xml", 0) == 0 && l.find("<adminpassword></adminpassword>") != std::string::npos;
    }
    EXPECT_TRUE(called);
    EXPECT_TRUE(missing);
    EXPECT_TRUE(replied);
    gApiLogger = nullptr;
}

} // namespace
