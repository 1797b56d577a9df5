/*
 * Runs the special file converter on audio made by sox and checks, with ffprobe, what reaches each
 * endpoint's broadcaster. The fixture puts a factory into the manager, so that startup builds one
 * recording broadcaster per endpoint; the converter is given the same endpoint list, and the two
 * are matched by position. Handed-over files stay open and on disk until the recorder releases
 * them, which lets a test inspect them first. The process-wide objects, the stop flag and the
 * configuration are set up before each test and put back after it, with the manager shut down
 * before the objects are deleted.
 */
#include "outputs/special_file_converter.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "outputs/broadcaster.h"
#include "outputs/output_thread.h"
#include "outputs/source_and_endpoint_manager.h"
#include "support/command_output.h"
#include "support/idle_outputs.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

// What a broadcaster was handed: files (kept open and on disk, as a broadcaster
// keeps them) and clear requests.
struct handOver {
    // 0 is backup and 1 is intro, as specialFileTypeName() gives them; the job's number is
    // recorded unchanged.
    int fileType;
    std::string name; // empty: a clear request
    // Null for a clear request; otherwise the recorder owns it and closes it in release().
    FILE *file;
};

class recordingBroadcaster : public baseBroadcaster {
public:
    ~recordingBroadcaster() override { release(); }
    uniString::utf8 protocolName() const override { return "Recording 2.1"; }
    void relaySpecialFile(FILE *file, const uniString::utf8 &name, int fileType) override {
        stackLock sl(m_lock);
        m_got.push_back({fileType, name.hideAsString(), file});
    }
    void clearSpecialFile(int fileType) override {
        stackLock sl(m_lock);
        m_got.push_back({fileType, "", nullptr});
    }
    // Returns a copy, so the caller can walk it without the lock; the FILE pointers in it are good
    // only until release().
    std::vector<handOver> got() {
        stackLock sl(m_lock);
        return m_got;
    }
    // The list is emptied once its files are closed and deleted, so a second call, or the
    // destructor after a test's own call, closes nothing twice.
    void release() {
        stackLock sl(m_lock);
        for (handOver &h : m_got) {
            if (h.file) fclose(h.file);
            if (!h.name.empty()) unlink(h.name.c_str());
        }
        m_got.clear();
    }

private:
    Vantor_namespace::mutex m_lock;
    std::vector<handOver> m_got;
};

// No thread runs here, so what the broadcaster records comes straight from the converter's calls.
// Broadcaster and sink are members and live exactly as long as this object.
class idleThread : public outputThread {
public:
    void start() override {}
    int join() override { return 0; }
    recordingBroadcaster m_broadcaster;
    testSupport::nullSink m_sink;
};

// One recording broadcaster per endpoint, whatever its protocol.
class recordingFactory : public endpointFactory {
public:
    abstractEncoder *makeEncoder(const endpointRecord &) override { return new testSupport::idleEncoder; }
    outputs makeOutputs(const endpointRecord &, abstractEncoder *) override {
        auto *t = new idleThread;
        // Pointers in creation order, which got(i) relies on to match the endpoint list. They
        // dangle once the manager has deleted its threads.
        broadcasters.push_back(&t->m_broadcaster);
        outputs o;
        o.beaconMetadata = t;
        o.broadcaster = &t->m_broadcaster;
        o.sink = &t->m_sink;
        return o;
    }
    std::vector<recordingBroadcaster *> broadcasters;
};

