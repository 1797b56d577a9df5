#include "foundation/utilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "foundation/threading.h"

using uniString::utf8;

namespace {

TEST(Utilities, TosNumbersAsStreamText) {
    EXPECT_EQ(tos(42), "42");
    EXPECT_EQ(tos(-7), "-7");
    EXPECT_EQ(tos(4294967295u), "4294967295");
    EXPECT_EQ(tos(-2147483647L - 1), "-2147483648");
    EXPECT_EQ(tos(static_cast<short>(-32768)), "-32768");
    EXPECT_EQ(tos(static_cast<unsigned short>(65535)), "65535");
    EXPECT_EQ(tos(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(tos(true), "1");
    EXPECT_EQ(tos(false), "0");
    EXPECT_EQ(tos(6.0), "6");
    EXPECT_EQ(tos(0.0), "0");
    EXPECT_EQ(tos(0.25), "0.25");
    EXPECT_EQ(tos(1234567.0), "1.23457e+06");
    EXPECT_EQ(tos(0.0001), "0.0001");
    EXPECT_EQ(tos(0.00001), "1e-05");
    EXPECT_EQ(tos(-1.5f), "-1.5");
    EXPECT_EQ(tos(1.0f / 3.0f), "0.333333");
}

TEST(Utilities, CaseToLowerAndLowerCaseLetters) {
    EXPECT_EQ(toLower("Content-Type"), "content-type");
    EXPECT_EQ(toLower("\xC4Z\xD6"), "\xC4z\xD6");
    EXPECT_EQ(toLower(""), "");
    EXPECT_EQ(lowerCaseLetters("MiXeD 123 \xC4"), "mixed 123 \xC4");
}

TEST(Utilities, StripWhitespaceAndPredicates) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"   ", ""},
        {" a b ", "a b"},
        {"", ""},
        {"\t\r\n x\f\v", "x"},
        {"\xA0x\xA0", "\xA0x\xA0"}, // a high byte is never whitespace
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(stripWhitespace(utf8(c.in)), utf8(c.out));
        EXPECT_EQ(stripWhitespace(std::string(c.in)), std::string(c.out));
    }
    auto isX = [](unsigned char c) { return c == 'x'; };
    EXPECT_EQ(stripChars(utf8("xxaxx"), isX, true, false), utf8("axx"));
    EXPECT_EQ(stripChars(utf8("xxaxx"), isX, false, true), utf8("xxa"));
    EXPECT_EQ(stripChars(utf8("xxaxx"), isX, false, false), utf8("xxaxx"));
    uniString::utf8_base base = stripChars<uniString::utf8_base>(utf8("xxx"), isX, true, true);
    EXPECT_TRUE(base.empty());
}

TEST(Utilities, PathsSplitAtLastSeparator) {
    struct Case {
        const char *in, *ext, *noExt, *name, *dir;
    } cases[] = {
        {"song.MP3", "MP3", "song", "song.MP3", ""},
        {"noext", "", "noext", "noext", ""},
        {"dir.d/file", "d/file", "dir", "file", "dir.d/"},
        {"/music/a.mp3", "mp3", "/music/a", "a.mp3", "/music/"},
        {"/music/", "", "/music/", "", "/music/"},
        {"a.tar.gz", "gz", "a.tar", "a.tar.gz", ""},
        {"trailing.", "", "trailing", "trailing.", ""},
        {"", "", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(fileExtension(c.in), utf8(c.ext));
        EXPECT_EQ(stripExtension(c.in), utf8(c.noExt));
        EXPECT_EQ(fileNameOf(c.in), utf8(c.name));
        EXPECT_EQ(prefixThroughLast(c.in, "/"), utf8(c.dir));
    }
    EXPECT_EQ(afterLastOf("a/b\\c", "/\\"), utf8("c"));
    EXPECT_EQ(afterLastOf("abc", "/"), utf8("abc"));
    EXPECT_EQ(extensionOf("k=v=w", '='), utf8("w"));
    EXPECT_EQ(beforeLast("k=v=w", '='), utf8("k=v"));
    EXPECT_EQ(beforeLast("kvw", '='), utf8("kvw"));
}

TEST(Utilities, TokenizeAppendsNonEmptyPieces) {
    std::vector<std::string> r{"keep"};
    tokenizeByChar(r, ",a,,b c,", ',');
    EXPECT_EQ(r, (std::vector<std::string>{"keep", "a", "b c"}));
    tokenizeByChar(r, "", ',');
    tokenizeByChar(r, ",,,", ',');
    EXPECT_EQ(r.size(), 3u);
    tokenizeByChar(r, "whole", ',');
    EXPECT_EQ(r.back(), "whole");
}

TEST(Utilities, PathsInLogLinesAreQuotedEscapedAndCut) {
    const std::string longDir(600, 'd');
    struct row {
        const char *name;
        std::string path, shown;
    } rows[] = {
        {"plain", "/music/a b.mp3", "\"/music/a b.mp3\""},
        {"quote and backslash", "/m/\"x\\y\".mp3", "\"/m/\\\"x\\\\y\\\".mp3\""},
        {"line break, tab and DEL", "/m/a\nE:forged\t\x7f.mp3", "\"/m/a\\x0AE:forged\\x09\\x7F.mp3\""},
        {"UTF-8 kept", "/m/caf\xC3\xA9.ogg", "\"/m/caf\xC3\xA9.ogg\""},
        {"long: the end kept", "/" + longDir + "/song.mp3",
         "\"..." + ("/" + longDir + "/song.mp3").substr(600 + 10 - loggedPathBytes) + "\""},
        // The cut falls inside the two bytes of an e with acute: it starts after them.
        {"long: never inside a UTF-8 sequence", "/" + std::string(511, 'x') + "\xC3\xA9" + std::string(511, 'y'),
         "\"..." + std::string(511, 'y') + "\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(pathForLog(r.path), r.shown);
    }
    EXPECT_EQ(namingFile("Bad FLAC bits per sample (24)", "/m/a.flac"),
              "Bad FLAC bits per sample (24) (file \"/m/a.flac\")");
    EXPECT_EQ(namingFile("Error opening /m/a.flac skipped", "/m/a.flac"), "Error opening /m/a.flac skipped")
        << "a text that names the file already stays as it is";
    EXPECT_EQ(namingFile("text", ""), "text");
}

// A scratch directory of its own per test program run.
class UtilitiesFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wh_util_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const auto &f : made) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string make(const std::string &name, const std::string &content) {
        std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        made.push_back(p);
        return p;
    }
    std::string dir;
    std::vector<std::string> made;
};

