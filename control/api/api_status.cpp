// The API operations on status, the log and the running service.
#include <deque>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "control/api/api_ops.h"
#include "control/api/api_request.h"
#include "foundation/message_queue.h"
#include "foundation/threading.h"
#include "config/dj_info.h"
#include "outputs/broadcaster.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/source_questions.h"
#include "sources/decode.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/relay/source_relay.h"

namespace {

// Steps 1 to 3 of a handler; false when the seq check has answered.
bool beginReply(const char *op, apiExchange &exchange, const apiParams &params, std::string &reply) {
    // The call is logged before seq is checked, so a call without seq shows in the log too.
    logApiCalled(op);
    std::string seq;
    if (!checkApiSeq(exchange, params, seq)) return false;
    // The head leaves the response element open, and the handler has to close it.
    reply = replyHead(seq) + restartFlag();
    return true;
}

// "<name>escaped text</name>\n".
std::string line(const char *name, const std::string &text) { return xmlElement(name, text) + "\n"; }

void test(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginReply("test", exchange, params, reply)) return;
    reply += "<data>\n";
    // Every parameter comes back, op and seq included, in the map's byte order:
    // "seq=5&op=test&a=1" is listed as a, op, seq.
    for (const auto &[name, value] : params)
        reply += "<param>\n" + xmlElement("key", name) + xmlElement("value", value) + "</param>\n";
    reply += "</data>\n</response>\n";
    finishReply(exchange, reply);
}

bool relayInfo(std::string &type, uint32_t &bitrate, std::string &url) {
    return gSourceRelay.getRelayInfo(type, bitrate, url);
}

// The first active source in the order capture, DJ, relay, playlist is the one reported, so a
// relay is not named while a DJ is active. contentType serves two questions: it holds the DJ's
// type in one branch and the relay's in the next.
std::string activeSource() {
    sourceQuestions &sources = askSources();
    std::string word, block;
    DJInfo dj;
    std::string contentType, address;
    unsigned port = 0;
    uint32_t bitrate = 0;
    std::string url;
    if (sources.captureActive()) {
        word = "capture";
        block = line("device", gConfig.capturedevice()) + line("input", gConfig.captureinput()) +
                xmlElement("samplerate", gConfig.capturesamplerate()) + "\n" +
                xmlElement("channels", gConfig.capturechannels()) + "\n";
    } else if (sources.getActiveDJ(dj, contentType, address, port)) {
        word = "dj";
        block = line("name", dj.m_login) + line("ip", address) + xmlElement("port", port) + "\n" +
                line("sourcetype", contentType);
    } else if (relayInfo(contentType, bitrate, url)) {
        word = "relay";
        block = line("url", url) + line("sourcetype", contentType) + xmlElement("bitrate", bitrate) + "\n";
    } else {
        // Playlist is also the answer when nothing else is active and no playlist manager exists;
        // the four texts then stay empty and their elements are written without content.
        word = "playlist";
        std::string name, path, current, next;
        if (gPlaylistManager) gPlaylistManager->getStatus(name, path, current, next);
        block = line("nexttrack", next) + line("currenttrack", current) + line("name", name) + line("file", path);
    }
    // block goes in as it is because line and xmlElement have already escaped its texts.
    return "<activesource source=\"" + word + "\">\n" + block + "</activesource>\n";
}

void getstatus(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginReply("getstatus", exchange, params, reply)) return;
    reply += "<data>\n<status>\n" + activeSource() + "<endpointlist>\n";
    // Names from the records the running outputs were started with, so that names
    // and counters stay paired after the configuration's endpoints change.
    const std::vector<std::string> names = sourceAndEndpointManager::startedEndpointNames();
    const int b = sourceAndEndpointManager::broadcasterCount();
    // Names and outputs come from separate calls, so the loop ends at the shorter count: 3 outputs
    // with 2 names list only outputs 0 and 1.
    for (int i = 0; i < b && static_cast<size_t>(i) < names.size(); ++i) {
        baseBroadcaster *bc = sourceAndEndpointManager::broadcaster(static_cast<unsigned>(i));
        // An output without a name is shown by its index: the names "" and "main" give "endpoint0"
        // and "main".
        const std::string name = names[i].empty() ? "endpoint" + std::to_string(i) : names[i];
        reply += "<endpoint>\n" + line("name", name) +
                 xmlElement("bytessent", static_cast<unsigned long long>(bc->bytesSent())) + "\n" +
                 line("status", bc->status().hideAsString()) + "</endpoint>\n";
    }
    reply += "</endpointlist>\n</status>\n</data>\n</response>\n";
    finishReply(exchange, reply);
}

