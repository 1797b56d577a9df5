// The calendar file: reading it whole into events, writing it back atomically.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "control/calendar/calendar_manager.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/xml.h"

namespace {

const std::string kTag = "[CALENDARMGR] ";

struct fileCloser {
    void operator()(FILE *f) const {
        if (f) std::fclose(f);
    }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;

std::string attr(const xmlNode *n, const char *name) { return n->getAttributeOr(name, ""); }

const xmlNode *firstChild(const xmlNode *n, const char *name) {
    for (const xmlNode *c : n->children())
        if (c->name() == name) return c;
    return nullptr;
}

} // namespace

bool calendarManager::load(const std::string &fileName) {
    stackLock sl(*this);
    return loadLocked(fileName);
}

bool calendarManager::loadLocked(const std::string &fileName) {
    clear();
    m_unloadedFile.clear();
    bool exists = true;
    try {
        filePtr f(std::fopen(fileName.c_str(), "rb"));
        if (!f) {
            exists = errno != ENOENT;
            throw std::runtime_error("could not open file.");
        }
        if (std::fseek(f.get(), 0, SEEK_END) != 0) throw std::runtime_error("could not seek to end of file.");
        long size = std::ftell(f.get());
        if (size < 0) throw std::runtime_error("could not get file size.");
        if (size > maxFileSize) throw std::runtime_error("file is too large.");
        if (std::fseek(f.get(), 0, SEEK_SET) != 0) throw std::runtime_error("could not seek to beginning of file.");
        std::string buffer(static_cast<size_t>(size), '\0');
        if (size > 0 && std::fread(buffer.data(), 1, buffer.size(), f.get()) != buffer.size())
            throw std::runtime_error("error reading from file.");
        f.reset();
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

bool calendarManager::save(const std::string &fileName) {
    stackLock sl(*this);
    if (!m_unloadedFile.empty() && m_unloadedFile == fileName) {
        ELOG(kTag + "Calendar file (" + fileName + ") was not loaded; it is not overwritten");
        return false;
    }
    try {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
        for (auto &kv : m_events) text += kv.second->writeXML(true).hideAsString();
        text += "</eventlist>\n";

        const std::string openError = "Could not open file.";
        const std::string ioError = "I/O error writing to file";
        struct stat st;
        bool exists = ::stat(fileName.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            // A device or pipe is written in place; a rename would replace it.
            filePtr f(std::fopen(fileName.c_str(), "wb"));
            if (!f) throw std::runtime_error(openError);
            if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0)
                throw std::runtime_error(ioError);
            if (std::fclose(f.release()) != 0) throw std::runtime_error(ioError);
            return true;
        }
        // Through a symbolic link the file it points at is replaced.
        std::string target = fileName;
        if (char *real = realpath(fileName.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        std::string tmp = dir + "." + base + ".XXXXXX";
        int fd = mkstemp(tmp.data());
        if (fd < 0) throw std::runtime_error(openError);
        mode_t mode = exists ? (st.st_mode & 07777) : 0644;
        FILE *raw = fdopen(fd, "wb");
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
            if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0 ||
                fsync(fileno(f.get())) != 0)
                throw std::runtime_error(ioError);
            if (std::fclose(f.release()) != 0) throw std::runtime_error(ioError);
            if (std::rename(tmp.c_str(), target.c_str()) != 0) throw std::runtime_error(ioError);
        } catch (...) {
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
