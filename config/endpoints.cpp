// Endpoint records over the per-endpoint options, and the DJ and playlist tables
// built from the indexed list options.
#include <stdexcept>

#include "config/config.h"

// Assembles whole endpoint records from parallel option lists and writes them back, where endpoint
// n is whatever stands at index n of each list. readEndpoint and writeEndpoint do the translation
// and take no lock themselves; the methods that call them take stackLock first and keep it while
// they count, search and shift. Readers get copies, with a default for each value an index lacks.
// Setting or deleting an endpoint changes the lists and sets gRestartPending. The DJ and playlist
// tables are likewise built anew on each call.
void config::readEndpoint(endpointRecord &out, uint32_t n) const {
    out.m_name = optionValue(m_endpointname, n, std::string());
    out.m_encoder = optionValue(m_encoder, n, std::string("aacp"));
    out.m_bitrate = optionValue(m_bitrate, n, 96000);
    out.m_samplerate = optionValue(m_samplerate, n, 44100);
    out.m_channels = optionValue(m_channels, n, 2);
    out.m_bitstreamformat = optionValue(m_aacformat, n, 0);
    out.m_quality = optionValue(m_mp3quality, n, 0);
    out.m_mode = optionValue(m_mp3mode, n, 0);
    out.m_protocol = optionValue(m_outprotocol, n, int32_t(1));
    out.m_ip = optionValue(m_serverip, n, std::string());
    out.m_port = optionValue(m_serverport, n, uint16_t(8010));
    out.m_password = optionValue(m_password, n, installSourcePassword());
    out.m_streamid = optionValue(m_vespstreamid, n, 1);
    out.m_userid = optionValue(m_vespuserid, n, std::string());
    out.m_auth = optionValue(m_vespauth, n, std::string());
    out.m_radiometadata = optionValue(m_vespradiometadata, n, 0) != 0;
    out.m_newmetadata = optionValue(m_vespnewmetadata, n, 1) != 0;
    // An unnamed endpoint at index 2 reads as "endpoint2", the same form settleAfterLoad stores,
    // so deleteEndpoint can find it by that name.
    if (out.m_name.empty()) out.m_name = "endpoint" + tos<unsigned int>(n);
}

void config::writeEndpoint(const endpointRecord &r, uint32_t n) {
    endpointname_set(n, r.m_name);
    encoder_set(n, r.m_encoder);
    bitrate_set(n, r.m_bitrate);
    samplerate_set(n, r.m_samplerate);
    channels_set(n, r.m_channels);
    aacformat_set(n, r.m_bitstreamformat);
    mp3quality_set(n, r.m_quality);
    mp3mode_set(n, r.m_mode);
    // Endpoints are counted by outprotocol, so writing this value at an index equal to the count
    // is what adds the endpoint.
    outprotocol_set(n, r.m_protocol);
    serverip_set(n, r.m_ip);
    serverport_set(n, r.m_port);
    password_set(n, r.m_password);
    vespstreamid_set(n, r.m_streamid);
    vespuserid_set(n, r.m_userid);
    vespauth_set(n, r.m_auth);
    // The flags are stored as 0 or 1: an option value of 5 reads as true and is written back as 1.
    vespradiometadata_set(n, r.m_radiometadata ? 1 : 0);
    vespnewmetadata_set(n, r.m_newmetadata ? 1 : 0);
}

// Copies what loadLine refused for this endpoint, so the result stays usable after the lock is
// gone. It is empty when nothing was refused or when later valid lines replaced the refused
// values.
std::vector<config::refusedValue> config::refusedEndpointValues(uint32_t index) {
    stackLock sl(*this);
    std::vector<refusedValue> r;
    auto i = m_refusedEndpointValues.find(index);
    if (i != m_refusedEndpointValues.end())
        for (const auto &kv : i->second) r.push_back(kv.second);
    return r;
}

void config::getEndpoints(std::vector<endpointRecord> &out) {
    stackLock sl(*this);
    out.clear();
    const uint32_t count = endpointCountLocked();
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) readEndpoint(out[i], i);
}

void config::getEndpointList(std::list<endpointRecord> &out) {
    stackLock sl(*this);
    out.clear();
    const uint32_t count = endpointCountLocked();
    for (uint32_t i = 0; i < count; ++i) readEndpoint(out.emplace_back(), i);
}

