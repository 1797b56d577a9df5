/*
 * Checks a config through its getters, through change sets given by option name, and through the
 * codes those changes push to the run's message queue. An immediate option changes its getter at
 * once and may push codes; a deferred one shows in getOptions but not in its getter, and raises
 * gRestartPending. A bad name or value throws, and nothing of the set is applied.
 * gMainMessageQueue and gRestartPending are globals, so the tests put them back afterwards to keep
 * one test from affecting the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "foundation/message_queue.h"

namespace {

// Installs a queue of its own as the run's queue and collects what was pushed.
class queueCapture {
public:
    // The initializer reads the global before the body overwrites it, and the destructor body puts
    // it back before m_queue is destroyed, so the global is not left pointing at a dead queue.
    queueCapture() : m_saved(gMainMessageQueue) { gMainMessageQueue = &m_queue; }
    ~queueCapture() { gMainMessageQueue = m_saved; }
    // Drains the queue, taking code 0 as the sign that it is empty, so a second call returns just
    // what was pushed since the first.
    std::vector<int> codes() {
        std::vector<int> r;
        for (int c; (c = m_queue.pop().code()) != 0;) r.push_back(c);
        return r;
    }

private:
    mainMessageQueue m_queue;
    mainMessageQueue *m_saved;
};

std::string nameEqualsValue(const config::optionMap::value_type &row, const std::string &value) {
    return row.first + "=" + value + ";";
}

std::string get(config &c, std::vector<std::string> names) {
    return c.getOptions(names.begin(), names.end(), nameEqualsValue);
}

// The map hands the changes over sorted by key, whatever order the caller wrote them in.
void set(config &c, const std::map<std::string, std::string> &changes) { c.setOptions(changes.begin(), changes.end()); }

// Other exception types pass through and fail the test; the fixed text turns a missing error into
// a readable string mismatch.
std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

class ConfigObject : public ::testing::Test {
protected:
    void SetUp() override { gRestartPending = false; }
    void TearDown() override { gRestartPending = false; }
    config c;
    queueCapture q;
};

} // namespace

TEST_F(ConfigObject, GettersAnswerDefaultsWhenNothingIsLoaded) {
    EXPECT_EQ(c.genre(), "N/A");
    EXPECT_EQ(c.shuffle(), 1);
    EXPECT_EQ(c.xfade(), 1u);
    EXPECT_EQ(c.streamtitle(), "N/A");
    EXPECT_EQ(c.endpointCount(), 1u);
    EXPECT_EQ(c.streamurl(), "http://www.example.com/");
    EXPECT_EQ(c.adminpassword(), installAdminPassword());
    EXPECT_EQ(c.djcipher(), installSourcePassword());
    EXPECT_EQ(c.djcipher(3), installSourcePassword());
    EXPECT_DOUBLE_EQ(c.xfadethreshold(), 10.0);
    EXPECT_TRUE(c.log());
    EXPECT_EQ(c.logFile(), "/tmp/wavehub.log");
    EXPECT_TRUE(c.screenLog());
    EXPECT_EQ(c.configFileName(), "");
    EXPECT_TRUE(c.loadMessages().empty());
    EXPECT_EQ(c._public(), 0);
}

TEST_F(ConfigObject, LogSwitchGovernsLogFileAndScreenLog) {
    const auto &t = c.table();
    (c.*t.at("logfile").m_assign)(0, "/var/log/x.log");
    (c.*t.at("screenlog").m_assign)(0, "1");
    EXPECT_EQ(c.logFile(), "/var/log/x.log");
    (c.*t.at("log").m_assign)(0, "0");
    // The path and screenlog=1 are still stored; log=0 overrides both.
    EXPECT_EQ(c.logFile(), "");
    EXPECT_FALSE(c.screenLog());
    (c.*t.at("log").m_assign)(0, "1");
    (c.*t.at("screenlog").m_assign)(0, "0");
    EXPECT_FALSE(c.screenLog());
}

TEST_F(ConfigObject, DeferredChangeIsPendingUntilRestart) {
    set(c, {{"genre", "Jazz"}});
    // The getter keeps the value in force, while getOptions reports the one waiting.
    EXPECT_EQ(c.genre(), "N/A");
    EXPECT_EQ(get(c, {"genre"}), "genre=Jazz;");
    EXPECT_TRUE(gRestartPending);
    EXPECT_TRUE(q.codes().empty());

    // A later pending value replaces the earlier one.
    set(c, {{"genre", "Blues"}});
    EXPECT_EQ(get(c, {"genre"}), "genre=Blues;");

    // Setting the value in force again cancels what was waiting.
    set(c, {{"genre", "N/A"}});
    EXPECT_EQ(get(c, {"genre"}), "genre=N/A;");
    EXPECT_EQ(c.genre(), "N/A");
}

TEST_F(ConfigObject, ImmediateChangesRunEachDistinctCallbackOnceInOrder) {
    set(c, {{"adminport", "8080"}, {"flashpolicyfile", "policy.xml"}});
    EXPECT_EQ(c.adminport(), 8080);
    EXPECT_EQ(c.flashpolicyfile(), "policy.xml");
    // Code 3 comes twice because repeats are dropped per callback, not per code. Two options
    // giving three codes also shows that one callback can push several.
    EXPECT_EQ(q.codes(), (std::vector<int>{3, 8, 3}));
    EXPECT_FALSE(gRestartPending);

    set(c, {{"vuimagesuffix", "gif"}, {"vuimagemimetype", "image/gif"}});
    // Two changed options yield one 5: a callback they share runs once for the set.
    EXPECT_EQ(q.codes(), (std::vector<int>{5}));

    // Fixed order whatever the key order: intro file (10) before capture (2) before DJ port (4).
    set(c, {{"capturechannels", "1"}, {"djport", "9000"}, {"serverintrofile", "intro.mp3"}, {"shuffle", "0"}});
    // Key order would have given 2, 4, 10. The shuffle change takes effect at once but pushes no
    // code.
    EXPECT_EQ(q.codes(), (std::vector<int>{10, 2, 4}));
    EXPECT_EQ(c.shuffle(), 0);

    // An unchanged value does nothing at all.
    set(c, {{"adminport", "8080"}, {"genre", "N/A"}});
    EXPECT_TRUE(q.codes().empty());
    EXPECT_FALSE(gRestartPending);
}

TEST_F(ConfigObject, RefusedChangeSetChangesNothing) {
    // In the mixed cases the valid option sorts before the bad one (adminport before bitrate), so
    // applying changes while still checking them would leave a trace. The NUL case passes a length
    // of 3, since a plain literal would end at the NUL.
    struct {
        std::map<std::string, std::string> changes;
        std::string error;
    } cases[] = {
        {{{"adminport", "1"}, {"bitrate", "1"}}, "The option bitrate is not a standard option"},
        {{{"genre", "Jazz"}, {"zzz", "1"}}, "Unknown option zzz"},
        {{{"Genre", "Jazz"}}, "Unknown option Genre"},
        {{{"capture", "1"}}, "The option capture is not a standard option"},
        {{{"timemultiplier", "2"}}, "The option timemultiplier is not a standard option"},
        {{{"adminport", "1"}, {"genre", "a\nb"}}, "The option genre cannot hold a line break or NUL"},
        {{{"adminuser", "x\ry"}}, "The option adminuser cannot hold a line break or NUL"},
        {{{"adminuser", std::string("x\0y", 3)}}, "The option adminuser cannot hold a line break or NUL"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.error);
        EXPECT_EQ(errorOf([&] { set(c, k.changes); }), k.error);
        EXPECT_EQ(c.adminport(), 0);
        EXPECT_EQ(c.adminuser(), "admin");
        EXPECT_EQ(get(c, {"genre"}), "genre=N/A;");
        EXPECT_FALSE(gRestartPending);
        EXPECT_TRUE(q.codes().empty());
    }
}

TEST_F(ConfigObject, GetOptionsRefusesUnknownAndNonStandardNames) {
    EXPECT_EQ(errorOf([&] { get(c, {"bitrate"}); }), "The option bitrate is not a standard option");
    EXPECT_EQ(errorOf([&] { get(c, {"Genre"}); }), "Unknown option Genre");
    EXPECT_EQ(errorOf([&] { get(c, {"djlogin"}); }), "The option djlogin is not a standard option");
    const char *names[] = {"shuffle", "xfade", "enhancereplaygain", "calendarrewrite"};
    // Plain C strings work as names, and the rows come back in the order asked for, not in key
    // order.
    EXPECT_EQ(c.getOptions(std::begin(names), std::end(names), nameEqualsValue),
              "shuffle=1;xfade=1;enhancereplaygain=6;calendarrewrite=1;");
}

TEST_F(ConfigObject, ResetOptionsEmptiesValuesAndPendingChanges) {
    set(c, {{"genre", "Jazz"}, {"shuffle", "0"}});
    c.capture_on();
    EXPECT_TRUE(c.capture());
    c.resetOptions();
    EXPECT_EQ(c.shuffle(), 1);
    EXPECT_FALSE(c.capture());
    // A surviving pending change would still answer Jazz here.
    EXPECT_EQ(get(c, {"genre"}), "genre=N/A;");

    c.capture_on();
    c.capture_off();
    EXPECT_FALSE(c.capture());
    EXPECT_TRUE(q.codes().empty());
}

TEST(ConfigFixedTexts, NamesAndVersions) {
    EXPECT_EQ(config::programName(), "wavehub");
    EXPECT_EQ(config::versionStrings(), std::make_pair(std::string("0.2.0.0"), std::string("0.0.40.0")));
    EXPECT_EQ(config::bannerNote(), "");
    EXPECT_TRUE(config::fileExists(std::string(WAVEHUB_FIXTURES) + "/config/option_table.txt"));
    EXPECT_FALSE(config::fileExists(std::string(WAVEHUB_FIXTURES) + "/config/no-such-file"));
}

TEST(ConfigCallbacks, NoQueueMeansTheCodeIsDropped) {
    // A queueCapture would supply a queue, so the pointer is saved and restored by hand. The
    // checks in between are non-fatal, so a failure still reaches the restore.
    mainMessageQueue *saved = gMainMessageQueue;
    gMainMessageQueue = nullptr;
    config c;
    std::map<std::string, std::string> ch{{"adminport", "1"}};
    EXPECT_NO_THROW(c.setOptions(ch.begin(), ch.end()));
    EXPECT_EQ(c.adminport(), 1);
    gMainMessageQueue = saved;
}

// Readers on several threads while the main thread changes options by name; run under
// the sanitizer build this catches any unlocked access.
TEST(ConfigConcurrency, GettersWhileSetOptionsRuns) {
    config c;
    queueCapture q;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string s = c.adminuser();
                int p = c.adminport();
                std::string g = c.genre();
                // A reader may see the default or the name from some round, but not a half-written
                // mix.
                EXPECT_TRUE(s == "admin" || s.rfind("user", 0) == 0) << s;
                EXPECT_GE(p, 0);
                // genre is deferred, so its getter must not show the g set in each round.
                EXPECT_EQ(g, "N/A");
                (void)c.logFile();
                (void)c.endpointCount();
                ++reads;
            }
        });
    }
    for (int i = 1; i <= 2000; ++i) {
        std::map<std::string, std::string> ch{
            {"adminuser", "user" + std::to_string(i)}, {"adminport", std::to_string(i)}, {"genre", "g"}};
        c.setOptions(ch.begin(), ch.end());
        // Emptied every round so that the codes do not pile up over 2000 changes.
        q.codes();
    }
    // On a loaded machine the readers may not have been scheduled yet.
    while (reads.load() == 0) std::this_thread::yield();
    stop = true;
    // The readers hold references to c, stop and reads, so they must end before these go out of
    // scope.
    for (auto &t : readers) t.join();
    EXPECT_EQ(c.adminuser(), "user2000");
    EXPECT_GT(reads.load(), 0);
    // No fixture clears the flag here, and the genre changes raised it.
    gRestartPending = false;
}