// Lists the converter's temporary files by their sfc- prefix; no match gives an empty list.
std::vector<std::string> sfcFiles(const std::string &dir) {
    std::vector<std::string> out;
    glob_t g{};
    if (glob((dir + "/sfc-*").c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
    // g starts zeroed, so freeing it is defined even when glob() matched nothing.
    globfree(&g);
    return out;
}

using testSupport::commandOutput;

// "codec rate channels" of the first audio stream, by ffprobe.
std::string probe(const std::string &path) {
    // ffprobe prints one value per line, and the loop below turns "mp3\n22050\n1\n" into "mp3
    // 22050 1". Its error output is merged in, so a failed probe shows its reason in the
    // comparison.
    std::string s = commandOutput("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                        "-of default=nw=1:nk=1 '" + path + "' 2>&1");
    for (char &c : s)
        if (c == '\n') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Protocol 3 is Vesper 2.1, 2 is Vesper 2.0 and 1 is plain Beacon. The address is never dialled,
// as the recording broadcasters open no connection.
endpointRecord endpoint(int protocol, const std::string &encoder, int bitrate, int rate, int channels) {
    endpointRecord r;
    r.m_protocol = protocol;
    r.m_encoder = encoder;
    r.m_bitrate = bitrate;
    r.m_samplerate = rate;
    r.m_channels = channels;
    r.m_ip = "127.0.0.1";
    r.m_port = 9;
    r.m_quality = 0;
    return r;
}

class SpecialFileConverter : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        gBroadcastStallManager = new broadcastStallManager;
        gDecodedDataHub = new decodedDataHub;
        gDspRegistry = new dspRegistry;
        gDspRegistry->createDsps();
        mkdir((m_dir / "tmp").c_str(), 0700);
        // Kept without a trailing slash: configure() adds one, and the tests compare names with
        // m_tmp + "/sfc-".
        m_tmp = m_dir / "tmp";
        configure("");
        sourceAndEndpointManager::setEndpointFactoryForTesting(&m_factory);
    }
    void TearDown() override {
        // Raised while the manager shuts down and lowered again at once, because the flag is
        // process-wide and would carry over into the next test.
        setStopFlag(true);
        sourceAndEndpointManager::shutdown();
        setStopFlag(false);
        // Comes after shutdown(), which may still need the factory's objects, and before the
        // fixture and its m_factory go away.
        sourceAndEndpointManager::setEndpointFactoryForTesting(nullptr);
        delete gDspRegistry;
        gDspRegistry = nullptr;
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        gConfig.resetOptions();
    }
    // The options the converter reads, and the endpoints the manager starts with.
    void configure(const std::string &endpoints) {
        // Debug output is switched on because the thread test waits for lines of level D.
        testSupport::writeFile(m_dir / "c.conf",
                               "replaygaintmpdir=" + (m_tmpOverride.empty() ? m_tmp : m_tmpOverride) +
                                   "/\nfileconverterdebug=1\n" + endpoints);
        gConfig.loadConfig({m_dir / "c.conf"});
    }
    // The manager's broadcasters for these endpoints (one recording broadcaster each).
    void startEndpoints(const std::list<endpointRecord> &eps) {
        // Only the protocol is taken from each record. Encoder and bitrate are fixed, since the
        // formats under test come from the list the converter itself is given.
        std::string text;
        int i = 0;
        for (const endpointRecord &e : eps) {
            const std::string n = std::to_string(i++);
            text += "outprotocol_" + n + "=" + std::to_string(e.m_protocol) + "\nencoder_" + n + "=mp3\nbitrate_" + n +
                    "=128000\nserverip_" + n + "=127.0.0.1\nserverport_" + n + "=9\n";
        }
        configure(text);
        sourceAndEndpointManager::startup();
    }
    std::string sine(const std::string &name, int rate, int channels, double seconds) {
        const std::string path = m_dir / name;
        commandOutput("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 '" + path +
            "' synth " + std::to_string(seconds) + " sine 440 2>&1");
        return path;
    }
    // at() throws when fewer broadcasters were built than the test expects.
    std::vector<handOver> got(size_t i) { return m_factory.broadcasters.at(i)->got(); }

    testSupport::TempDir m_dir;
    std::string m_tmp;
    std::string m_tmpOverride;
    recordingFactory m_factory;
};

bool anyLine(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// One decode, one temporary file per Vesper 2.1 endpoint in that endpoint's format,
// handed to that endpoint's broadcaster; the Beacon endpoint before them is counted.
TEST_F(SpecialFileConverter, EachVesper21EndpointGetsItsOwnFormat) {
    // The Beacon endpoint comes first on purpose for the index check: results must land at 1 and
    // 2, not at 0 and 1.
    const std::list<endpointRecord> eps = {
        endpoint(1, "mp3", 128000, 44100, 2),
        endpoint(3, "mp3", 32000, 22050, 1),
        endpoint(3, "aacp", 96000, 48000, 2),
    };
    startEndpoints(eps);
    const std::string in = sine("in.wav", 44100, 2, 2.0);
    testSupport::logCapture capture;
    specialFileConverter c(eps);
    EXPECT_TRUE(c.handleMessage(specialFileJob(uniString::utf8(in), 1)));
    EXPECT_TRUE(got(0).empty());
    const std::vector<std::pair<size_t, std::string>> want = {{1, "mp3 22050 1"}, {2, "aac 48000 2"}};
    for (const auto &w : want) {
        const auto g = got(w.first);
        ASSERT_EQ(g.size(), 1u) << w.first;
        EXPECT_EQ(g[0].fileType, 1);
        // rfind() with position 0 is a prefix test.
        EXPECT_EQ(g[0].name.rfind(m_tmp + "/sfc-", 0), 0u) << g[0].name;
        EXPECT_EQ(probe(g[0].name), w.second);
        // Handed over open, written through to the end.
        ASSERT_NE(g[0].file, nullptr);
        struct stat st;
        ASSERT_EQ(fstat(fileno(g[0].file), &st), 0);
        // fstat() sees only what has left the stdio buffer. Two seconds at 32000 bit/s are about
        // 8000 bytes, so 4000 is half of the smaller file.
        EXPECT_GT(st.st_size, 4000);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(sfcFiles(m_tmp).size(), 2u);
    EXPECT_TRUE(anyLine(capture.lines(), "[SPECIALFILECONVERTER] Converting file " + in + " type intro"));
    // 44100 samples × 2 seconds × 2 channels × 2 bytes = 352800.
    EXPECT_TRUE(anyLine(capture.lines(), "[SPECIALFILECONVERTER] File decoded 352800 bytes"));
    m_factory.broadcasters[1]->release();
    m_factory.broadcasters[2]->release();
    EXPECT_TRUE(sfcFiles(m_tmp).empty());
}

// An empty file name clears that type on every Vesper 2.1 broadcaster, decoding nothing.
TEST_F(SpecialFileConverter, EmptyNameClearsOnVesper21Only) {
    const std::list<endpointRecord> eps = {endpoint(3, "mp3", 128000, 44100, 2), endpoint(2, "mp3", 128000, 44100, 2),
                                           endpoint(3, "aacp", 64000, 44100, 2)};
    startEndpoints(eps);
    specialFileConverter c(eps);
    EXPECT_TRUE(c.handleMessage(specialFileJob(uniString::utf8(""), 0)));
    for (size_t i : {0u, 2u}) {
        const auto g = got(i);
        ASSERT_EQ(g.size(), 1u) << i;
        EXPECT_EQ(g[0].fileType, 0);
        EXPECT_EQ(g[0].name, "");
    }
    EXPECT_TRUE(got(1).empty());
    EXPECT_TRUE(sfcFiles(m_tmp).empty());
}

// Every failure: its line, nothing handed over, no temporary file left, and the next
// job still runs.
TEST_F(SpecialFileConverter, FailuresLeaveNothingBehind) {
    const std::string wav = sine("ok.wav", 44100, 2, 0.5);
    const std::string fifo = m_dir / "pipe.wav";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here; the
    // five second bound below catches a converter that hangs on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testSupport::writeFile(m_dir / "song.xyz", "not audio");
    const std::string fine = "mp3";
    struct row {
        std::string what;
        std::list<endpointRecord> eps;
        std::string file;
        std::string tmpDir; // empty: the fixture's
        std::string line;
        // False where the endpoint list itself is the cause, since the same converter would fail
        // on the next job too.
        bool nextConverts = true;
    };
    // In the unknown encoder row the first endpoint is valid and only the second fails, so nothing
    // made for the first may be handed over or left behind.
    const std::vector<row> rows = {
        {"only 2.0", {endpoint(2, fine, 128000, 44100, 2)}, wav, "",
         "W:[SPECIALFILECONVERTER] No Vesper (Beacon 2) endpoints", false},
        {"unknown extension", {endpoint(3, fine, 128000, 44100, 2)}, m_dir / "song.xyz", "",
         "E:[SPECIALFILECONVERTER] Could not find a decoder for file " + m_dir / "song.xyz"},
        {"missing file", {endpoint(3, fine, 128000, 44100, 2)}, m_dir / "none.wav", "",
         "E:[SPECIALFILECONVERTER] could not open file " + m_dir / "none.wav"},
        {"a FIFO", {endpoint(3, fine, 128000, 44100, 2)}, fifo, "",
         "E:[SPECIALFILECONVERTER] could not open file " + fifo},
        {"a directory", {endpoint(3, fine, 128000, 44100, 2)}, m_dir / "tmp.wav", "",
         "E:[SPECIALFILECONVERTER] could not open file " + m_dir / "tmp.wav"},
        {"unknown encoder", {endpoint(3, fine, 128000, 44100, 2), endpoint(3, "vorbis", 128000, 44100, 2)}, wav, "",
         "E:[SPECIALFILECONVERTER] Unknown encoder type vorbis (file \"" + wav + "\")", false},
        {"no temporary directory", {endpoint(3, fine, 128000, 44100, 2)}, wav, m_dir / "absent",
         "E:[SPECIALFILECONVERTER] Could not create temp file " + m_dir / "absent/sfc-"},
    };
    // A directory with an audio extension gets past the choice of a decoder and fails only at the
    // open.
    mkdir((m_dir / "tmp.wav").c_str(), 0700);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Shutdown ends the previous row's broadcasters, so their pointers are cleared before
        // startup fills the list again from index 0.
        sourceAndEndpointManager::shutdown();
        m_factory.broadcasters.clear();
        // Set before startEndpoints(), which writes the configuration that holds it.
        m_tmpOverride = r.tmpDir;
        startEndpoints(r.eps);
        testSupport::logCapture capture;
        specialFileConverter c(r.eps);
        const auto before = std::chrono::steady_clock::now();
        // True although the job fails, so the return value does not tell success from failure.
        EXPECT_TRUE(c.handleMessage(specialFileJob(uniString::utf8(r.file), 1)));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        EXPECT_TRUE(anyLine(capture.lines(), r.line)) << r.line;
        for (recordingBroadcaster *b : m_factory.broadcasters) EXPECT_TRUE(b->got().empty());
        EXPECT_TRUE(sfcFiles(m_tmp).empty());
        EXPECT_EQ(gCurrentSpecialFileConverter, nullptr);
        // A clean converter afterwards: the next job converts.
        m_tmpOverride.clear();
        // Points the converter back at the existing directory while the manager keeps its
        // endpoints.
        configure("");
        if (r.nextConverts) {
            EXPECT_TRUE(c.handleMessage(specialFileJob(uniString::utf8(wav), 0)));
            EXPECT_EQ(m_factory.broadcasters[0]->got().size(), 1u);
            m_factory.broadcasters[0]->release();
        }
    }
}

// The thread: jobs in order, an unknown action only warned, a stop during a long
// conversion kills it and removes its files, and the stop job ends the thread.
TEST_F(SpecialFileConverter, ThreadRunsJobsUntilTheStopJob) {
    const std::list<endpointRecord> eps = {endpoint(3, "mp3", 128000, 44100, 2)};
    startEndpoints(eps);
    const std::string longFile = sine("long.wav", 44100, 2, 120.0);
    testSupport::logCapture capture;
    auto t = std::make_unique<specialFileConverterThread>(eps);
    t->start();
    t->post(specialFileJob(7, uniString::utf8(""), 0));
    t->post(specialFileJob(uniString::utf8(longFile), 0));
    ASSERT_TRUE(capture.waitFor("W:[SPECIALFILECONVERTER] Unknown action code.", 5000));
    // Waits for a temporary file before the flag goes up, so that the stop lands inside the
    // conversion and there is a file to remove.
    ASSERT_TRUE(capture.waitForPrefix("D:[SPECIALFILECONVERTER] Temp file ", 1, 5000));
    EXPECT_EQ(sfcFiles(m_tmp).size(), 1u);
    setStopFlag(true);
    EXPECT_TRUE(capture.waitFor("E:[SPECIALFILECONVERTER] Killed (file \"" + longFile + "\")", 5000));
    // The flag ended only the conversion; it takes this job to end the thread, so it must be
    // posted before join().
    t->post(specialFileJob::stop());
    t->join();
    setStopFlag(false);
    EXPECT_TRUE(anyLine(capture.lines(), "D:[SPECIALFILECONVERTER] Received stop message"));
    EXPECT_TRUE(anyLine(capture.lines(), "D:[SPECIALFILECONVERTER] Removing temp file "));
    EXPECT_TRUE(sfcFiles(m_tmp).empty());
    EXPECT_TRUE(got(0).empty());
    EXPECT_STREQ(specialFileTypeName(0), "backup");
    EXPECT_STREQ(specialFileTypeName(1), "intro");
    // Other numbers give a name here, whereas vespSpecialFileTypeName() throws for them.
    EXPECT_STREQ(specialFileTypeName(2), "unknown");
}

} // namespace
