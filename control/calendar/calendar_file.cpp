// The calendar file: reading it whole into events, writing it back atomically.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/calendar/calendar_manager.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/xml.h"

namespace {

// Prefixes the log lines of loading and saving.
const std::string kTag = "[CALENDARMGR] ";

// Lets a unique_ptr own a stdio stream, so the throws in loadLocked and save need no fclose of
// their own. Closing the stream closes the descriptor under it as well.
struct fileCloser {
    void operator()(FILE *f) const {
        if (f) std::fclose(f);
    }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;

// A missing attribute reads as empty text, which the add methods replace where they have a
// default: an absent repeat becomes "0", an absent priority of a relay "1".
std::string attr(const xmlNode *n, const char *name) { return n->getAttributeOr(name, ""); }

// Looks at direct children only and gives the first match; a second tag of the same name is
// ignored. The null for no match has to be tested by the caller.
const xmlNode *firstChild(const xmlNode *n, const char *name) {
    for (const xmlNode *c : n->children())
        if (c->name() == name) return c;
    return nullptr;
}

// Links followed to the file a calendar name leads to, as many as the kernel follows.
constexpr int kMaxLinkHops = 40;

// The file that path leads to through symbolic links (path itself when it is none),
// which may not exist; "" when the links go round or too deep. A relative link is
// taken from the folder of the link.
std::string linkTarget(std::string path) {
    // The loop looks 41 times but follows 40 links: after the fortieth, the last look (hop 40) may
    // still find a plain file and return it. A forty-first link ends the loop with "".
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st;
        // A path that lstat cannot find is returned as it is, so a link to a file not yet written
        // still yields the name to create.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string to(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
        // readlink adds no terminator and cuts a long target silently. A result that fills the
        // buffer may be cut, so it counts as a failure and not as a path.
        if (n <= 0 || static_cast<size_t>(n) >= to.size()) return std::string();
        to.resize(static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        // With path "/etc/cal.xml" and link text "data/c.xml" the next path is "/etc/data/c.xml".
        // Absolute link text replaces the path whole, and so does a link named without a folder,
        // since both names then start from the working directory.
        path = to.front() == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
    return std::string();
}

// A path that cannot be examined counts as no link, which leaves the error to the open that
// follows.
bool isSymbolicLink(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Declared ahead because calendarFileRefusal, outside the unnamed namespace, calls it before its
// body appears.
std::string fileRefusal(const std::string &path, mode_t *mode);

} // namespace

// Answers whether path may be overwritten by a calendar: "" means yes, other text is the reason
// for a refusal, worded to follow "it is not overwritten:" in a log line. Both out pointers may be
// null. They are given defaults first, so a file that does not exist yet gets mode 0644 and its
// own path as target.
std::string calendarFileRefusal(const std::string &path, mode_t *mode, std::string *target) {
    if (mode) *mode = 0644;
    if (target) *target = path;
    if (!isSymbolicLink(path)) return fileRefusal(path, mode);
    // A calendar kept elsewhere through a link is saved there, as long as what the
    // link leads to is a calendar too (or nothing yet).
    const std::string to = linkTarget(path);
    if (to.empty()) return "it is a symbolic link that leads through too many links";
    // Set before the check, so the caller replaces the file at the end of the links and the link
    // itself survives a save.
    if (target) *target = to;
    const std::string why = fileRefusal(to, mode);
    return why.empty() ? why : "it is a symbolic link to " + to + " and " + why;
}

namespace {

// The checks of calendarFileRefusal on a file that is not followed if it is a link.
std::string fileRefusal(const std::string &path, mode_t *mode) {
    // O_NOFOLLOW makes a link fail with ELOOP even if it was put there after linkTarget looked.
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY keeps a
    // terminal device from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Nothing there means nothing to lose, so saving may create the file.
        if (errno == ENOENT) return std::string();
        if (errno == ELOOP) return "it is a symbolic link";
        return std::string("it cannot be read (") + std::strerror(errno) + ")";
    }
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::string("it cannot be examined (") + std::strerror(errno) + ")";
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_size > calendarManager::maxFileSize)
        why = "it is too large to be a calendar";
    std::string bytes;
    if (why.empty()) {
        // Permission bits are handed back so that save can give them to the replacement file; the
        // file type bits are masked off.
        if (mode) *mode = st.st_mode & 07777;
        // The size from fstat is compared with what was read, so a file that shrinks in between is
        // refused and not judged by a part of its text.
        if (!readUpTo(fd, static_cast<size_t>(st.st_size), bytes) || bytes.size() != static_cast<size_t>(st.st_size))
            why = "it cannot be read whole";
    }
    ::close(fd);
    if (!why.empty() || bytes.empty()) return why; // an empty file holds nothing to lose
    try {
        // The tree serves this check alone and is freed on each way out, including a throw.
        std::unique_ptr<xmlNode> root(xmlParse(bytes.data(), bytes.size()));
        if (!root || root->name() != "eventlist") return "it is not a calendar document";
    } catch (const std::exception &e) {
        return std::string("it is not a calendar document (") + e.what() + ")";
    }
    return std::string();
}

} // namespace

// Takes the manager's lock and leaves the work to loadLocked, which takes none itself and relies
// on its caller holding it.
bool calendarManager::load(const std::string &fileName) {
    stackLock sl(*this);
    return loadLocked(fileName);
}

// Replaces the calendar by the content of fileName. The old events go first, so a failed load
// leaves an empty calendar and not the former one. On failure of a file that exists, its name is
// remembered in m_unloadedFile, which makes save refuse that name.
bool calendarManager::loadLocked(const std::string &fileName) {
    clear();
    m_unloadedFile.clear();
    // Turns false only when the open reports ENOENT. Other failures count as an existing file
    // whose content must not be replaced by the now empty calendar.
    bool exists = true;
    try {
        // Only a link goes through the full refusal check; a plain file is examined by the steps
        // below. A link to a missing file passes here and then fails in the open with ENOENT, so a
        // later save may still create it.
        if (isSymbolicLink(fileName)) {
            const std::string refusal = calendarFileRefusal(fileName);
            if (!refusal.empty()) throw std::runtime_error("is refused: " + refusal + ".");
        }
        // Opened without blocking, so that a FIFO named as the calendar cannot hang the
        // start-up; only a regular file is read.
        const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            exists = errno != ENOENT;
            throw std::runtime_error("could not open file.");
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw std::runtime_error("it is not a regular file.");
        }
        // From here the stream owns the descriptor. If fdopen fails it owns nothing, which is why
        // that branch closes fd by hand.
        filePtr f(::fdopen(fd, "rb"));
        if (!f) {
            ::close(fd);
            throw std::runtime_error("could not open file.");
        }
        if (std::fseek(f.get(), 0, SEEK_END) != 0) throw std::runtime_error("could not seek to end of file.");
        long size = std::ftell(f.get());
        if (size < 0) throw std::runtime_error("could not get file size.");
        // Checked before the buffer is allocated, so the file's size cannot demand more memory
        // than the limit.
        if (size > maxFileSize) throw std::runtime_error("file is too large.");
        if (std::fseek(f.get(), 0, SEEK_SET) != 0) throw std::runtime_error("could not seek to beginning of file.");
        std::string buffer(static_cast<size_t>(size), '\0');
        if (size > 0 && std::fread(buffer.data(), 1, buffer.size(), f.get()) != buffer.size())
            throw std::runtime_error("error reading from file.");
        f.reset();
        // The tree is kept in m_document and belongs to the manager; clear() deletes it.
        m_document = xmlParse(buffer.data(), buffer.size());
        if (!m_document) throw std::runtime_error("xml parse failed");
        readEntries();
        return true;
    } catch (const std::exception &e) {
        ELOG(kTag + "Could not load calendar file (" + fileName + ") " + e.what());
    } catch (...) {
        ELOG(kTag + "Could not load calendar file (" + fileName + ") due to an unknown exception");
    }
    // Whatever was read of a file that failed is not kept half-loaded.
    clear();
    if (exists) m_unloadedFile = fileName;
    return false;
}