std::list<endpointRecord> config::getEndpointList() {
    std::list<endpointRecord> r;
    getEndpointList(r);
    return r;
}

// Replaces the endpoint of the same name or appends a new one. Every check comes before
// writeEndpoint, so a record that throws leaves the lists unchanged.
void config::setEndpoint(const endpointRecord &record) {
    // The record is written back into the configuration file as key=value lines.
    struct textField {
        const char *field, *key;
        const std::string *value;
    };
    const textField texts[] = {{"name", "endpointname", &record.m_name},  {"encoder", "encoder", &record.m_encoder},
                               {"ip", "serverip", &record.m_ip},           {"password", "password", &record.m_password},
                               {"userid", "vespuserid", &record.m_userid}, {"auth", "vespauth", &record.m_auth}};
    // The explicit length 3 keeps the NUL in the searched set; without it the string would end
    // before it.
    for (const auto &t : texts)
        if (t.value->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw std::runtime_error(std::string("The endpoint field ") + t.field +
                                     " cannot hold a line break or NUL");

    stackLock sl(*this);
    const uint32_t count = endpointCountLocked();
    // Starting at the count means that no match appends. The highest index accepted is
    // maxKeyIndex, the same limit loadLine applies.
    uint32_t at = count;
    for (uint32_t i = 0; i < count; ++i)
        if (optionValue(m_endpointname, i, std::string()) == record.m_name) {
            at = i;
            break;
        }
    // What the file could not give back at the next start is not taken.
    if (at > maxKeyIndex)
        throw std::runtime_error("No endpoint can be added: the configuration file holds at most " +
                                 tos<unsigned int>(maxKeyIndex + 1) + " endpoints");
    // The index counts towards the length: for endpoint 12 the key "serverip_12" takes 11 bytes
    // and "=" one more, and valueForFile may add two quotes.
    for (const auto &t : texts)
        if (!lineFits(std::string(t.key) + "_" + tos<unsigned int>(at), *t.value))
            throw std::runtime_error(std::string("The endpoint field ") + t.field + " is longer than a line of the " +
                                     "configuration file may be (" + tos<unsigned int>(maxLineLength) + " bytes)");
    writeEndpoint(record, at);
    gRestartPending = true;
}

bool config::deleteEndpoint(const std::string &name, endpointRecord &removed) {
    stackLock sl(*this);
    const uint32_t count = static_cast<uint32_t>(m_outprotocol.size());
    // The last remaining endpoint cannot be deleted.
    if (count <= 1) return false;
    for (uint32_t i = 0; i < count; ++i) {
        endpointRecord r;
        readEndpoint(r, i);
        if (r.m_name != name) continue;
        // Copied before the shift below overwrites this index; when nothing is deleted, the
        // caller's record stays untouched.
        removed = r;
        // Closes the gap in ascending order, so each record is read before it is overwritten:
        // deleting 1 of 0 to 3 moves 2 to 1, then 3 to 2.
        for (uint32_t j = i + 1; j < count; ++j) {
            readEndpoint(r, j);
            writeEndpoint(r, j - 1);
        }
        m_outprotocol.pop_back();
        gRestartPending = true;
        return true;
    }
    return false;
}

config::djTable config::djTableFromConfig() {
    stackLock sl(*this);
    djTable t;
    for (uint32_t i : m_djloginGiven) {
        const std::string &login = m_djlogin[i];
        // When a login occurs twice, the one visited later replaces the earlier account.
        t[login] = DJInfo(optionValue(m_djpriority, i, 1), login,
                          optionValue(m_djpassword, i, installDjPassword()));
    }
    return t;
}

config::playlistTable config::playlistTableFromConfig() {
    stackLock sl(*this);
    playlistTable t;
    for (uint32_t i = 0; i < m_playlistfilename.size(); ++i) {
        const std::string &name = m_playlistfilename[i];
        std::string path = optionValue(m_playlistfilepath, i, std::string());
        // Half-filled entries are dropped, so with entry 1 lacking a path, 0 and 2 are saved by
        // writeAllLines as 0 and 1.
        if (name.empty() || path.empty()) continue;
        t[name] = path;
    }
    return t;
}
