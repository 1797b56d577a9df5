// "getstatus" over running (fake) outputs: the on-air source block in its order of
// precedence, and names paired with counters after the configuration's endpoints change.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "control/api/api_request.h"
#include "foundation/threading.h"
#include "outputs/broadcaster.h"
#include "outputs/metadata_sink.h"
#include "outputs/output_thread.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/source_questions.h"
#include "support/idle_outputs.h"
#include "support/temp_files.h"
#include "tests/control/api/api_rig.h"
#include "support/xmllint.h"

namespace {

using fakeEncoder = testSupport::idleEncoder;
using fakeSink = testSupport::nullSink;

class fakeBroadcaster : public baseBroadcaster {
public:
    uniString::utf8 protocolName() const override { return "Fake 1.0"; }
};

class fakeThread : public outputThread {
public:
    void start() override {}
    int join() override { return 0; }
    fakeSink m_sink;
    fakeBroadcaster m_broadcaster;
};

class fakeFactory : public endpointFactory {
public:
    abstractEncoder *makeEncoder(const endpointRecord &) override { return new fakeEncoder; }
    outputs makeOutputs(const endpointRecord &, abstractEncoder *) override {
        auto *t = new fakeThread;
        outputs o;
        o.vesp = t;
        o.sink = &t->m_sink;
        o.broadcaster = &t->m_broadcaster;
        return o;
    }
};

class fakeSources : public sourceQuestions {
public:
    bool captureActive() override { return capture; }
    bool getActiveDJ(DJInfo &dj, std::string &type, std::string &address, unsigned &port) override {
        if (!djOn) return false;
        dj.m_login = "dj<1>";
        type = "audio/mpeg";
        address = "10.0.0.9";
        port = 4321;
        return true;
    }
    bool relayActive() override { return relay; }
    bool capture = false, djOn = false, relay = false;
};

using apiRig::xpath;

std::string status() {
    const apiPostResult r = processApiPost("application/x-www-form-urlencoded", "op=getstatus&seq=1");
    const std::string body = r.response.substr(r.response.find("\r\n\r\n") + 4);
    EXPECT_EQ(testSupport::xmllintComplaints({body}), "");
    return body;
}

class ApiStatus : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        gBroadcastStallManager = new broadcastStallManager;
        gDecodedDataHub = new decodedDataHub;
        installSourceQuestions(&sources);
        sourceAndEndpointManager::setEndpointFactoryForTesting(&factory);
        testSupport::TempDir dir;
        const std::string file = dir / "three.conf";
        // The middle endpoint has no configured name.
        testSupport::writeFile(file, "outprotocol=2\noutprotocol_1=2\noutprotocol_2=2\nencoder=mp3\nencoder_1=mp3\n"
                                     "encoder_2=mp3\nendpointname=a&b\nendpointname_2=third\ncapturedevice=hw<0>\n");
        gConfig.loadConfigFile(file);
        sourceAndEndpointManager::startup();
        for (int i = 0; i < 3; ++i) {
            sourceAndEndpointManager::broadcaster(i)->addBytesSent(1000u * (i + 1));
            sourceAndEndpointManager::broadcaster(i)->setStatus(uniString::utf8("state <" + std::to_string(i) + ">"));
        }
    }
    void TearDown() override {
        setStopFlag(true);
        sourceAndEndpointManager::shutdown();
        setStopFlag(false);
        sourceAndEndpointManager::setEndpointFactoryForTesting(nullptr);
        installSourceQuestions(nullptr);
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        gConfig.resetOptions();
        gRestartPending = false;
    }
    fakeFactory factory;
    fakeSources sources;
};

TEST_F(ApiStatus, NamesStayWithTheirCountersAfterEndpointChanges) {
    const apiPostResult del =
        processApiPost("application/x-www-form-urlencoded", "op=deleteendpoint&seq=1&name=a%26b");
    ASSERT_NE(del.response.find("<name>a&amp;b</name>"), std::string::npos) << del.response;
    const std::string body = status();
    EXPECT_EQ(xpath(body, "string(/response/restart)"), "1");
    EXPECT_EQ(xpath(body, "count(//endpointlist/endpoint)"), "3");
    const char *names[] = {"a&b", "endpoint1", "third"};
    for (int i = 0; i < 3; ++i) {
        const std::string e = "//endpointlist/endpoint[" + std::to_string(i + 1) + "]";
        EXPECT_EQ(xpath(body, "string(" + e + "/name)"), names[i]);
        EXPECT_EQ(xpath(body, "string(" + e + "/bytessent)"), std::to_string(1000 * (i + 1)));
        EXPECT_EQ(xpath(body, "string(" + e + "/status)"), "state <" + std::to_string(i) + ">");
    }
}

TEST_F(ApiStatus, OnAirSourceInOrderOfPrecedence) {
    EXPECT_EQ(xpath(status(), "string(//activesource/@source)"), "playlist");
    sources.djOn = true;
    std::string body = status();
    EXPECT_EQ(xpath(body, "string(//activesource/@source)"), "dj");
    EXPECT_EQ(xpath(body, "string(//activesource/name)"), "dj<1>");
    EXPECT_EQ(xpath(body, "string(//activesource/ip)"), "10.0.0.9");
    EXPECT_EQ(xpath(body, "string(//activesource/port)"), "4321");
    EXPECT_EQ(xpath(body, "string(//activesource/sourcetype)"), "audio/mpeg");
    sources.capture = true;
    body = status();
    EXPECT_EQ(xpath(body, "string(//activesource/@source)"), "capture");
    EXPECT_EQ(xpath(body, "string(//activesource/device)"), "hw<0>");
    EXPECT_EQ(xpath(body, "string(//activesource/samplerate)"), "44100");
    EXPECT_EQ(xpath(body, "string(//activesource/channels)"), "2");
}

} // namespace