TEST_F(UtilitiesFiles, ReadSizeExistsUnlink) {
    std::string content("a\0b\r\nc", 6);
    std::string p = make("f.bin", content);
    EXPECT_EQ(readFileToString(p), content);
    EXPECT_EQ(fileSize(utf8(p)), 6);
    EXPECT_TRUE(fileExists(utf8(p)));
    EXPECT_TRUE(fileExistsStd(p));
    EXPECT_TRUE(fileExists(utf8(dir)));
    EXPECT_EQ(readFileToString(make("empty", "")), "");

    FILE *f = fileOpen(utf8(p), "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(fileOpen(utf8(dir + "/missing"), "rb"), nullptr);

    EXPECT_EQ(fileUnlink(utf8(p)), 0);
    EXPECT_EQ(fileUnlink(utf8(p)), -1);
    EXPECT_FALSE(fileExists(utf8(p)));
    EXPECT_EQ(fileSize(utf8(p)), 0);
    struct stat st;
    EXPECT_EQ(statFile(p.c_str(), &st), -1);
}

TEST_F(UtilitiesFiles, ReadErrors) {
    struct Case {
        std::string name, error;
    } cases[] = {
        {"", "File name is empty"},
        {dir + "/missing", "Failed to open " + dir + "/missing"},
        {dir, "Failed to read " + dir},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readFileToString(c.name);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST_F(UtilitiesFiles, GlobIsUnsortedAndEmptyOnNoMatch) {
    make("a.mp3", "x");
    make("b.mp3", "x");
    make("c.ogg", "x");
    auto r = globFiles(dir + "/*.mp3");
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::string>{dir + "/a.mp3", dir + "/b.mp3"}));
    EXPECT_TRUE(globFiles(dir + "/*.flac").empty());
    EXPECT_TRUE(globFiles(dir + "/nodir/*").empty());
}

TEST(Utilities, CurrentDirectoryEndsInOneSlash) {
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    std::string here = currentDirectory();
    EXPECT_EQ(here, std::string(old) + "/");
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(currentDirectory(), "/");
    ASSERT_EQ(chdir(old), 0);
}

TEST(Utilities, SleepSecondsReturnsAtOnceOrOnStop) {
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    auto t0 = Clock::now();
    sleepSeconds(0);
    sleepSeconds(-3);
    EXPECT_LT(ms(t0), 500);

    setStopFlag(true);
    t0 = Clock::now();
    sleepSeconds(5);
    EXPECT_LT(ms(t0), 500);
    setStopFlag(false);

    t0 = Clock::now();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        setStopFlag(true);
    });
    sleepSeconds(30);
    stopper.join();
    setStopFlag(false);
    long took = ms(t0);
    EXPECT_GE(took, 900);   // at least the step that was running
    EXPECT_LT(took, 10000); // well short of 30 s
}

TEST(Utilities, ConstantTimeEqualsComparesEveryByteAndTheLength) {
    struct row {
        std::string a, b;
        bool equal;
    };
    const std::vector<row> rows = {
        {"", "", true},
        {"tardy", "tardy", true},
        {"tardy", "tardx", false},
        {"tardy", "xardy", false},
        {"tardy", "tard", false},    // a prefix is not the password
        {"tard", "tardy", false},
        {"tardy", std::string("tardy\0", 6), false}, // nor the password with a NUL behind it
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {"\xff\x80", "\xff\x80", true},
        {"", "x", false},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(constantTimeEquals(r.a, r.b), r.equal) << r.a << " / " << r.b;
        EXPECT_EQ(constantTimeEquals(r.b, r.a), r.equal);
    }
}

} // namespace