// Turns each event element into a calendar event through the add methods, which assign fresh ids.
// A bad entry is logged with its number, counted from 0, and skipped, so the rest of the file
// still loads.
void calendarManager::readEntries() {
    std::vector<xmlNode *> entries = findNodes(m_document, "/eventlist/event");
    for (size_t i = 0; i < entries.size(); ++i) {
        const xmlNode *ev = entries[i];
        const std::string number = tos(i);
        const std::string type = attr(ev, "type");
        const xmlNode *cal = firstChild(ev, "calendar");
        if (!cal) {
            ELOG(kTag + "Bad entry. missing calendar node. Entry number " + number);
            continue;
        }
        const std::string startDate = attr(cal, "startdate"), endDate = attr(cal, "enddate"),
                          startTime = attr(cal, "starttime"), duration = attr(cal, "duration"),
                          timeOffset = attr(cal, "timeoffset"), repeat = attr(cal, "repeat");
        try {
            if (type == "playlist") {
                const xmlNode *p = firstChild(ev, "playlist");
                if (!p) {
                    ELOG(kTag + "Bad entry. Missing playlist subtag for entry number " + number);
                } else if (p->text().empty()) {
                    ELOG(kTag + "Bad entry. playlist is empty. Entry number " + number);
                } else {
                    // The plain add method is called, not the one ending in Locked, because load
                    // already holds the manager's lock.
                    addPlaylistEvent(startDate, endDate, startTime, duration, timeOffset, repeat, attr(p, "loopatend"),
                                     attr(p, "shuffle"), attr(p, "priority"), uniString::utf8(p->text()));
                }
            } else if (type == "relay") {
                const xmlNode *r = firstChild(ev, "relay");
                if (!r)
                    ELOG(kTag + "Bad entry. Missing relay subtag for entry number " + number);
                else
                    addRelayEvent(startDate, endDate, startTime, duration, timeOffset, repeat, attr(r, "url"),
                                  attr(r, "priority"));
            } else if (type == "dj") {
                const xmlNode *d = firstChild(ev, "dj");
                if (!d) {
                    ELOG(kTag + "Bad entry. Missing dj subtag for entry number " + number);
                } else if (d->text().empty()) {
                    ELOG(kTag + "Bad entry. dj name is empty for entry number " + number);
                } else {
                    addDjEvent(startDate, endDate, startTime, duration, timeOffset, repeat, attr(d, "archive"),
                               attr(d, "priority"), uniString::utf8(d->text()));
                }
            } else {
                ELOG(kTag + "Bad entry type (" + type + ") for entry number " + number);
            }
        } catch (const std::runtime_error &e) {
            ELOG(kTag + e.what());
        }
    }
}

