/*
 * Checks how indexed options such as bitrate_0 and djlogin_1 are gathered into endpoint records,
 * DJ accounts and playlists, and how endpoints are added, replaced and deleted. Configuration text
 * goes through a temporary file because loadConfig takes file names, and the result is read back
 * from the config. An endpoint is one position across several option lists, so a deletion has to
 * shift those lists together. Adding, replacing or deleting an endpoint raises the global
 * gRestartPending, which the fixture clears around each test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "config/config.h"

namespace {

// Loads the text as a configuration file.
void loadText(config &c, const std::string &text) {
    // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
    char path[] = "/tmp/wavehub-endpoints-XXXXXX";
    int fd = mkstemp(path);
    // A fatal check returns from loadText alone; the calling test goes on with nothing loaded.
    ASSERT_GE(fd, 0);
    close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes the text before
    // loadConfig reads the file.
    std::ofstream(path, std::ios::binary) << text;
    c.loadConfig({path});
    unlink(path);
}

std::vector<std::string> names(config &c) {
    std::vector<std::string> r;
    for (const auto &e : c.getEndpointList()) r.push_back(e.m_name);
    return r;
}

// Encoder, sample rate, channels, port and stream id differ from the defaults (mp3 against aacp,
// 22050 against 44100), so a field that setEndpoint failed to store would break the equality
// check.
endpointRecord record(const std::string &name, int bitrate, int32_t protocol = 1) {
    endpointRecord r;
    r.m_name = name;
    r.m_encoder = "mp3";
    r.m_bitrate = bitrate;
    r.m_samplerate = 22050;
    r.m_channels = 1;
    r.m_protocol = protocol;
    r.m_ip = "127.0.0.1";
    r.m_port = 40000;
    r.m_password = "pw";
    r.m_streamid = 2;
    r.m_newmetadata = true;
    return r;
}

class Endpoints : public ::testing::Test {
protected:
    void SetUp() override { gRestartPending = false; }
    void TearDown() override { gRestartPending = false; }
    config c;
};

} // namespace

TEST_F(Endpoints, EmptyConfigurationHasOneDefaultEndpoint) {
    loadText(c, "");
    std::vector<endpointRecord> v;
    c.getEndpoints(v);
    ASSERT_EQ(v.size(), 1u);
    const endpointRecord &e = v[0];
    EXPECT_EQ(e.m_name, "endpoint0");
    EXPECT_EQ(e.m_encoder, "aacp");
    EXPECT_EQ(e.m_bitrate, 96000);
    EXPECT_EQ(e.m_samplerate, 44100);
    EXPECT_EQ(e.m_channels, 2);
    EXPECT_EQ(e.m_protocol, 1);
    EXPECT_EQ(e.m_port, 8010);
    EXPECT_EQ(e.m_password, installSourcePassword());
    EXPECT_EQ(e.m_streamid, 1);
    EXPECT_FALSE(e.m_radiometadata);
    EXPECT_TRUE(e.m_newmetadata);
    EXPECT_EQ(c.getEndpointList().front(), e);
}

TEST_F(Endpoints, CountFollowsOutprotocolAndPortsAboveSignedRangeWork) {
    loadText(c, "bitrate_0=1\nbitrate_1=2\nbitrate_2=3\noutprotocol_0=2\nserverport_0=40000\n"
                "vespradiometadata_0=5\nvespnewmetadata_0=0\n");
    // Three bitrates are given but one outprotocol value, so bitrate_1 and bitrate_2 make no
    // endpoints.
    EXPECT_EQ(c.endpointCount(), 1u);
    auto l = c.getEndpointList();
    ASSERT_EQ(l.size(), 1u);
    // Read as a signed 16-bit number this would be 40000 - 65536 = -25536.
    EXPECT_EQ(l.front().m_port, 40000);
    EXPECT_EQ(l.front().m_protocol, 2);
    EXPECT_TRUE(l.front().m_radiometadata);
    EXPECT_FALSE(l.front().m_newmetadata);
}

TEST_F(Endpoints, SetEndpointAddsOrReplacesByName) {
    // New name without outprotocol values: stored at index 1, endpoint 0 keeps the defaults.
    c.setEndpoint(record("new", 128000, 3));
    EXPECT_TRUE(gRestartPending);
    EXPECT_EQ(c.endpointCount(), 2u);
    auto l = c.getEndpointList();
    // Growing the lists to index 1 leaves index 0 with defaults, so its protocol is 1 and not the
    // new record's 3.
    EXPECT_EQ(l.front().m_protocol, 1);
    EXPECT_EQ(l.front().m_name, "endpoint0");
    EXPECT_EQ(l.back(), record("new", 128000, 3));

    // The same name replaces that endpoint.
    c.setEndpoint(record("new", 64000, 2));
    EXPECT_EQ(c.endpointCount(), 2u);
    EXPECT_EQ(c.getEndpointList().back(), record("new", 64000, 2));

    // The generated name of an unnamed endpoint is not a stored name: it adds one.
    c.setEndpoint(record("endpoint0", 32000));
    // The first endpoint0 is generated from index 0; the last is a stored name at index 2.
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint0", "new", "endpoint0"}));

    // Texts that would add lines to the configuration file are refused.
    endpointRecord bad = record("evil\nadminpassword=", 1);
    // The additions above raised the flag, so it is cleared to show that a refused record does not
    // raise it.
    gRestartPending = false;
    EXPECT_THROW(c.setEndpoint(bad), std::runtime_error);
    bad = record("ok", 1);
    bad.m_password = std::string("a\0b", 3);
    EXPECT_THROW(c.setEndpoint(bad), std::runtime_error);
    EXPECT_EQ(c.endpointCount(), 3u);
    EXPECT_FALSE(gRestartPending);
}

TEST_F(Endpoints, DeleteMovesLaterEndpointsDown) {
    // Bitrates 1, 2, 3 belong to a, b, c, so names and bitrates must shift together: removing b
    // has to leave 1 and 3.
    const std::string three = "outprotocol_0=1\noutprotocol_1=2\noutprotocol_2=3\n"
                              "endpointname_0=a\nendpointname_1=b\nendpointname_2=c\n"
                              "bitrate_0=1\nbitrate_1=2\nbitrate_2=3\n";
    struct {
        const char *remove;
        bool found;
        std::vector<std::string> left;
        std::vector<int> bitrates;
    } cases[] = {
        {"a", true, {"b", "c"}, {2, 3}},
        {"b", true, {"a", "c"}, {1, 3}},
        {"c", true, {"a", "b"}, {1, 2}},
        {"zzz", false, {"a", "b", "c"}, {1, 2, 3}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.remove);
        config d;
        loadText(d, three);
        // Cleared after loading, so that the flag reflects the deletion alone.
        gRestartPending = false;
        endpointRecord out;
        EXPECT_EQ(d.deleteEndpoint(k.remove, out), k.found);
        EXPECT_EQ(bool(gRestartPending), k.found);
        if (k.found) {
            EXPECT_EQ(out.m_name, k.remove);
            EXPECT_EQ(out.m_bitrate, int(k.remove[0] - 'a' + 1));
        }
        EXPECT_EQ(names(d), k.left);
        std::vector<int> b;
        for (const auto &e : d.getEndpointList()) b.push_back(e.m_bitrate);
        EXPECT_EQ(b, k.bitrates);
    }

    // The only endpoint stays.
    config one;
    loadText(one, "outprotocol_0=1\nendpointname_0=solo\n");
    endpointRecord out;
    EXPECT_FALSE(one.deleteEndpoint("solo", out));
    // Nothing is loaded in c, so this is the generated default endpoint, which cannot be deleted
    // either.
    EXPECT_FALSE(c.deleteEndpoint("endpoint0", out));
    EXPECT_EQ(names(one), std::vector<std::string>{"solo"});
}

TEST_F(Endpoints, UnnamedEndpointsKeepTheirGeneratedNamesWhenMoved) {
    {
        // Three endpoints without stored names (loading would have named them).
        stackLock sl(c);
        (c.*c.table().at("outprotocol").m_assign)(2, "1");
    }
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint0", "endpoint1", "endpoint2"}));
    endpointRecord out;
    ASSERT_TRUE(c.deleteEndpoint("endpoint0", out));
    EXPECT_EQ(out.m_name, "endpoint0");
    // A name generated afresh would turn the endpoint now at index 0 into endpoint0, so the old
    // names have to be kept when it moves.
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint1", "endpoint2"}));
}

TEST_F(Endpoints, DjTableFromConfiguredLogins) {
    loadText(c, "djlogin_0=ann\ndjlogin_1=bob\ndjlogin_2=cid\ndjpassword_0=p0\ndjpassword_1=p1\n"
                "djpriority_1=7\n");
    auto t = c.djTableFromConfig();
    // The logins set the number of accounts; cid has no password of its own and gets the default
    // one.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t["ann"].m_password, "p0");
    // ann has no priority line; the gap below djpriority_1 holds the default, 1.
    EXPECT_EQ(t["ann"].m_priority, 1);
    EXPECT_EQ(t["bob"].m_priority, 7);
    EXPECT_EQ(t["cid"].m_password, installDjPassword());
    EXPECT_FALSE(t["cid"].m_enabled || t["cid"].m_archive || t["cid"].m_thirdFlag);
    EXPECT_EQ(t["cid"].m_banTime, 0);

    // The later index of a repeated login wins.
    config dup;
    loadText(dup, "djlogin_0=ann\ndjpassword_0=old\ndjlogin_1=ann\ndjpassword_1=new\ndjpriority_1=3\n");
    auto d = dup.djTableFromConfig();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d["ann"].m_password, "new");
    EXPECT_EQ(d["ann"].m_priority, 3);

    // Gaps below a given index are no accounts.
    config gap;
    loadText(gap, "djlogin_2=alice\n");
    auto g = gap.djTableFromConfig();
    // Indexes 0 and 1 were never given a login, and no account named after the default login dj is
    // made from them.
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g.begin()->first, "alice");

    gap.resetOptions();
    EXPECT_TRUE(gap.djTableFromConfig().empty());
}

TEST_F(Endpoints, PlaylistTableSkipsEntriesWithoutNameOrPath) {
    loadText(c, "playlistfilename_0=one\nplaylistfilename_1=\nplaylistfilename_2=three\n"
                "playlistfilepath_0=/1\nplaylistfilepath_1=/2\nplaylistfilepath_2=/3\n"
                "playlistfilename_3=one\nplaylistfilepath_3=/4\n");
    // Entry 1 has a path but an empty name and drops out; one is listed at 0 and 3, and the later
    // path wins.
    EXPECT_EQ(c.playlistTableFromConfig(), (config::playlistTable{{"one", "/4"}, {"three", "/3"}}));
}
