// The configuration file: loading key=value lines with include files, and writing the
// whole configuration back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "config/config.h"
#include "foundation/utilities.h"

namespace {

struct fileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;

std::string notFound(const std::string &name) {
    return "[CONFIG] Could not find `" + name + "' - loading will be aborted";
}

// Opens a file to load, refusing anything but a regular file. Opened without blocking,
// so that a FIFO without a writer cannot hang the load.
filePtr openRegular(const std::string &name, bool &notRegular) {
    notRegular = false;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        notRegular = true;
        ::close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) ::close(fd);
    return filePtr(f);
}

enum class lineRead { line, end, tooLong };

// One line with its line feed (the last one may have none), at most maxLength bytes.
// A longer line is read to its end without being kept (tooLong), so that the lines
// after it still count and load.
lineRead readLine(FILE *f, std::string &line, size_t maxLength) {
    line.clear();
    int c;
    while ((c = getc_unlocked(f)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') return lineRead::line;
        if (line.size() > maxLength) {
            line.clear();
            while ((c = getc_unlocked(f)) != EOF && c != '\n') {
            }
            return lineRead::tooLong;
        }
    }
    return line.empty() ? lineRead::end : lineRead::line;
}

bool inDoubleQuotes(const std::string &v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

bool hasEdgeBlanks(const std::string &v) { return !v.empty() && stripWhitespace(v) != v; }

// The loader strips the blanks around a value, so a value with edge blanks is written in
// double quotes, and so is one that is itself in double quotes (else reading would take
// its own quotes off). Every other value, those an operator types among them, is
// written as it is.
std::string valueForFile(const std::string &v) {
    return hasEdgeBlanks(v) || inDoubleQuotes(v) ? '"' + v + '"' : v;
}

// What valueForFile wrote: the quotes come off only where the writer would have put
// them, so a hand-written value in quotes ("Rock") keeps them as it always did.
std::string valueFromFile(const std::string &v) {
    if (!inDoubleQuotes(v)) return v;
    const std::string inner = v.substr(1, v.size() - 2);
    return hasEdgeBlanks(inner) || inDoubleQuotes(inner) ? inner : v;
}

} // namespace

std::vector<std::string> config::loadConfig(const std::vector<std::string> &words) {
    if (words.empty()) return {};
    {
        stackLock sl(*this);
        m_configFileNames.clear();
    }
    loadConfigFile(words[0]);
    return std::vector<std::string>(words.begin() + 1, words.end());
}

void config::loadConfigFile(const std::string &name) {
    stackLock sl(*this);
    m_filesLoaded = 0;
    // What depends on the whole configuration is settled once, after the file and all
    // its includes, so an include placed early cannot decide it.
    if (loadOneFile(name, 0)) settleAfterLoad();
}

bool config::loadOneFile(const std::string &name, int depth) {
    m_configFileNames.push_back(name);
    ++m_filesLoaded;
    bool notRegular = false;
    filePtr f(openRegular(name, notRegular));
    if (!f) {
        m_loadMessages.push_back(notRegular ? "[CONFIG] Could not read `" + name + "' (not a regular file) - loading will be aborted"
                                            : notFound(name));
        if (m_log.empty()) log_assign(0, "1");
        return false;
    }

    // Lines are read whole up to a bound: a file without line ends cannot take all
    // memory.
    std::string line;
    int lineNo = 0;
    for (;;) {
        const lineRead r = readLine(f.get(), line, maxLineLength);
        if (r == lineRead::end) break;
        ++lineNo;
        if (r == lineRead::tooLong) {
            m_loadMessages.push_back("[CONFIG] Line " + tos<int>(lineNo) + " of `" + name + "' is longer than " +
                                     tos<unsigned int>(maxLineLength) + " bytes - it is not loaded");
            continue;
        }
        loadLine(line, lineNo, depth, name);
    }
    if (ferror(f.get())) m_loadMessages.push_back("[CONFIG] Could not read `" + name + "' - loading will be aborted");
    return true;
}

void config::loadLine(std::string line, int lineNo, int depth, const std::string &file) {
    // Every message names the line and the file (an include's name, not the main one's).
    const std::string at = tos<int>(lineNo) + " of `" + file + "'";
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return;
    line.erase(0, start);
    if (line[0] == ';' || line[0] == '[' || line[0] == '#') return;

    size_t sep = line.find_first_of("=\r");
    if (sep == std::string::npos) {
        m_loadMessages.push_back("[CONFIG] Invalid statement on line " + at + ": it has no \"=\"");
        return;
    }
    std::string key = line.substr(0, sep);
    if (key.size() >= 3 && key.compare(0, 3, "\xEF\xBB\xBF") == 0) key.erase(0, 3);

    std::string name = key;
    int index = 0;
    if (key.find('_') != std::string::npos) {
        std::vector<std::string> pieces;
        tokenizeByChar(pieces, key, '_');
        name = pieces.empty() ? std::string() : pieces[0];
        if (pieces.size() > 1) textToInt(stripWhitespace(pieces[1]), index);
    }
    name = toLower(stripWhitespace(name));

    auto row = optionTable.find(name);
    if (row == optionTable.end()) {
        const std::string written = stripWhitespace(key);
        m_loadMessages.push_back("[CONFIG] Invalid item on line " + at + ": " +
                                 (written.empty() ? std::string("the line names no option")
                                                  : shownValue(written) + " is no option"));
        return;
    }
    // A negative or huge index is a typing error, and would otherwise grow a list to it.
    if (index < 0 || uint32_t(index) > maxKeyIndex) {
        m_loadMessages.push_back("[CONFIG] Invalid item on line " + at + ": index " + tos<int>(index) + " of " +
                                 name + " is outside 0 to " + tos<unsigned int>(maxKeyIndex));
        return;
    }
    std::string value = valueFromFile(stripWhitespace(line.substr(sep + 1)));

    if (name == "include") {
        if (depth >= maxIncludeDepth)
            m_loadMessages.push_back("[CONFIG] Include of `" + value + "' on line " + at +
                                     " is nested too deeply - it will not be loaded");
        else if (m_filesLoaded >= maxLoadFiles)
            m_loadMessages.push_back("[CONFIG] Include of `" + value + "' on line " + at + " would read more than " +
                                     tos<int>(maxLoadFiles) + " files - it will not be loaded");
        else
            loadOneFile(value, depth + 1);
        return;
    }
    const optionEntry &e = row->second;
    const std::string why = (this->*e.m_assign)(uint32_t(index), value);
    const bool endpointKey = e.m_scope == scopeEndpoint;
    if (why.empty()) {
        if (endpointKey) {
            auto refused = m_refusedEndpointValues.find(uint32_t(index));
            if (refused != m_refusedEndpointValues.end()) {
                refused->second.erase(name);
                if (refused->second.empty()) m_refusedEndpointValues.erase(refused);
            }
        }
        return;
    }
    // The option keeps what it had: an earlier line's value or its default.
    const std::string shownKey = (this->*e.m_isMulti)() ? name + "_" + tos<int>(index) : name;
    m_loadMessages.push_back("[CONFIG] Invalid value on line " + at + ": " + shownKey + "=" + shownValue(value) +
                             " is " + why + " - " + shownKey + " keeps " + (this->*e.m_valueString)(uint32_t(index)));
    if (!endpointKey) return;
    // An output run on the kept value would go to another server or at another rate
    // than the operator wrote: the endpoint is refused at start-up instead.
    m_refusedEndpointValues[uint32_t(index)][name] = refusedValue{shownKey, value, why + " (line " + at + ")"};
    // The endpoints are counted by the values of outprotocol: a refused one must still
    // count its endpoint, or that endpoint would silently not exist.
    if (name == "outprotocol" && m_outprotocol.size() <= uint32_t(index))
        outprotocol_set(uint32_t(index), optionValue(m_outprotocol, uint32_t(index), int32_t(1)));
}

void config::settleAfterLoad() {
    const uint32_t count = endpointCountLocked();
    for (uint32_t i = 0; i < count; ++i)
        if (optionValue(m_endpointname, i, std::string()).empty())
            endpointname_set(i, "endpoint" + tos<unsigned int>(i));

    if (m_log.empty()) log_assign(0, "1");
    if (m_logfile.empty() || m_logfile[0].empty() || toLower(m_logfile[0]) == "none" ||
        toLower(m_logfile[0]) == "/dev/null")
        log_assign(0, "0");

    for (uint32_t i = 0; i < m_playlistfilename.size(); ++i)
        if (m_playlistfilename[i].empty() || optionValue(m_playlistfilepath, i, std::string()).empty())
            m_loadMessages.push_back("[CONFIG] Playlist entry " + tos<unsigned int>(i) +
                                     " has no name or no file path - it is skipped");
}

bool config::lineFits(const std::string &key, const std::string &value) {
    return key.size() + 1 + valueForFile(value).size() <= maxLineLength;
}

void config::writeConfigLine(const std::string &key, const std::string &value, FILE *f, const std::string &name) {
    const std::string ioError = "I/O error writing to file " + name;
    // The loader splits at line feeds, so such a value would come back as other lines.
    if (value.find('\n') != std::string::npos)
        throw std::runtime_error(ioError + ": the value of " + key + " holds a line break");
    auto put = [&](const char *p, size_t n) {
        if (n && fwrite(p, 1, n, f) != n) throw std::runtime_error(ioError);
    };
    const std::string written = valueForFile(value);
    // The loader skips a longer line: the value would be lost at the next start.
    if (!lineFits(key, value))
        throw std::runtime_error(ioError + ": the value of " + key + " is longer than a line of the file may be (" +
                                 tos<unsigned int>(maxLineLength) + " bytes)");
    put(key.data(), key.size());
    put("=", 1);
    put(written.data(), written.size());
    put("\n", 1);
}

void config::writeAllLines(FILE *f, const std::string &name, const playlistTable &playlists, const djTable &djs) {
    // These come from the managers' tables, which hold the current accounts and playlists.
    static const std::set<std::string> fromTables = {"playlistfilename", "playlistfilepath", "djlogin",
                                                     "djpassword", "djpriority"};
    std::map<std::string, std::string> pending = m_pendingChanges;
    for (const auto &row : optionTable) {
        if (fromTables.count(row.first)) continue;
        const optionEntry &e = row.second;
        auto p = pending.find(row.first);
        if (row.first == "include") {
            // An include line is read as a file to load, never stored (and the option
            // is not deferred): an empty one would only make every later start
            // complain of a file without a name.
            const std::string v = (this->*e.m_valueString)(0);
            if (!v.empty()) writeConfigLine(row.first, v, f, name);
        } else if (p != pending.end()) {
            writeConfigLine(row.first, p->second, f, name);
            pending.erase(p);
        } else if (!(this->*e.m_isMulti)()) {
            writeConfigLine(row.first, (this->*e.m_valueString)(0), f, name);
        } else {
            const uint32_t n = (this->*e.m_count)();
            for (uint32_t i = 0; i < n; ++i)
                writeConfigLine(row.first + "_" + tos<unsigned int>(i), (this->*e.m_valueString)(i), f, name);
        }
    }
    for (const auto &p : pending)
        if (!fromTables.count(p.first)) writeConfigLine(p.first, p.second, f, name);

    unsigned int j = 0;
    for (const auto &pl : playlists) {
        // The loader skips such an entry (with a warning at every start): the main
        // playlist stands in the manager's registry without a name when none is set.
        if (pl.first.empty() || pl.second.empty()) continue;
        writeConfigLine("playlistfilename_" + tos<unsigned int>(j), pl.first, f, name);
        writeConfigLine("playlistfilepath_" + tos<unsigned int>(j), pl.second, f, name);
        ++j;
    }
    j = 0;
    for (const auto &dj : djs) {
        writeConfigLine("djlogin_" + tos<unsigned int>(j), dj.first, f, name);
        writeConfigLine("djpassword_" + tos<unsigned int>(j), dj.second.m_password, f, name);
        writeConfigLine("djpriority_" + tos<unsigned int>(j), tos<int>(dj.second.m_priority), f, name);
        ++j;
    }
}

void config::writeConfig() {
    // Built (each under the lock) before writeConfig takes the lock again.
    playlistTable playlists = playlistTableFromConfig();
    djTable djs = djTableFromConfig();
    writeConfig(playlists, djs);
}

void config::writeConfig(const playlistTable &playlists, const djTable &djs) {
    stackLock sl(*this);
    const std::string name = m_configFileNames.empty() ? std::string() : m_configFileNames[0];
    const std::string cannotOpen = "Cannot open config file " + name + " for writing";
    const std::string ioError = "I/O error writing to file " + name;
    if (name.empty()) throw std::runtime_error(cannotOpen);

    struct stat st;
    if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or pipe named as the configuration is written in place: replacing
        // it by rename would put a plain file where the device was.
        filePtr f(fileOpen(uniString::utf8(name), "wb"));
        if (!f) throw std::runtime_error(cannotOpen);
        writeAllLines(f.get(), name, playlists, djs);
        if (fflush(f.get()) != 0) throw std::runtime_error(ioError);
        if (fclose(f.release()) != 0) throw std::runtime_error(ioError);
        return;
    }

    // Through a symbolic link the file it points at is the one replaced.
    std::string target = name;
    if (char *real = realpath(name.c_str(), nullptr)) {
        target = real;
        free(real);
    }
    std::string tmp = prefixThroughLast(uniString::utf8(target), "/").hideAsString() + "." +
                      fileNameOf(uniString::utf8(target)).hideAsString() + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error(cannotOpen);
    FILE *raw = fdopen(fd, "wb");
    if (!raw || fchmod(fd, 0600) != 0) {
        if (raw)
            fclose(raw);
        else
            close(fd);
        unlink(tmp.c_str());
        throw std::runtime_error(cannotOpen);
    }
    filePtr f(raw);
    try {
        writeAllLines(f.get(), name, playlists, djs);
        if (fflush(f.get()) != 0 || fsync(fileno(f.get())) != 0) throw std::runtime_error(ioError);
        if (fclose(f.release()) != 0) throw std::runtime_error(ioError);
        if (rename(tmp.c_str(), target.c_str()) != 0) throw std::runtime_error(ioError);
    } catch (...) {
        f.reset();
        unlink(tmp.c_str());
        throw;
    }
}
