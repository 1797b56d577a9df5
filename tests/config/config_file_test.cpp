/*
 * Checks how config loads and writes its files: small files go into a temporary directory, a
 * config object loads one, and its option values, load messages and tables are compared with the
 * expected ones. Option values are read by key through the rows of c.table() with the object
 * locked, so one helper serves options of different types. The write tests change a loaded config,
 * let writeConfig replace the file it was loaded from, then look at the bytes or load them into a
 * second config. The globals gMainMessageQueue and gRestartPending outlive a test, so a test that
 * changes them puts them back before it goes on.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "foundation/message_queue.h"

namespace {

// A directory of its own under /tmp, removed with everything in it.
class tempDir {
public:
    tempDir() {
        // mkdtemp overwrites the six X in place, so the template has to be a writable array. The
        // pointer it returns points into this local array, which is why the name is copied into
        // m_path before the constructor ends.
        char tmpl[] = "/tmp/wavehub-config-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        m_path = d ? d : "/tmp";
    }
    ~tempDir() {
        // names() returns a finished list with the directory already closed, so nothing is removed
        // while readdir is still walking it. unlink takes files, FIFOs and symbolic links (the
        // link, not its target) but no directories, and rmdir needs an empty directory, so a test
        // must not create subdirectories here.
        for (const auto &n : names()) unlink((m_path + "/" + n).c_str());
        rmdir(m_path.c_str());
    }
    std::string file(const std::string &name, const std::string &content) const {
        std::string p = m_path + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out. Opening truncates, so a loop can use the same
        // name again for each case; binary mode keeps bytes such as \r as given.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string path(const std::string &name) const { return m_path + "/" + name; }
    // The order is whatever readdir yields, so callers compare the number of names or a list with
    // a single name in it.
    std::vector<std::string> names() const {
        std::vector<std::string> r;
        if (DIR *d = opendir(m_path.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") r.push_back(e->d_name);
            closedir(d);
        }
        return r;
    }

private:
    std::string m_path;
};

// A file that cannot be opened gives "" just as an empty one does, so callers compare the result
// with text they expect to find.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value text of an option at an index, read through its row.
std::string value(config &c, const std::string &key, uint32_t index = 0) {
    // at() throws for a key that is not in the table, so a mistyped key fails the test and does
    // not pass as an empty value. The row holds pointers to members of config, hence the call
    // through c.*; the returned string is complete before the lock is released.
    const optionEntry &e = c.table().at(key);
    stackLock sl(c);
    return (c.*e.m_valueString)(index);
}

// Number of values held for an indexed option. An index given in a file stretches it: bitrate_2
// alone makes three values, 0 to 2.
uint32_t count(config &c, const std::string &key) {
    const optionEntry &e = c.table().at(key);
    stackLock sl(c);
    return (c.*e.m_count)();
}

// Every value of every option as key[_index]=text lines.
std::string snapshot(config &c) {
    std::string r;
    // One lock is held over the whole walk, so the text is a picture of a single moment. An
    // indexed option without values adds no line, which makes a difference in the counts show up
    // when two snapshots are compared.
    stackLock sl(c);
    for (const auto &row : c.table()) {
        const optionEntry &e = row.second;
        if (!(c.*e.m_isMulti)()) {
            r += row.first + "=" + (c.*e.m_valueString)(0) + "\n";
            continue;
        }
        for (uint32_t i = 0; i < (c.*e.m_count)(); ++i)
            r += row.first + "_" + std::to_string(i) + "=" + (c.*e.m_valueString)(i) + "\n";
    }
    return r;
}

// The first word given to loadConfig is the file name and the words after it come back as the
// result, so a single word has to leave nothing over. Messages about the content do not fail this
// check; callers look at loadMessages() themselves.
void loadFile(config &c, const std::string &path) { EXPECT_TRUE(c.loadConfig({path}).empty()); }

// The messages with "{f}" standing for the file's name.
std::vector<std::string> withFile(std::vector<std::string> msgs, const std::string &file) {
    // The search starts again at the front after each replacement, so several marks in one message
    // are all filled. The file name must not contain "{f}" itself, or the inner loop would not
    // end.
    for (std::string &m : msgs)
        for (size_t at; (at = m.find("{f}")) != std::string::npos;) m.replace(at, 3, file);
    return msgs;
}

using messages = std::vector<std::string>;

// The text of the std::runtime_error that f throws; "" when it throws none.
template <class F>
std::string errorOf(F &&f) {
    // Exceptions of other types pass through and fail the test. An error with an empty text could
    // not be told from no error, so callers compare with the full message.
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return std::string();
}

} // namespace

// One file per case: what it holds, one option value to look at, and the load messages.
TEST(ConfigLoad, LinesAndTheirEffects) {
    // The byte order mark is expected to vanish before the key is looked up, so shuffle=0 behind
    // it works. The same rows show that a # right behind the mark does not start a comment: that
    // line is reported as having no "=".
    const std::string bom = "\xEF\xBB\xBF";
    const std::string longValue(5000, 'x');
    // The index is the one read back, not always the one written. djlogin_2=alice read at 1 gives
    // the filler "dj" and at 2 gives "alice"; bitrate_x=5 lands at index 0 because x is no number;
    // genre_3=Rock lands at 0 because genre holds one value. An index too large for an int is
    // reported as 2147483647, so it fails the 0 to 4095 check and does not wrap into the range.
    struct loadCase {
        std::string content, key;
        uint32_t index;
        std::string want;
        messages msgs;
    } cases[] = {
        {bom + "shuffle=0\n", "shuffle", 0, "0", {}},
        {bom + "#comment\n", "shuffle", 0, "1", {"[CONFIG] Invalid statement on line 1 of `{f}': it has no \"=\""}},
        {bom + "comment=1\n", "shuffle", 0, "1", {"[CONFIG] Invalid item on line 1 of `{f}': comment is no option"}},
        {"logfile=/tmp/x.log\n   LOG = 0   \n", "log", 0, "0", {}},
        {"\t logfile = /tmp/x.log \t\n", "logfile", 0, "/tmp/x.log", {}},
        {"Bitrate_1=128000\n", "bitrate", 1, "128000", {}},
        {"bitrate_x=5\n", "bitrate", 0, "5", {}},
        {"djlogin_2=alice\n", "djlogin", 1, "dj", {}},
        {"djlogin_2=alice\n", "djlogin", 2, "alice", {}},
        {"genre_3=Rock\n", "genre", 0, "Rock", {}},
        {"=5\n", "shuffle", 0, "1", {"[CONFIG] Invalid item on line 1 of `{f}': the line names no option"}},
        {"foo\n", "shuffle", 0, "1", {"[CONFIG] Invalid statement on line 1 of `{f}': it has no \"=\""}},
        {";x\n#x\n[x]\n   \n\t\n\n", "shuffle", 0, "1", {}},
        {"logfile=NONE\n", "log", 0, "0", {}},
        {"logfile=/dev/NULL\n", "log", 0, "0", {}},
        {"logfile=\n", "log", 0, "0", {}},
        {"logfile=/var/log/w.log\n", "log", 0, "1", {}},
        {"shuffle=0\n", "log", 0, "0", {}},
        {"logfile=/var/log/w.log\nlog=0\n", "log", 0, "0", {}},
        {"bitrate_4095=7\n", "bitrate", 4095, "7", {}},
        {"bitrate_4096=7\n", "bitrate", 0, "96000",
         {"[CONFIG] Invalid item on line 1 of `{f}': index 4096 of bitrate is outside 0 to 4095"}},
        {"bitrate_-1=7\n", "bitrate", 0, "96000",
         {"[CONFIG] Invalid item on line 1 of `{f}': index -1 of bitrate is outside 0 to 4095"}},
        {"bitrate_99999999999=7\n", "bitrate", 0, "96000",
         {"[CONFIG] Invalid item on line 1 of `{f}': index 2147483647 of bitrate is outside 0 to 4095"}},
        {"genre_5000=Rock\n", "genre", 0, "N/A",
         {"[CONFIG] Invalid item on line 1 of `{f}': index 5000 of genre is outside 0 to 4095"}},
        {"serverport_1=40000\n", "serverport", 1, "40000", {}},
        {"serverport=65535\n", "serverport", 0, "65535", {}},
        {"serverport=0\n", "serverport", 0, "8010",
         {"[CONFIG] Invalid value on line 1 of `{f}': serverport_0=0 is outside 1 to 65535 - serverport_0 keeps 8010"}},
        {"serverport=9000\nserverport=70000\n", "serverport", 0, "9000",
         {"[CONFIG] Invalid value on line 2 of `{f}': serverport_0=70000 is outside 1 to 65535 - serverport_0 keeps 9000"}},
        {"serverport=-5\n", "serverport", 0, "8010",
         {"[CONFIG] Invalid value on line 1 of `{f}': serverport_0=-5 is outside 1 to 65535 - serverport_0 keeps 8010"}},
        {"shuffle=0\r\nxfade=3\r\n", "xfade", 0, "3", {}},
        {"genre\rRock\n", "genre", 0, "Rock", {}},
        {"streamtitle=a=b #c ; d\n", "streamtitle", 0, "a=b #c ; d", {}},
        {"streamtitle=" + longValue + "\nfoo\n", "streamtitle", 0, longValue,
         {"[CONFIG] Invalid statement on line 2 of `{f}': it has no \"=\""}},
        {"\n#c\n\nfoo\nbar=1\n", "shuffle", 0, "1",
         {"[CONFIG] Invalid statement on line 4 of `{f}': it has no \"=\"",
          "[CONFIG] Invalid item on line 5 of `{f}': bar is no option"}},
        {"shuffle=1\nshuffle=0\n", "shuffle", 0, "0", {}},
        {"shuffle=2", "shuffle", 0, "2", {}},
    };
    tempDir dir;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.content.substr(0, 60));
        // A new config per case keeps values and messages of one row from reaching the next; the
        // directory is shared and case.conf is overwritten each time.
        config c;
        const std::string file = dir.file("case.conf", k.content);
        loadFile(c, file);
        EXPECT_EQ(value(c, k.key, k.index), k.want);
        // The whole list is compared, so a row with {} also proves that the line was accepted
        // without a warning.
        EXPECT_EQ(c.loadMessages(), withFile(k.msgs, file));
    }
}

// A value that is no value of its option is refused with a warning that names the
// file, the line, the key, the value and the reason; the option keeps what it had.
TEST(ConfigLoad, ValuesThatAreNoneOfTheirOptionAreRefused) {
    // The message is given from the key on; the loop puts the file and line in front. The key in
    // it carries an index where the option is an indexed one, even if the file wrote none:
    // channels=-2 is reported as channels_0, while capturechannels stays as it is.
    struct badCase {
        std::string content, key;
        uint32_t index;
        std::string want, message;
    } cases[] = {
        // whole numbers
        {"xfade=abc\n", "xfade", 0, "1", "xfade=abc is not a whole number - xfade keeps 1"},
        {"bitrate_0=128k\n", "bitrate", 0, "96000", "bitrate_0=128k is not a whole number - bitrate_0 keeps 96000"},
        {"shuffle=0\nshuffle=maybe\n", "shuffle", 0, "0", "shuffle=maybe is not a whole number - shuffle keeps 0"},
        {"shuffle=\n", "shuffle", 0, "1", "shuffle= is not a whole number - shuffle keeps 1"},
        {"public=99999999999\n", "public", 0, "0", "public=99999999999 is out of range - public keeps 0"},
        {"public=0x10\n", "public", 0, "0", "public=0x10 is not a whole number - public keeps 0"},
        // durations and counts
        {"xfade=-3\n", "xfade", 0, "1", "xfade=-3 is outside 0 to 60 - xfade keeps 1"},
        {"xfade=4294967295\n", "xfade", 0, "1", "xfade=4294967295 is out of range - xfade keeps 1"},
        {"autodumpsourcetime=-5\n", "autodumpsourcetime", 0, "30",
         "autodumpsourcetime=-5 is below 0 - autodumpsourcetime keeps 30"},
        {"replaygainrunahead=-1\n", "replaygainrunahead", 0, "2",
         "replaygainrunahead=-1 is below 0 - replaygainrunahead keeps 2"},
        {"samplerate_1=-1\n", "samplerate", 1, "44100", "samplerate_1=-1 is below 0 - samplerate_1 keeps 44100"},
        {"channels=-2\n", "channels", 0, "2", "channels_0=-2 is below 0 - channels_0 keeps 2"},
        {"capturechannels=two\n", "capturechannels", 0, "2",
         "capturechannels=two is not a whole number - capturechannels keeps 2"},
        // ports
        {"adminport=99999\n", "adminport", 0, "0", "adminport=99999 is outside 0 to 65535 - adminport keeps 0"},
        {"flashpolicyserverport=70000\n", "flashpolicyserverport", 0, "0",
         "flashpolicyserverport=70000 is outside 0 to 65535 - flashpolicyserverport keeps 0"},
        {"djport=-1\n", "djport", 0, "0", "djport=-1 is outside 0 to 65535 - djport keeps 0"},
        // switches
        {"apidebug=maybe\n", "apidebug", 0, "0",
         "apidebug=maybe is not a switch value (1, true, yes or on; 0, false, no or off) - apidebug keeps 0"},
        {"usemetadata=disabled\n", "usemetadata", 0, "1",
         "usemetadata=disabled is not a switch value (1, true, yes or on; 0, false, no or off) - usemetadata keeps 1"},
        {"calendarrewrite=0ff\n", "calendarrewrite", 0, "1",
         "calendarrewrite=0ff is not a switch value (1, true, yes or on; 0, false, no or off) - calendarrewrite keeps 1"},
        {"djcapture=no way\n", "djcapture", 0, "1",
         "djcapture=no way is not a switch value (1, true, yes or on; 0, false, no or off) - djcapture keeps 1"},
        // numbers with a fraction
        {"xfadethreshold=-2\n", "xfadethreshold", 0, "10", "xfadethreshold=-2 is below 0 - xfadethreshold keeps 10"},
        {"xfadethreshold=1.5s\n", "xfadethreshold", 0, "10",
         "xfadethreshold=1.5s is not a number - xfadethreshold keeps 10"},
        {"defaultreplaygain=nan\n", "defaultreplaygain", 0, "0",
         "defaultreplaygain=nan is not a finite number - defaultreplaygain keeps 0"},
        {"djreplaygain=1e999\n", "djreplaygain", 0, "0",
         "djreplaygain=1e999 is not a finite number - djreplaygain keeps 0"},
    };
    tempDir dir;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.content);
        config c;
        const std::string file = dir.file("bad.conf", k.content + "logfile=/tmp/l.log\n");
        loadFile(c, file);
        EXPECT_EQ(value(c, k.key, k.index), k.want);
        const int line = static_cast<int>(std::count(k.content.begin(), k.content.end(), '\n'));
        EXPECT_EQ(c.loadMessages(),
                  messages{"[CONFIG] Invalid value on line " + std::to_string(line) + " of `" + file + "': " + k.message});
    }

    // The same texts that are values of their options, written back as they are stored.
    config c;
    // These texts sit at the edges of what the refused ones above break. adminport=0 is taken
    // although serverport=0 is not, since its range starts at 0; 65535 is the top port. Stored
    // values come back in plain form: " 05 " as 5, 2.50 as 2.5, and the switch usemetadata=2 as 1,
    // while the whole number shuffle keeps -7.
    loadFile(c, dir.file("good.conf", "xfade= 05 \nshuffle=-7\nusemetadata=2\nxfadethreshold=2.50\n"
                                      "adminport=0\ndjport=65535\nbitrate_0=0\ndefaultreplaygain=-3.5\n"
                                      "logfile=/tmp/l.log\n"));
    // The text after << is evaluated only when the check fails, so element 0 is not touched while
    // the list is empty.
    EXPECT_TRUE(c.loadMessages().empty()) << c.loadMessages()[0];
    const std::pair<const char *, const char *> stored[] = {
        {"xfade", "5"},           {"shuffle", "-7"}, {"usemetadata", "1"}, {"xfadethreshold", "2.5"},
        {"adminport", "0"},       {"djport", "65535"}, {"bitrate", "0"},   {"defaultreplaygain", "-3.5"}};
    for (const auto &[key, text] : stored) EXPECT_EQ(value(c, key), text) << key;
}

// A switch takes the words an operator writes for on and off, in any case, as well as
// the numbers: none of them may leave a switch on that was written off.
TEST(ConfigLoad, SwitchWordsAndNumbers) {
    // Blanks around a word are dropped and case is ignored. Numbers are judged by value, so "-0"
    // and "+00" are off while 2 and -1 are on, and both of those are stored as 1.
    const std::pair<const char *, const char *> rows[] = {
        {"false", "0"}, {"FALSE", "0"}, {"No", "0"},   {"off", "0"}, {"OFF", "0"}, {" oFf\t", "0"},
        {"0", "0"},     {"-0", "0"},    {"+00", "0"},  {"true", "1"}, {"True", "1"}, {"YES", "1"},
        {"on", "1"},    {"On", "1"},    {"1", "1"},    {"2", "1"},   {"-1", "1"},
    };
    tempDir dir;
    // usemetadata, djcapture and calendarrewrite are on by default and apidebug is off, so a word
    // that was silently ignored would give the wrong value for at least one of the keys, whichever
    // way it was meant to switch.
    for (const char *key : {"usemetadata", "djcapture", "calendarrewrite", "screenlog", "apidebug"}) {
        for (const auto &[text, want] : rows) {
            SCOPED_TRACE(std::string(key) + "=" + text);
            config c;
            loadFile(c, dir.file("s.conf", std::string(key) + "=" + text + "\nlogfile=/tmp/l.log\n"));
            EXPECT_EQ(value(c, key), want);
            EXPECT_EQ(c.loadMessages(), messages{});
        }
    }
    // log is settled after the load: off by a word stays off.
    config c;
    // A named log file normally turns log on after the load, so this order checks that the
    // explicit log=off wins. logFile() then gives "" although the file named one.
    loadFile(c, dir.file("l.conf", "logfile=/tmp/l.log\nlog=off\n"));
    EXPECT_FALSE(c.log());
    EXPECT_EQ(c.logFile(), "");
}

// A value of an endpoint's key that is refused refuses that endpoint (the run must not
// stream it on the value kept); the last line of a key and index decides, and keys
// beyond the endpoints belong to none. A refused outprotocol still counts its endpoint.
TEST(ConfigLoad, RefusedEndpointValuesRefuseTheirEndpoint) {
    using refused = std::vector<std::pair<uint32_t, std::string>>; // index, "key=value - reason"
    struct endpointCase {
        std::string content;
        uint32_t endpoints;
        refused want;
    } cases[] = {
        {"serverport_0=19410 # local server\n", 1,
         {{0, "serverport_0=19410 # local server - not a whole number (line 1 of `{f}')"}}},
        {"samplerate_0=22050 Hz\nchannels_0=1 (mono)\n", 1,
         {{0, "channels_0=1 (mono) - not a whole number (line 2 of `{f}')"},
          {0, "samplerate_0=22050 Hz - not a whole number (line 1 of `{f}')"}}},
        {"outprotocol_0=1\nbitrate_0=128000 ; 128k\n", 1,
         {{0, "bitrate_0=128000 ; 128k - not a whole number (line 2 of `{f}')"}}},
        {"outprotocol_0=1\nserverport_1=8000\noutprotocol_1=2  # Vesper 2.0\n", 2,
         {{1, "outprotocol_1=2  # Vesper 2.0 - not a whole number (line 3 of `{f}')"}}},
        {"outprotocol_2=x\n", 3, {{2, "outprotocol_2=x - not a whole number (line 1 of `{f}')"}}},
        {"outprotocol_0=3\noutprotocol_0=x\n", 1, {{0, "outprotocol_0=x - not a whole number (line 2 of `{f}')"}}},
        {"serverport=0\n", 1, {{0, "serverport_0=0 - outside 1 to 65535 (line 1 of `{f}')"}}},
        {"bitrate_0=128k\nbitrate_0=128000\n", 1, {}},
        {"bitrate_0=128000\nbitrate_0=128k\n", 1, {{0, "bitrate_0=128k - not a whole number (line 2 of `{f}')"}}},
        {"bitrate_5=1k\n", 1, {{5, "bitrate_5=1k - not a whole number (line 1 of `{f}')"}}},
        {"xfade=3 # seconds\nshuffle=0 ; off\n", 1, {}},
    };
    tempDir dir;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.content);
        config c;
        const std::string file = dir.file("e.conf", k.content + "logfile=/tmp/l.log\n");
        loadFile(c, file);
        EXPECT_EQ(c.endpointCount(), k.endpoints);
        EXPECT_EQ(count(c, "endpointname"), k.endpoints); // every counted endpoint is named
        refused got;
        // Eight indexes reach past the highest one in the table, 5, so a refusal filed under a
        // neighbouring endpoint is found too and not only a missing one.
        for (uint32_t i = 0; i < 8; ++i)
            for (const auto &v : c.refusedEndpointValues(i)) got.emplace_back(i, v.key + "=" + v.value + " - " + v.reason);
        refused want = k.want;
        for (auto &w : want) w.second = withFile({w.second}, file)[0];
        EXPECT_EQ(got, want);
        // Refusals belong to the loaded values and must go with them; otherwise an endpoint that
        // is valid after a reload would still be turned away.
        c.resetOptions();
        for (uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(c.refusedEndpointValues(i).empty());
    }
}

TEST(ConfigLoad, EndpointNamesAreGivenToEveryUnnamedEndpoint) {
    tempDir dir;
    config c;
    // The three outprotocol lines make three endpoints and only the middle one is named. Index 0
    // is a gap in front of the given name and index 2 lies behind it, so both ways of lacking a
    // name are covered.
    loadFile(c, dir.file("a.conf", "outprotocol_0=1\noutprotocol_1=2\noutprotocol_2=3\nendpointname_1=main\n"));
    EXPECT_EQ(value(c, "endpointname", 0), "endpoint0");
    EXPECT_EQ(value(c, "endpointname", 1), "main");
    EXPECT_EQ(value(c, "endpointname", 2), "endpoint2");

    // An empty file still counts as loaded: it gives one endpoint with a generated name, and log
    // is off because no logfile was named. Compare the missing file in CommandLineWords, which
    // leaves log on and names no endpoint.
    config empty;
    loadFile(empty, dir.file("b.conf", ""));
    EXPECT_EQ(count(empty, "endpointname"), 1u);
    EXPECT_EQ(value(empty, "endpointname", 0), "endpoint0");
    EXPECT_FALSE(empty.log());
    EXPECT_EQ(empty.logFile(), "");
    EXPECT_FALSE(empty.screenLog());
}

TEST(ConfigLoad, CommandLineWords) {
    tempDir dir;
    config c;
    // No words at all is a valid call: nothing is loaded, nothing is reported and the file name
    // stays empty.
    EXPECT_TRUE(c.loadConfig({}).empty());
    EXPECT_EQ(c.configFileName(), "");
    EXPECT_TRUE(c.loadMessages().empty());

    std::string f = dir.file("main.conf", "shuffle=0\nlogfile=/tmp/l.log\n");
    EXPECT_EQ(c.loadConfig({f, "extra", "words"}), (std::vector<std::string>{"extra", "words"}));
    EXPECT_EQ(c.configFileName(), f);
    EXPECT_EQ(c.shuffle(), 0);

    // A missing file is a message, and the log stays on so the service can report it.
    config m;
    std::string missing = dir.path("missing.conf");
    // The name is kept even though the load failed, which lets a later writeConfig create or
    // replace that file. No endpoint gets a name, so the count below is 0 where a loaded file
    // would give at least 1.
    EXPECT_TRUE(m.loadConfig({missing}).empty());
    EXPECT_EQ(m.loadMessages(), messages{"[CONFIG] Could not find `" + missing + "' - loading will be aborted"});
    EXPECT_EQ(m.configFileName(), missing);
    EXPECT_TRUE(m.log());
    EXPECT_EQ(count(m, "endpointname"), 0u);

    // A directory opens but cannot be read.
    config d;
    // path("") is the temporary directory itself with a slash at its end.
    d.loadConfig({dir.path("")});
    ASSERT_EQ(d.loadMessages().size(), 1u);
    // rfind with start position 0 can match only at the front, so 0 means "begins with this text".
    // The same idiom is used for keys and lines further down.
    EXPECT_EQ(d.loadMessages()[0].rfind("[CONFIG] Could not read `", 0), 0u);
}

TEST(ConfigLoad, IncludeFiles) {
    tempDir dir;
    std::string inc = dir.file("inc.conf", "genre=Jazz\nshuffle=0\nfoo\n");
    std::string missing = dir.path("nope.conf");
    config c;
    // An include takes effect at the place where it stands: genre is Jazz after the first line and
    // Rock after the second, while shuffle=0 from the included file has nothing after it to
    // replace it. The suffix in include_7 is accepted, and the missing file must not stop the
    // lines behind it.
    loadFile(c, dir.file("main.conf", "include=" + inc + "\ngenre=Rock\ninclude_7=" + missing +
                                          "\nstreamtitle=after\nlogfile=/tmp/l.log\n"));
    EXPECT_EQ(c.genre(), "Rock");
    EXPECT_EQ(c.shuffle(), 0);
    EXPECT_EQ(c.streamtitle(), "after");
    // Line numbers count within each file.
    EXPECT_EQ(c.loadMessages(), (messages{"[CONFIG] Invalid statement on line 3 of `" + inc + "': it has no \"=\"",
                                          "[CONFIG] Could not find `" + missing + "' - loading will be aborted"}));
    // Included files do not change the name, so writeConfig would go to the main file and not to
    // the last one read.
    EXPECT_EQ(c.configFileName(), dir.path("main.conf"));

    // An include before the logfile line does not switch logging off.
    config l;
    loadFile(l, dir.file("log.conf", "include=" + inc + "\nlogfile=/tmp/l.log\n"));
    EXPECT_TRUE(l.log());
    EXPECT_EQ(l.logFile(), "/tmp/l.log");
}

TEST(ConfigLoad, IncludesNestedTooDeeplyStop) {
    tempDir dir;
    // A file that includes itself is read at most maxIncludeDepth + 1 times.
    std::string self = dir.path("self.conf");
    // Each level has one include, so the chain is refused once, at its deepest level, and gives a
    // single message. The logfile line stands after the include to show that every level goes on
    // with its remaining lines.
    dir.file("self.conf", "include=" + self + "\nlogfile=/tmp/l.log\n");
    config c;
    loadFile(c, self);
    const messages m = c.loadMessages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], "[CONFIG] Include of `" + self + "' on line 1 of `" + self +
                        "' is nested too deeply - it will not be loaded");
    EXPECT_TRUE(c.log());

    // A chain of exactly eight includes is read whole.
    std::string next = dir.file("f8.conf", "genre=deep\n");
    // The chain is built from its end, since each file must name the next one: f8 holds the
    // option, f7 includes f8, and so on down to f0. That is nine files and eight includes; next
    // ends up naming f0, the file to load.
    for (int i = 7; i >= 0; --i) {
        char name[16]; // formatted: gcc 12 warns falsely on "f" + std::to_string(i) here
        std::snprintf(name, sizeof name, "f%d.conf", i);
        next = dir.file(name, "include=" + next + "\n");
    }
    config d;
    loadFile(d, next);
    EXPECT_EQ(d.genre(), "deep");
    EXPECT_EQ(d.loadMessages(), (messages{}));
}

TEST(ConfigLoad, PlaylistEntriesWithoutNameOrPathAreReported) {
    tempDir dir;
    config c;
    // Entry 1 has a path without a name and entry 3 a name without a path, so the two lists are of
    // different length and have a gap. The good entry 2 behind the gap has to keep its own path
    // and not slide to another name.
    loadFile(c, dir.file("p.conf", "playlistfilename_0=a\nplaylistfilepath_0=/a.lst\n"
                                   "playlistfilepath_1=/b.lst\n"
                                   "playlistfilename_2=c\nplaylistfilepath_2=/c.lst\n"
                                   "playlistfilename_3=d\nlogfile=/tmp/l.log\n"));
    EXPECT_EQ(c.loadMessages(), (messages{"[CONFIG] Playlist entry 1 has no name or no file path - it is skipped",
                                          "[CONFIG] Playlist entry 3 has no name or no file path - it is skipped"}));
    EXPECT_EQ(c.playlistTableFromConfig(), (config::playlistTable{{"a", "/a.lst"}, {"c", "/c.lst"}}));
}

TEST(ConfigWrite, RoundTripKeepsEveryValue) {
    tempDir dir;
    // The input is chosen to make the writer work: outprotocol_1, endpointname_1 and bitrate_2
    // leave gaps or differ in length, the playlists stand against name order, and alice has
    // neither password nor priority, so defaults have to be written for her.
    std::string f = dir.file("w.conf", "genre=Rock\nshuffle=0\nxfadethreshold=2.5\nserverport_1=40000\n"
                                       "outprotocol_0=1\noutprotocol_1=3\nendpointname_1=second\n"
                                       "bitrate_2=7\nlogfile=/tmp/l.log\nlog=1\ncapture=1\n"
                                       "playlistfilename_0=zeta\nplaylistfilepath_0=/z.lst\n"
                                       "playlistfilename_1=alpha\nplaylistfilepath_1=/a.lst\n"
                                       "djlogin_0=bob\ndjpassword_0=pw1\ndjpriority_0=5\n"
                                       "djlogin_1=alice\n");
    config c;
    loadFile(c, f);
    mainMessageQueue q;
    mainMessageQueue *saved = gMainMessageQueue;
    // The global points at a local object until it is put back below. Nothing in between may leave
    // the test early, as an ASSERT would, or later tests would use a queue that no longer exists.
    gMainMessageQueue = &q;
    // streamtitle is only held until a restart, so c goes on answering N/A while the written file
    // has the new title. adminport takes effect in c at once, which is why it is not among the
    // lines left out of the comparison at the end.
    std::map<std::string, std::string> ch{{"streamtitle", "Pending Title"}, {"adminport", "8080"}};
    c.setOptions(ch.begin(), ch.end());
    gMainMessageQueue = saved;
    // The flag is global and setOptions may have raised it; ValuesLongerThanALineAreRefused relies
    // on finding it down.
    gRestartPending = false;

    c.writeConfig();
    const std::string written = readAll(f);

    // One line per value; the options in byte order of their keys, the tables after them.
    std::vector<std::string> keys;
    std::istringstream in(written);
    for (std::string line; std::getline(in, line);) {
        ASSERT_NE(line.find('='), std::string::npos) << line;
        keys.push_back(line.substr(0, line.find('=')));
    }
    auto tables = std::find(keys.begin(), keys.end(), "playlistfilename_0");
    ASSERT_NE(tables, keys.end());
    // is_sorted accepts equal neighbours, so it would not notice an option written twice. The
    // count of streamtitle below covers that: the pending value must replace the old line and not
    // join it.
    EXPECT_TRUE(std::is_sorted(keys.begin(), tables));
    for (auto k = keys.begin(); k != tables; ++k)
        for (const char *t : {"playlistfilename", "playlistfilepath", "djlogin", "djpassword", "djpriority"})
            EXPECT_NE(k->rfind(t, 0), 0u) << *k;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "streamtitle"), 1);
    // The line feeds on both sides tie the match to a whole line, so a longer key or value that
    // merely contains this text does not count.
    EXPECT_NE(written.find("\nstreamtitle=Pending Title\n"), std::string::npos);
    EXPECT_NE(written.find("\nadminport=8080\n"), std::string::npos);
    // An empty include line would make every load complain of a file without a name.
    EXPECT_EQ(written.find("include="), std::string::npos);
    // The tables, renumbered in name order.
    EXPECT_NE(written.find("playlistfilename_0=alpha\nplaylistfilepath_0=/a.lst\n"
                           "playlistfilename_1=zeta\nplaylistfilepath_1=/z.lst\n"
                           "djlogin_0=alice\ndjpassword_0=" + installDjPassword() + "\ndjpriority_0=1\n"
                           "djlogin_1=bob\ndjpassword_1=pw1\ndjpriority_1=5\n"),
              std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The file holds DJ passwords in plain text, so nobody but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One name left means that no temporary file of the writer stayed beside the configuration.
    EXPECT_EQ(dir.names().size(), 1u);

    // Loading it again gives the same values, the pending one now in force.
    config again;
    loadFile(again, f);
    EXPECT_EQ(again.loadMessages(), messages{});
    EXPECT_EQ(again.configFileName(), f);
    EXPECT_EQ(again.streamtitle(), "Pending Title");
    EXPECT_DOUBLE_EQ(again.xfadethreshold(), 2.5);
    EXPECT_EQ(again.playlistTableFromConfig(), (config::playlistTable{{"alpha", "/a.lst"}, {"zeta", "/z.lst"}}));
    EXPECT_EQ(again.djTableFromConfig().size(), 2u);

    // Apart from the pending value and the renumbered tables, every value came back.
    std::string before = snapshot(c), after = snapshot(again);
    EXPECT_NE(before.find("streamtitle=N/A\n"), std::string::npos);
    EXPECT_NE(after.find("streamtitle=Pending Title\n"), std::string::npos);
    // rfind(prefix, 0) gives 0 for a line that begins with the prefix and npos, which counts as
    // true, otherwise. The chain of && therefore keeps only lines that begin with none of the five
    // prefixes.
    auto dropVarying = [](std::string s) {
        std::istringstream is(s);
        std::string r;
        for (std::string line; std::getline(is, line);)
            if (line.rfind("streamtitle=", 0) && line.rfind("playlistfile", 0) && line.rfind("djlogin", 0) &&
                line.rfind("djpassword", 0) && line.rfind("djpriority", 0))
                r += line + "\n";
        return r;
    };
    EXPECT_EQ(dropVarying(before), dropVarying(after));
}

// Texts with blanks at their ends, or in double quotes, come back from the file as they
// were set; a hand-written value in quotes keeps its quotes as it always did.
TEST(ConfigWrite, TextsComeBackAsTheyWereSet) {
    const std::string texts[] = {" lead", "trail ", "\tboth\t", "  ", "\"quoted\"", "\"", "\"\"", "\" x \"",
                                 "a \"b\" c", "\"\"\"", "\"\" x \"\"", "plain", ""};
    tempDir dir;
    for (const std::string &t : texts) {
        SCOPED_TRACE("[" + t + "]");
        const std::string f = dir.file("q.conf", "logfile=/tmp/l.log\n");
        config c;
        loadFile(c, f);
        // Each text takes every route into the file: an option in force, a pending one, two
        // endpoint fields, a playlist and a DJ account. They are stored in different places, so
        // quoting has to work for all of them.
        const std::map<std::string, std::string> ch{{"displaymetadatapattern", t}, {"streamtitle", t}};
        c.setOptions(ch.begin(), ch.end()); // streamtitle is held pending, and written so
        // The file names no outprotocol, yet the list has one endpoint, so front() is valid. The
        // record is a copy, and its changes count only once setEndpoint takes it.
        endpointRecord r = c.getEndpointList().front();
        r.m_password = t;
        r.m_userid = t;
        c.setEndpoint(r);
        // The added "x" and "/p" keep name and path from being empty when t is "", since a
        // playlist without one of them is not written. They also leave the blanks or quotes at one
        // end, so each end is tried on its own.
        c.writeConfig(config::playlistTable{{t + "x", "/p" + t}}, config::djTable{{"dj", DJInfo(1, "dj", t)}});
        gRestartPending = false;

        config again;
        loadFile(again, f);
        EXPECT_EQ(again.loadMessages(), messages{});
        EXPECT_EQ(again.displaymetadatapattern(), t);
        EXPECT_EQ(again.streamtitle(), t);
        const endpointRecord back = again.getEndpointList().front();
        EXPECT_EQ(back.m_password, t);
        EXPECT_EQ(back.m_userid, t);
        EXPECT_EQ(again.playlistTableFromConfig(), (config::playlistTable{{t + "x", "/p" + t}}));
        EXPECT_EQ(again.djTableFromConfig().at("dj").m_password, t);
    }

    // In these rows the outer quotes go only when a blank or another quote stands directly inside
    // them. "Rock" and "a" "b" stay as typed, " Rock " loses its quotes and keeps its blanks,
    // ""Jazz"" loses one pair, and a bare pair of quotes is left alone.
    const std::pair<const char *, const char *> handWritten[] = {
        {"genre=\"Rock\"\n", "\"Rock\""}, {"genre= \" Rock \" \n", " Rock "}, {"genre=\"\"\n", "\"\""},
        {"genre=\"\"Jazz\"\"\n", "\"Jazz\""}, {"genre=\"a\" \"b\"\n", "\"a\" \"b\""}};
    for (const auto &[line, want] : handWritten) {
        SCOPED_TRACE(line);
        config c;
        loadFile(c, dir.file("h.conf", std::string(line) + "logfile=/tmp/l.log\n"));
        EXPECT_EQ(c.genre(), want);
    }
}

// What the writer could not put on one line the loader reads is not taken: the file
// written keeps every other value.
TEST(ConfigWrite, ValuesLongerThanALineAreRefused) {
    tempDir dir;
    const std::string f = dir.file("long.conf", "genre=Rock\nlogfile=/tmp/l.log\n");
    config c;
    loadFile(c, f);
    // The key and its "=" share the line with the value: 1048576 - 4 leaves 1048572 bytes, so one
    // more gives the 1048573 named in the message.
    const std::string fits(config::maxLineLength - std::string("irc=").size(), 'i');
    const std::string over = fits + "i";
    std::map<std::string, std::string> ch{{"irc", over}};
    EXPECT_EQ(errorOf([&] { c.setOptions(ch.begin(), ch.end()); }),
              "The option irc cannot take a value of 1048573 bytes: a line of the configuration file holds at most "
              "1048576 bytes");
    // The refusal has to come before anything is changed, so it must not announce a restart
    // either.
    EXPECT_FALSE(gRestartPending);
    endpointRecord r = c.getEndpointList().front();
    // The value alone fills the line, so with its key in front it cannot fit. The record held by
    // the config must be unchanged after the refusal, as the check of m_ip shows.
    r.m_ip = std::string(config::maxLineLength, 'h');
    EXPECT_EQ(errorOf([&] { c.setEndpoint(r); }),
              "The endpoint field ip is longer than a line of the configuration file may be (1048576 bytes)");
    EXPECT_EQ(c.getEndpointList().front().m_ip, "");

    // Right at the bound the value is taken, written and read back.
    ch = {{"irc", fits}};
    c.setOptions(ch.begin(), ch.end());
    gRestartPending = false;
    c.writeConfig();
    config again;
    loadFile(again, f);
    EXPECT_EQ(again.loadMessages(), messages{});
    EXPECT_EQ(again.irc(), fits);
    EXPECT_EQ(again.genre(), "Rock");

    // The writer refuses such a line whoever gave it (a DJ account, a playlist).
    EXPECT_EQ(errorOf([&] { c.writeConfig(config::playlistTable{{"p", "/" + over}}, config::djTable{}); }),
              "I/O error writing to file " + f +
                  ": the value of playlistfilepath_0 is longer than a line of the file may be (1048576 bytes)");
    config kept;
    loadFile(kept, f);
    EXPECT_EQ(kept.irc(), fits);
}

// A playlist without a name or a path (the main playlist stands so in the manager's
// registry when none is set) is not written: the next start would only warn of it.
TEST(ConfigWrite, PlaylistsWithoutNameOrPathAreNotWritten) {
    tempDir dir;
    const std::string f = dir.file("p.conf", "logfile=/tmp/l.log\n");
    config c;
    loadFile(c, f);
    // The nameless entry sorts first and b has no path, so a is the only one written. It gets
    // number 0: numbers are given to entries that are written, not to those passed over, which
    // leaves no gap for the loader to warn about.
    c.writeConfig(config::playlistTable{{"", ""}, {"a", "/a.lst"}, {"b", ""}}, config::djTable{});
    const std::string written = readAll(f);
    EXPECT_NE(written.find("\nplaylistfilename_0=a\nplaylistfilepath_0=/a.lst\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("playlistfilename_1"), std::string::npos) << written;
    config again;
    loadFile(again, f);
    EXPECT_EQ(again.loadMessages(), messages{});
}

TEST(ConfigWrite, ThroughASymbolicLinkTheTargetIsReplaced) {
    tempDir dir;
    std::string real = dir.file("real.conf", "shuffle=0\nlogfile=/tmp/l.log\n");
    std::string link = dir.path("link.conf");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    config c;
    loadFile(c, link);
    c.writeConfig();
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(readAll(real).find("\nshuffle=0\n"), std::string::npos);
    // Just the link and its target are left, so no temporary file remains in the directory.
    EXPECT_EQ(dir.names().size(), 2u);
}

TEST(ConfigWrite, FailuresAreReportedAndLeaveTheOldFile) {
    tempDir dir;

    // No directory to put the file in.
    config nodir;
    // Loading fails too, but the name is kept, and that is all writeConfig needs to reach its own
    // error.
    nodir.loadConfig({"/nonexistent-wavehub-dir/x.conf"});
    try {
        nodir.writeConfig();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Cannot open config file /nonexistent-wavehub-dir/x.conf for writing");
    }

    // A full device named as the configuration file.
    std::string full = dir.path("full.conf");
    config dev;
    dev.loadConfig({full});
    // The link is made after the load, so the load merely finds no file and keeps the name.
    // Writing through the link then reaches a device that opens normally and refuses data as
    // having no space.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    try {
        dev.writeConfig();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "I/O error writing to file " + full);
    }
    // This removes the link, not the device. It has to go before the end of the test, where the
    // directory must hold limited.conf and nothing else.
    unlink(full.c_str());

    // A write that fails part-way (the file size limit) leaves the old file as it was.
    const std::string original = "shuffle=0\nlogfile=/tmp/l.log\n";
    std::string f = dir.file("limited.conf", original);
    config c;
    loadFile(c, f);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ign {}, old {};
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write return an error that writeConfig can report.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The old file
    // of 29 bytes fits into 256 while the full list of options does not, so the write starts and
    // then breaks off.
    small.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        c.writeConfig();
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    // The limit applies to the whole process, so it is lifted before the checks below, which may
    // themselves write output to a file. The signal handler goes back after it, once no write can
    // hit the limit any more.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(error, "I/O error writing to file " + f);
    EXPECT_EQ(readAll(f), original);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"limited.conf"});
}

TEST(ConfigWrite, WriteConfigLineChecksEveryWrite) {
    FILE *f = fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    // Without a buffer the data reaches the device inside writeConfigLine, so the error shows
    // there. With one, a short line would sit in memory and the failure would come only at fclose.
    setvbuf(f, nullptr, _IONBF, 0);
    try {
        config::writeConfigLine("genre", "Rock", f, "/dev/full");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "I/O error writing to file /dev/full");
    }
    fclose(f);

    // A value with a line feed would come back as a second line; it is refused.
    FILE *n = fopen("/dev/null", "wb");
    ASSERT_NE(n, nullptr);
    try {
        config::writeConfigLine("djlogin_0", "eve\nadminpassword=", n, "x.conf");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "I/O error writing to file x.conf: the value of djlogin_0 holds a line break");
    }
    fclose(n);
}

TEST(ConfigWrite, AfterResetAndReloadTheConfigurationIsClean) {
    tempDir dir;
    std::string f = dir.file("r.conf", "genre=Rock\nbitrate_1=1\nlogfile=/tmp/l.log\nfoo\n");
    config c;
    loadFile(c, f);
    EXPECT_EQ(c.loadMessages().size(), 1u);
    // The reset drops the values, the filled-up indexes and the messages together. bitrate_1=1 had
    // made two values, and the count must go to 0, not back to a default entry.
    c.resetOptions();
    EXPECT_TRUE(c.loadMessages().empty());
    EXPECT_EQ(count(c, "bitrate"), 0u);
    EXPECT_EQ(c.genre(), "N/A");
    // The file name stays until the next load.
    EXPECT_EQ(c.configFileName(), f);
    loadFile(c, f);
    EXPECT_EQ(c.genre(), "Rock");
    // The bad line is reported again by the second load, and one message in total shows that the
    // earlier one was not carried over.
    EXPECT_EQ(c.loadMessages().size(), 1u);
}

TEST(ConfigLoad, IncludeFanOutIsBounded) {
    tempDir dir;
    // Six includes of itself per file: without a bound on the files read, one load
    // reads 6^8 files.
    const std::string bomb = dir.path("bomb.conf");
    std::string text = "genre=Bomb\n";
    for (int i = 0; i < 6; ++i) text += "include=" + bomb + "\n";
    dir.file("bomb.conf", text);
    config c;
    loadFile(c, bomb);
    EXPECT_EQ(c.genre(), "Bomb");
    int skipped = 0;
    // Messages for depth and for the number of files are mixed in the list, so only the second
    // kind is counted. One is enough to show that the limit on files was reached and not just the
    // one on depth.
    for (const std::string &m : c.loadMessages())
        if (m.find("would read more than 64 files - it will not be loaded") != std::string::npos) ++skipped;
    EXPECT_GT(skipped, 0);
    EXPECT_EQ(c.loadMessages().front(), "[CONFIG] Include of `" + bomb + "' on line 2 of `" + bomb +
                                            "' is nested too deeply - it will not be loaded");
    // Every file read gives at most six messages.
    EXPECT_LE(c.loadMessages().size(), size_t(6 * config::maxLoadFiles));
}

TEST(ConfigLoad, EndlessLinesAndFilesThatAreNoFilesAreRefused) {
    tempDir dir;
    const std::string fifo = dir.path("fifo");
    // Opening a FIFO for reading waits for a writer by default, and none comes here, so a loader
    // that simply opened it would hang the test and not fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string notRegular = "' (not a regular file) - loading will be aborted";
    struct includeCase {
        std::string target, message;
    };
    const std::vector<includeCase> cases = {
        {"/dev/zero", "[CONFIG] Could not read `/dev/zero" + notRegular}, // a line that never ends
        {"/tmp", "[CONFIG] Could not read `/tmp" + notRegular},
        {fifo, "[CONFIG] Could not read `" + fifo + notRegular}, // no writer: opening it must not block
    };
    for (const includeCase &ic : cases) {
        SCOPED_TRACE(ic.target);
        config c;
        loadFile(c, dir.file("main.conf", "genre=before\ninclude=" + ic.target + "\nstreamtitle=after\n"));
        EXPECT_EQ(c.loadMessages(), (messages{ic.message}));
        EXPECT_EQ(c.genre(), "before");
        EXPECT_EQ(c.streamtitle(), "after"); // the including file goes on
    }

    // A regular file whose line goes past the bound: that line is skipped whole (none
    // of its bytes is taken as a further line), the lines before and after it load.
    std::string text = "genre=kept\nstreamtitle=";
    text.append(config::maxLineLength, 'x').append("shuffle=0\nirc=after\nfoo\n");
    const std::string longLine = dir.file("long.conf", text);
    config c;
    loadFile(c, dir.file("main2.conf", "include=" + longLine + "\nlogfile=/tmp/l.log\n"));
    EXPECT_EQ(c.loadMessages(),
              (messages{"[CONFIG] Line 2 of `" + longLine + "' is longer than 1048576 bytes - it is not loaded",
                        "[CONFIG] Invalid statement on line 4 of `" + longLine + "': it has no \"=\""}));
    EXPECT_EQ(c.genre(), "kept");
    EXPECT_EQ(c.streamtitle(), "N/A");
    EXPECT_EQ(c.shuffle(), 1);
    EXPECT_EQ(c.irc(), "after");
    // Right at the bound a line is still read.
    config d;
    text = "genre=";
    // "genre=" takes 6 bytes and the line feed 1, so the line with its line feed is exactly
    // 1048576 bytes long.
    text.append(config::maxLineLength - 7, 'y').append("\n");
    loadFile(d, dir.file("edge.conf", text));
    EXPECT_EQ(d.loadMessages(), (messages{}));
    EXPECT_EQ(d.genre().size(), config::maxLineLength - 7);
}