void logdata(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginReply("logdata", exchange, params, reply)) return;
    if (gApiLogger) {
        std::deque<Vantor_logger::message> messages;
        gApiLogger->takeMessages(messages);
        // The data element is left out when there are no messages, so a client sees the same bare
        // response then as while gApiLogger is null.
        if (!messages.empty()) {
            reply += "<data>\n<logdata>\n";
            for (const Vantor_logger::message &m : messages) {
                // Type 'M' is reported to the client as 'E'; other types pass unchanged.
                const char type = m.type() == 'M' ? 'E' : m.type();
                reply += "<entry date=\"" + escapeApiText(m.date().hideAsString()) + "\" type=\"" +
                         escapeApiText(std::string(1, type)) + "\">\n";
                for (const auto &[name, value] : m.fields())
                    if (!value.empty())
                        reply += escapeApiText(name.hideAsString()) + ":" + escapeApiText(value.hideAsString()) + "\n";
                reply += "</entry>";
            }
            reply += "</logdata>\n</data>\n";
        }
    }
    reply += "</response>\n";
    // The reply is kept out of the debug log: it consists of log messages, and logging it would
    // put them into the log again, to be returned and logged once more by later calls.
    finishReply(exchange, reply, false);
}

void nexttrack(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginReply("nexttrack", exchange, params, reply)) return;
    // The value is a flag, not a count: two calls before the decode thread takes it skip one
    // track.
    gNextSongRequest.store(1); // the decode thread takes it with exchange when it moves on
    reply += "</response>\n";
    finishReply(exchange, reply);
}

void restart(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginReply("restart", exchange, params, reply)) return;
    reply += "</response>\n";
    finishReply(exchange, reply);
    // Set last, when the reply is complete. processApiPost copies the flag into its result, and
    // acting on it is left to the caller.
    exchange.restart = true;
}

void quit(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginReply("quit", exchange, params, reply)) return;
    // Unlike restart, the stop is asked for right here; a call without seq has returned before
    // this line and stops nothing.
    setStopFlag(true);
    reply += "</response>\n";
    finishReply(exchange, reply);
}

void capture(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginReply("capture", exchange, params, reply)) return;
    const std::string state = paramValue(params, "state");
    try {
        if (state == "on") {
            // The message is pushed first, so an exception from push leaves the setting as it was.
            // The same order holds for "off".
            if (gMainMessageQueue) gMainMessageQueue->push(serviceMessageCode::restartCapture());
            gConfig.capture_on();
        } else if (state == "off") {
            if (gMainMessageQueue) gMainMessageQueue->push(serviceMessageCode::stopCapture());
            gConfig.capture_off();
        } else {
            // Thrown to reach the catch below, which turns it into an error element in a normal
            // 200 reply. A missing state takes this way too, and the warnings are then skipped.
            throw std::runtime_error("Invalid state parameter " + state);
        }
        static const char *const kWarnings[][2] = {{"mode", "mode parameter not supported"},
                                                   {"duration", "duration parameter not yet supported"},
                                                   {"volume", "volume parameter not yet supported"},
                                                   {"undervolume", "undervolume parameter not yet supported"}};
        // The warnings do not stop the operation: state=on with volume=5 still asks for capture
        // and adds one warning. count tests presence, so an empty volume warns as well.
        for (const auto &w : kWarnings)
            if (params.count(w[0])) reply += xmlElement("warning", w[1]);
    } catch (const std::exception &e) {
        reply += "<error>" + escapeApiText(e.what()) + "</error>\n";
    }
    reply += "</response>\n";
    finishReply(exchange, reply);
}

} // namespace

void addStatusOps(apiOpMap &table) {
    table["test"] = test;
    table["getstatus"] = getstatus;
    table["logdata"] = logdata;
    table["nexttrack"] = nexttrack;
    table["restart"] = restart;
    table["quit"] = quit;
    table["capture"] = capture;
}
