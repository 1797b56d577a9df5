// Reading playlist files (plain lists, PLS, the ".lst" lists the manager writes) into
// song entries, the main-playlist cache, and writing list files for the admin API.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "sources/playlist/playlist_manager.h"

namespace {

const char kTag[] = "[PLAYLISTMGR] ";

bool playlistDebug() { return gConfig.playlistdebug(); }

// fgets' buffer: a longer line arrives in pieces of 1023 bytes, each taken as a line.
constexpr size_t kLineBuffer = 1024;

// The byte-order mark that may open the first line.
const char kBom[] = "\xEF\xBB\xBF";

// PLS file indexes beyond this (either sign) are refused: no playlist holds a million
// entries, and the index that is expected next (found + 1) stays far from int's end.
constexpr long kMaxPlsIndex = 1000000;

// The index as atoi reads it (leading blanks, a sign, digits), but saturating just
// beyond kMaxPlsIndex instead of overflowing.
long plsIndex(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value <= kMaxPlsIndex) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

// A line of the file as a warning shows it: cut, as all outside text in the log.
std::string shownLine(const std::string &line) {
    return line.size() > loggedPathBytes ? line.substr(0, loggedPathBytes) : line;
}

} // namespace

bool isRemoteAppLine(const std::string &text) { return text.size() >= 2 && text[0] == '#' && text[1] == '!'; }

void playlistManager::loadPlaylist(const std::string &path, songEntryList &entries, lineCounts *quiet) {
    ILOG(std::string(kTag) + "Playlist load from file " + path);
    const std::string root = prefixThroughLast(uniString::utf8(path), "/").hideAsString();
    const bool debug = playlistDebug() && !quiet;
    if (debug) DLOG(std::string(kTag) + "Root path is " + root);

    stackLock cacheLock(m_cacheMutex);
    const bool isMain = path == m_mainPlaylistPath;
    if (isMain && m_cacheValid) {
        ILOG(std::string(kTag) + "Loading playlist from cache");
        entries.insert(entries.end(), m_cachedEntries.begin(), m_cachedEntries.end());
        return;
    }

    FILE *f = openRegularFile(path);
    if (!f) throw std::runtime_error("no playlist file found " + path);

    songEntryList read;
    bool firstLine = true;
    bool pls = false;
    int expectedIndex = 1;
    size_t lineNumber = 0; // of the pieces fgets gives, as they are taken for lines
    char buffer[kLineBuffer];
    while (true) {
        std::memset(buffer, 0, sizeof buffer);
        if (!std::fgets(buffer, sizeof buffer, f)) break;
        ++lineNumber;
        std::string line(buffer, std::strlen(buffer));
        const bool wasFirst = firstLine;
        firstLine = false;
        if (line.empty()) continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (wasFirst && line.size() > 2 && line.compare(0, 3, kBom) == 0) line.erase(0, 3);
        if (line.empty()) continue;
        if (line == "###!EOF") break;
        if (line[0] == '#' && !(line.size() > 1 && line[1] == '!')) continue;
        if (line == "[playlist]") {
            pls = true;
            if (debug) DLOG(std::string(kTag) + "List is in PLS format");
            continue;
        }
        if (pls) {
            size_t eq = line.find('=');
            size_t file = line.find("File");
            if (eq == std::string::npos || file == std::string::npos || file > eq) continue;
            size_t digits = file + 4;
            const long found = plsIndex(line.substr(digits, eq > digits ? eq - digits : 0));
            if (found > kMaxPlsIndex || found < -kMaxPlsIndex) {
                WLOG(std::string(kTag) + "Playlist file index out of range in line " + tos(lineNumber) + " of " + path +
                     ", line skipped: " + shownLine(line));
                continue;
            }
            const int index = static_cast<int>(found);
            if (index != expectedIndex)
                WLOG(std::string(kTag) + "Inconsistency parsing playlist file. Expected file index " +
                     tos(expectedIndex) + " but found " + tos(index));
            expectedIndex = index + 1;
            line = line.substr(eq + 1);
            if (debug) DLOG(std::string(kTag) + "Playlist file extracted path is " + line);
        }
        if (line.empty()) continue;
        if (isRemoteAppLine(line)) {
            if (debug) {
                DLOG(std::string(kTag) + "Remote application entry");
                DLOG(std::string(kTag) + line);
            }
            read.emplace_back(line);
            if (quiet) ++quiet->named;
            continue;
        }
        if (line[0] != '/') {
            line = root + line;
            if (debug) DLOG(std::string(kTag) + "Relative path expanded to " + line);
        }
        // A line that names an existing file is that file, whatever its name holds ('[',
        // '?' and '*' are common in song titles); only a line naming none is a pattern.
        std::vector<std::string> files = fileExistsStd(line) ? std::vector<std::string>{line} : globFiles(line);
        if (quiet) ++(files.empty() ? quiet->unnamed : quiet->named);
        if (files.empty() && !quiet) {
            WLOG(std::string(kTag) + "The playlist entry " + line + " generated no entries");
            continue;
        }
        for (const std::string &file : files) {
            if (debug) DLOG(std::string(kTag) + "New entry " + file);
            read.emplace_back(file);
        }
    }
    std::fclose(f);

    if (isMain && !m_cacheValid) {
        ILOG(std::string(kTag) + "Caching playlist " + path);
        m_cachedEntries = read;
        m_cacheValid = true;
    }
    entries.insert(entries.end(), read.begin(), read.end());
    ILOG(std::string(kTag) + "Load complete");
}

namespace {

// Why a line handed in through the API cannot go into a list file, or empty.
std::string refusalOf(const std::string &line, size_t number, bool first) {
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "Playlist line " + tos(number) + " holds a line break or NUL";
    std::string body = line;
    if (first && body.compare(0, 3, kBom) == 0) body.erase(0, 3);
    size_t eq = body.find('=');
    if (isRemoteAppLine(body) || (eq != std::string::npos && isRemoteAppLine(body.substr(eq + 1))))
        return "Playlist line " + tos(number) +
               " would run a program; remote applications come only from playlist files on disk";
    return std::string();
}

// Tries with another number before giving up on a crowded archive.
constexpr int kMaxNameAttempts = 1000;

} // namespace

void playlistManager::addPlaylist(const std::string &name, const std::list<std::string> &lines,
                                  bool calculateGain) {
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw std::runtime_error("Playlist name " + name + " may not contain '/' or NUL");
    size_t number = 1;
    for (const std::string &line : lines) {
        std::string why = refusalOf(line, number, number == 1);
        if (!why.empty()) throw std::runtime_error(why);
        ++number;
    }

    std::string directory;
    {
        stackLock l(m_mutex);
        directory = m_archiveDirectory;
    }

    std::string fileName;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxNameAttempts && fd < 0; ++attempt) {
        fileName = directory + name + "_" + tos(playlistRandom()) + ".lst";
        fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw std::runtime_error("could not open file " + fileName + " for writing");

    bool ok = true;
    for (const std::string &line : lines) {
        std::string bytes = line + "\r\n";
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (!ok) break;
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(fileName.c_str());
        throw std::runtime_error("error writing to file " + fileName);
    }
    registerPlaylist(name, fileName, calculateGain);
}
