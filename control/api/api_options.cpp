// The API operations on the global options and the output endpoints.
#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "config/option_types.h"
#include "control/api/api_ops.h"
#include "control/api/api_request.h"
#include "control/service_components.h"
#include "control/calendar/calendar_manager.h"
#include "control/flashpolicy/flash_policy_server.h"
#include "foundation/utilities.h"
#include "outputs/source_and_endpoint_manager.h"

namespace {

// The global options "getoptions" lists, in its order.
const char *const kListedOptions[] = {
    "serverintrofile", "serverbackupfile", "log", "screenlog", "djdebug", "flashpolicyserverdebug",
    "fileconverterdebug", "flashpolicyserverport", "flashpolicyfile", "capturedebug", "shuffledebug", "beacondebug",
    "vespdebug", "gaindebug", "playlistdebug", "mp3encdebug", "mp3decdebug", "resamplerdebug", "rgcalcdebug",
    "apidebug", "calendardebug", "sourcerelaydebug", "sourceandendpointmanagerdebug", "logfile", "streamtitle",
    "streamurl", "public", "genre", "quill", "irc", "icq", "shuffle", "autodumpsourcetime", "xfade",
    "xfadethreshold", "playlists", "archive", "djport", "djport2", "djcipher", "djbroadcasts", "djfilepattern",
    "adminport", "adminpassword", "adminuser", "capturedevice", "captureinput", "capturesamplerate",
    "capturechannels", "usemetadata", "metadatapattern", "applyreplaygain", "defaultreplaygain", "djreplaygain",
    "djcapture", "capturereplaygain", "calculatereplaygain", "replaygainrunahead", "replaygaintmpdir",
    "replaygaindontwrite", "enhancereplaygain", "vespmetadatafudgefactor", "beaconmetadatafudgefactor",
    "vuimagedirectory", "vuimagesuffix", "vuimagemimetype", "configrewrite", "calendarfile", "calendarrewrite"};
static_assert(std::size(kListedOptions) == 69);

// Global options whose values are secrets.
bool isSecretOption(const std::string &name) { return name == "adminpassword" || name == "djcipher"; }

std::string masked(const std::string &value) { return value.empty() ? value : kApiSecretMask; }

// The ports an endpoint may connect to, as the configuration file reads them back.
constexpr long long kMinPort = 1;
constexpr long long kMaxPort = 65535;

// Why the next start-up would refuse this endpoint, or "" when it takes it: the same
// check as the start-up's (only its reason; the endpoint has no index yet).
std::string endpointStartupError(const endpointRecord &r) { return endpointSettingsRefusal(r, 0, r.m_name).reason; }

// The stored record of the endpoint whose configured (raw) name is the name, which is
// the one setEndpoint overwrites; false when none is.
bool storedEndpoint(const std::string &name, endpointRecord &out) {
    std::vector<endpointRecord> records;
    gConfig.getEndpoints(records);
    stackLock sl(gConfig);
    const auto &row = *gConfig.table().find("endpointname");
    const uint32_t named = (gConfig.*row.second.m_count)();
    for (uint32_t i = 0; i < records.size() && i < named; ++i) {
        if ((gConfig.*row.second.m_valueString)(i) == name) {
            out = records[i];
            return true;
        }
    }
    return false;
}

std::string optionDefault(const char *key) {
    stackLock sl(gConfig);
    return (gConfig.*gConfig.table().find(key)->second.m_defaultString)();
}

void getoptions(apiExchange &exchange, apiParams &params) {
    logApiCalled("getoptions");
    std::string seq;
    if (!checkApiSeq(exchange, params, seq)) return;
    std::string reply = replyHead(seq) + restartFlag() + "<data>\n<options>\n";
    try {
        reply += gConfig.getOptions(std::begin(kListedOptions), std::end(kListedOptions),
                                    [](const config::optionMap::value_type &row, const std::string &value) {
                                        return xmlElement(row.first, isSecretOption(row.first) ? masked(value) : value);
                                    });
    } catch (const std::exception &e) {
        ELOG(std::string("Internal error in API_getoptions() call ") + e.what());
        reply += xmlElement("error", e.what());
    }
    reply += "</options>\n</data>\n</response>\n";
    finishReply(exchange, reply);
}

// The value as the option would hold it, when it is one of the option and differs from
// the value in force; false for an unchanged value, one that is none of the option
// and an unknown name (setOptions refuses those two).
bool changedValue(const std::string &name, const std::string &value, std::string &canonical) {
    auto row = gConfig.table().find(name);
    if (row == gConfig.table().end()) return false;
    stackLock sl(gConfig);
    return (gConfig.*row->second.m_check)(value, canonical).empty() && canonical != (gConfig.*row->second.m_valueString)(0);
}

// The listener ports among the changes that differ from the ports in force.
std::map<std::string, long long> changedListenerPorts(const std::vector<std::pair<std::string, std::string>> &changes) {
    static const char *const kListenerKeys[] = {"adminport", "flashpolicyserverport", "djport", "djport2"};
    std::map<std::string, long long> ports;
    for (const auto &[name, value] : changes) {
        if (std::find(std::begin(kListenerKeys), std::end(kListenerKeys), name) == std::end(kListenerKeys)) continue;
        std::string canonical;
        if (changedValue(name, value, canonical)) ports[name] = std::stoll(canonical);
    }
    return ports;
}

// Options that name a file the program serves or overwrites: the value must name a file
// fit for that, so that a change cannot serve or overwrite an unrelated file. Why the
// value is refused, or "".
std::string pathOptionRefusal(const std::string &name, const std::string &value) {
    if (name == "flashpolicyfile") {
        std::string text;
        const std::string why = loadFlashPolicy(value, text);
        return why.empty() ? why : "The option flashpolicyfile was refused: " + why;
    }
    if (name == "calendarfile") {
        const std::string why = calendarFileRefusal(value);
        return why.empty() ? why : "The option calendarfile was refused: " + value + " cannot hold the calendar, " + why;
    }
    return std::string();
}

void setoptions(apiExchange &exchange, apiParams &params) {
    logApiCalled("setoptions", true);
    std::string seq;
    if (!checkApiSeq(exchange, params, seq)) return;
    std::string reply = replyHead(seq);
    std::vector<std::pair<std::string, std::string>> changes;
    for (const auto &[name, value] : params) {
        if (name == "op" || name == "seq") continue;
        // A secret sent back as shown leaves the stored value alone.
        if (isSecretOption(name) && value == kApiSecretMask) continue;
        changes.emplace_back(name, value);
    }
    try {
        // A listener moves only to a port it can open; otherwise the old one goes on.
        const std::string refusal = listenerPortRefusal(changedListenerPorts(changes));
        if (!refusal.empty()) throw std::runtime_error(refusal);
        // Only a change is checked: a value that stays as it is (what getoptions gave,
        // posted back) changes nothing and must not fail the request.
        for (const auto &[name, value] : changes) {
            std::string canonical;
            if (!changedValue(name, value, canonical)) continue;
            const std::string pathRefusal = pathOptionRefusal(name, value);
            if (!pathRefusal.empty()) throw std::runtime_error(pathRefusal);
        }
        gConfig.setOptions(changes.begin(), changes.end());
    } catch (const std::exception &e) {
        reply += xmlElement("error", e.what());
    }
    reply += restartFlag() + "</response>\n";
    finishReply(exchange, reply);
}

void getendpoints(apiExchange &exchange, apiParams &params) {
    logApiCalled("getendpoints");
    std::string seq;
    if (!checkApiSeq(exchange, params, seq)) return;
    std::string reply = replyHead(seq) + restartFlag();
    const std::string name = paramValue(params, "name");
    reply += "<data>\n<endpointlist>\n";
    for (const endpointRecord &r : gConfig.getEndpointList())
        if (name.empty() || r.m_name == name) endpointToXml(r, reply);
    reply += "</endpointlist>\n</data>\n</response>\n";
    finishReply(exchange, reply);
}

unsigned uintParam(const apiParams &params, const char *name) {
    unsigned v = 0;
    textToUInt(paramValue(params, name), v);
    return v;
}

// A switch of the endpoint: the switch words (true, on, ...) or the integer rule; a
// missing one is off.
bool switchParam(const apiParams &params, const char *name) {
    const std::string text = paramValue(params, name);
    bool v = false;
    if (!switchWord(text, v)) textToBool(text, v);
    return v;
}

// The server port of an endpoint; false with the error when it is missing or no port
// to connect to (the configuration file could not hold it).
bool portParam(const apiParams &params, const std::string &endpoint, uint16_t &port, std::string &error) {
    const std::string text = paramValue(params, "port");
    long long v = 0;
    if (stripWhitespace(text).empty()) {
        error = "Server port missing for endpoint " + endpoint;
        return false;
    }
    if (!strictInteger(text, v).empty() || v < kMinPort || v > kMaxPort) {
        error = "Server port " + shownValue(text) + " out of range for endpoint " + endpoint + " (" + tos(kMinPort) +
                " to " + tos(kMaxPort) + ")";
        return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

void setendpoint(apiExchange &exchange, apiParams &params) {
    logApiCalled("setendpoint", true);
    std::string seq;
    if (!checkApiSeq(exchange, params, seq)) return;
    std::string reply = replyHead(seq);

    endpointRecord r;
    r.m_name = paramValue(params, "name");
    r.m_encoder = paramValue(params, "encoder");
    r.m_bitrate = static_cast<int>(uintParam(params, "bitrate"));
    r.m_samplerate = static_cast<int>(uintParam(params, "samplerate"));
    r.m_channels = static_cast<int>(uintParam(params, "channels"));
    r.m_bitstreamformat = static_cast<int>(uintParam(params, "bitstreamformat"));
    r.m_quality = static_cast<int>(uintParam(params, "quality"));
    r.m_mode = static_cast<int>(uintParam(params, "mode"));
    textToInt(paramValue(params, "protocol"), r.m_protocol);
    r.m_ip = paramValue(params, "ip");
    std::string portError;
    portParam(params, r.m_name, r.m_port, portError);
    r.m_password = paramValue(params, "password");
    r.m_streamid = static_cast<int>(uintParam(params, "streamid"));
    r.m_userid = paramValue(params, "userid");
    r.m_auth = paramValue(params, "auth");
    r.m_radiometadata = switchParam(params, "radiometadata");
    r.m_newmetadata = switchParam(params, "newmetadata");

    // Secrets sent back as shown keep the stored value (the default for a new endpoint).
    endpointRecord stored;
    const bool found = storedEndpoint(r.m_name, stored);
    if (r.m_password == kApiSecretMask) r.m_password = found ? stored.m_password : optionDefault("password");
    if (r.m_auth == kApiSecretMask) r.m_auth = found ? stored.m_auth : optionDefault("vespauth");

    // The endpoint exactly as it stands (what getendpoints gave, posted back) changes
    // nothing, so nothing of it is checked again; any change is.
    const bool unchanged = portError.empty() && found && stored == r;
    std::string error = !portError.empty() ? portError : unchanged ? std::string() : endpointStartupError(r);
    if (error.empty()) {
        try {
            gConfig.setEndpoint(r);
        } catch (const std::exception &e) {
            error = e.what();
        }
    }
    if (!error.empty()) {
        reply += restartFlag() + xmlElement("error", error) + "\n</response>\n";
        finishReply(exchange, reply);
        return;
    }
    reply += restartFlag();
    endpointToXml(r, reply);
    reply += "</response>\n";
    finishReply(exchange, reply);
}

void deleteendpoint(apiExchange &exchange, apiParams &params) {
    logApiCalled("deleteendpoint", true);
    std::string seq;
    if (!checkApiSeq(exchange, params, seq)) return;
    std::string reply = replyHead(seq);
    const std::string name = paramValue(params, "name");
    endpointRecord removed;
    if (gConfig.deleteEndpoint(name, removed)) {
        endpointToXml(removed, reply);
        reply += restartFlag();
    } else {
        reply += "<error>Endpoint " + escapeApiText(name) + " not found</error>\n" + restartFlag();
    }
    reply += "</response>\n";
    finishReply(exchange, reply);
}

} // namespace

void endpointToXml(const endpointRecord &r, std::string &reply) {
    const std::string encoder = escapeApiText(r.m_encoder);
    reply += "<endpoint>\n<name>" + escapeApiText(r.m_name) + "</name>\n";
    reply += "<encoder type=\"" + encoder + "\">\n" + xmlElement("bitrate", r.m_bitrate) +
             xmlElement("samplerate", r.m_samplerate) + xmlElement("channels", r.m_channels);
    // The encoder text names an element, so only a text that is a name may become one.
    const bool elementName = r.m_encoder == "mp3" || r.m_encoder == "aacp" || r.m_encoder == "mpeg";
    if (elementName) reply += "<" + r.m_encoder + ">\n";
    if (r.m_encoder == "mp3") reply += xmlElement("quality", r.m_quality) + xmlElement("mode", r.m_mode);
    if (r.m_encoder == "aacp") reply += xmlElement("bitstreamformat", r.m_bitstreamformat);
    if (elementName) reply += "</" + r.m_encoder + ">\n";
    reply += "</encoder>\n";
    reply += "<network protocol=\"" + std::to_string(r.m_protocol) + "\">\n" + xmlElement("ip", r.m_ip) +
             xmlElement("port", static_cast<unsigned>(r.m_port));
    if (r.m_protocol == 1) {
        reply += "<beacon>\n" + xmlElement("password", masked(r.m_password)) + "</beacon>\n";
    } else if (r.m_protocol == 2 || r.m_protocol == 3) {
        reply += "<vesp>\n" + xmlElement("streamid", r.m_streamid) + xmlElement("userid", r.m_userid) +
                 xmlElement("auth", masked(r.m_auth)) + xmlElement("radiometadata", r.m_radiometadata) +
                 xmlElement("newmetadata", r.m_newmetadata) + "</vesp>\n";
    }
    reply += "</network>\n</endpoint>\n";
}

void addOptionOps(apiOpMap &table) {
    table["getoptions"] = getoptions;
    table["setoptions"] = setoptions;
    table["getendpoints"] = getendpoints;
    table["setendpoint"] = setendpoint;
    table["deleteendpoint"] = deleteendpoint;
}
