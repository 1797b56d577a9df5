// The API operations on the playlist registry: list it, read one playlist (whole or a
// page), register a file or a list of entries, unregister (and maybe delete the file).
#include <algorithm>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <utility>

#include "control/api/api_ops.h"
#include "control/api/api_request.h"
#include "control/web_commands.h"
#include "sources/playlist/playlist_manager.h"

namespace {

playlistManager &manager() {
    if (!gPlaylistManager) throw std::runtime_error("The playlist manager is not running");
    return *gPlaylistManager;
}

void listplaylists(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginApiReply("listplaylists", exchange, params, reply)) return;
    std::list<std::pair<std::string, std::string>> pairs;
    std::string current, mainName;
    manager().listPlaylists(pairs, current, mainName);
    reply += "<data>\n" + xmlElement("currentplaylist", current) + "\n" + xmlElement("masterplaylist", mainName) +
             "\n<playlists>\n";
    for (const auto &[name, path] : pairs)
        reply += "<playlist>\n\t" + xmlElement("name", name) + "\n\t" + xmlElement("path", path) + "\n</playlist>\n";
    reply += "</playlists>\n</data>\n</response>\n";
    finishReply(exchange, reply);
}

// The entries [first, end) of one page. Page number and size are read as unsigned
// 32-bit numbers; their product is taken in 64 bits, so a large page cannot wrap round
// to an early one.
std::pair<uint64_t, uint64_t> pageRange(const std::string &max, const std::string &page, uint64_t total) {
    const uint64_t size = static_cast<uint32_t>(saturatingAtoi(max));
    const uint64_t number = static_cast<uint32_t>(saturatingAtoi(page));
    const uint64_t first = size * number;
    if (first >= total) return {total, total};
    return {first, std::min(total, first + size)};
}

void playlistdata(apiExchange &exchange, apiParams &params) {
    const std::string name = paramValue(params, "name");
    runApiOp(
        "playlistdata", exchange, params,
        [&](std::string &reply) {
            const std::string max = paramValue(params, "max");
            const std::string page = paramValue(params, "page");
            if (name.empty()) throw std::runtime_error("Name parameter can not be empty");
            if (max.empty() != page.empty())
                throw std::runtime_error("Both max and page parameters must be provided");
            songEntryList entries;
            manager().getPlaylistEntries(name, entries);
            auto [first, end] = max.empty() ? std::pair<uint64_t, uint64_t>(0, entries.size())
                                            : pageRange(max, page, entries.size());
            reply += "<data><playlist total=\"" + std::to_string(entries.size()) + "\">\n";
            for (uint64_t i = first; i < end; ++i) reply += xmlElement("entry", entries[i].m_path) + "\n";
            reply += "</playlist></data>\n";
        },
        "(" + name + ") ");
}

// A file that is there must read as a playlist: more of its lines name files (or
// programs) than name nothing. Otherwise it is refused with the count, and none of its
// lines is logged, so that registering another file cannot copy it into the log. A file
// that is not there yet is left to the registration.
void refuseNonPlaylist(const std::string &fileName) {
    songEntryList entries;
    playlistManager::lineCounts counts;
    try {
        manager().loadPlaylist(fileName, entries, &counts);
    } catch (const std::runtime_error &) {
        return;
    }
    if (counts.unnamed > counts.named)
        throw std::runtime_error("File " + fileName + " is not a playlist: " + std::to_string(counts.unnamed) +
                                 " of its " + std::to_string(counts.named + counts.unnamed) + " lines name no file");
}

// "entry0", "entry1", ... up to the first one that is absent or empty.
std::list<std::string> entryValues(const apiParams &params) {
    std::list<std::string> values;
    for (uint64_t i = 0;; ++i) {
        std::string value = paramValue(params, "entry" + std::to_string(i));
        if (value.empty()) return values;
        values.push_back(std::move(value));
    }
}

void addplaylist(apiExchange &exchange, apiParams &params) {
    runApiOp("addplaylist", exchange, params, [&](std::string &) {
        const std::string name = paramValue(params, "name");
        const std::string format = paramValue(params, "format");
        const bool calculateGain = paramValue(params, "calcrg") == "1";
        if (name.empty()) throw std::runtime_error("Name is missing");
        if (holdsLineBreakOrNul(name)) throw std::runtime_error("Name cannot hold a line break or NUL");
        if (format == "file") {
            const std::string fileName = paramValue(params, "filename");
            if (fileName.empty()) throw std::runtime_error("Missing filename");
            if (holdsLineBreakOrNul(fileName)) throw std::runtime_error("Filename cannot hold a line break or NUL");
            refuseNonPlaylist(fileName);
            manager().registerPlaylist(name, fileName, calculateGain);
        } else if (format == "list") {
            const std::list<std::string> entries = entryValues(params);
            if (entries.empty()) throw std::runtime_error("Entry list is empty");
            manager().addPlaylist(name, entries, calculateGain);
        } else {
            throw std::runtime_error("Unknown format type " + format);
        }
    });
}

void deleteplaylist(apiExchange &exchange, apiParams &params) {
    runApiOp("deleteplaylist", exchange, params, [&](std::string &) {
        const std::string name = paramValue(params, "name");
        if (name.empty()) throw std::runtime_error("Name is missing");
        // The manager removes only its own list files and reports a removal that failed.
        manager().deletePlaylist(name, paramValue(params, "deletefile") == "1");
    });
}

} // namespace

void addPlaylistOps(apiOpMap &table) {
    table["listplaylists"] = listplaylists;
    table["playlistdata"] = playlistdata;
    table["addplaylist"] = addplaylist;
    table["deleteplaylist"] = deleteplaylist;
}