// Writes the new text to a temporary file and renames it over the target, so a reader sees the old
// calendar or the new one whole. Returns false, with a log line, on refusal or error.
bool calendarManager::save(const std::string &fileName) {
    stackLock sl(*this);
    // Compared as plain text, so saving under a different name is still allowed after a failed
    // load.
    if (!m_unloadedFile.empty() && m_unloadedFile == fileName) {
        ELOG(kTag + "Calendar file (" + fileName + ") was not loaded; it is not overwritten");
        return false;
    }
    try {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
        // The whole text is built in memory before the disk is touched; a throw in writeXML leaves
        // the old file as it was.
        for (auto &kv : m_events) text += kv.second->writeXML(true).hideAsString();
        text += "</eventlist>\n";

        const std::string openError = "Could not open file.";
        const std::string ioError = "I/O error writing to file";
        mode_t mode = 0644;
        std::string target;
        const std::string refusal = calendarFileRefusal(fileName, &mode, &target);
        if (!refusal.empty()) {
            ELOG(kTag + "Calendar file (" + fileName + ") is not overwritten: " + refusal);
            return false;
        }
        // The file checked is replaced, beside itself: a link put there since the check
        // is replaced, not followed.
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        // For target "/srv/cal.xml" the pattern is "/srv/.cal.xml.XXXXXX". The same folder means
        // the same file system, which rename needs to replace the target in one step.
        std::string tmp = dir + "." + base + ".XXXXXX";
        int fd = mkstemp(tmp.data());
        if (fd < 0) throw std::runtime_error(openError);
        FILE *raw = fdopen(fd, "wb");
        // mkstemp creates the file readable by its owner alone, so the mode of the file being
        // replaced has to be set explicitly.
        if (!raw || fchmod(fd, mode) != 0) {
            if (raw)
                std::fclose(raw);
            else
                ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error(openError);
        }
        filePtr f(raw);
        try {
            // fflush moves the stdio buffer to the kernel and fsync moves it to the disk. Both
            // come before the rename, otherwise a crash could leave the calendar's name on a file
            // without its content.
            if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0 ||
                fsync(fileno(f.get())) != 0)
                throw std::runtime_error(ioError);
            // release() gives up ownership first, so the stream is not closed a second time by f.
            // The close is checked because a write error may be reported this late.
            if (std::fclose(f.release()) != 0) throw std::runtime_error(ioError);
            if (std::rename(tmp.c_str(), target.c_str()) != 0) throw std::runtime_error(ioError);
        } catch (...) {
            // Does nothing if the stream was already released. The temporary file is then removed
            // and the target keeps its old content.
            f.reset();
            ::unlink(tmp.c_str());
            throw;
        }
        return true;
    } catch (const std::exception &e) {
        ELOG(kTag + e.what());
    } catch (...) {
        ELOG(kTag + "Unknown exception");
    }
    return false;
}
