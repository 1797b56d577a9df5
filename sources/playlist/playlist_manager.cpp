// The registry, the queue of active playlists, deletion, listing and status, and the
// priority drop directory.
#include "sources/playlist/playlist_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"

// Turns symbolic names into playable lists: activation looks up a name's path, reads that file
// into an activePlaylist and inserts it into the queue by priority, so the front of the queue
// outranks what follows. The main list, calendar lists and dropped lists share this route and
// differ in calendar id, priority and loop flag. A directory scan feeds it too, moving a dropped
// file into the archive, registering it under a generated name and activating it. Deleting a
// registration leaves the queue alone, so a queued list can outlive its name. init has to run
// first, since it sets the directories and main playlist name that the other operations compare
// against.
std::atomic<int> gReloadPlaylistRequest{0};
playlistManager *gPlaylistManager = nullptr;
remoteAppLimits gRemoteAppLimits;
dropFileOps gDropFileOps;

namespace {

const char kTag[] = "[PLAYLISTMGR] ";

// Atomic so that a source can be swapped while another thread draws numbers. Readers load the
// pointer once into a local, so the null test and the call see the same value.
std::atomic<playlistRandomSource> sRandom{nullptr};
std::atomic<playlistClockSource> sClock{nullptr};

bool playlistDebug() { return gConfig.playlistdebug(); }

const char *flag(bool b) { return b ? "1" : "0"; }

// The file name of a path without its last extension.
std::string baseNameOf(const std::string &path) {
    return stripExtension(fileNameOf(uniString::utf8(path))).hideAsString();
}

// An empty directory stays empty instead of becoming "/", which would redirect every path built
// from it to the file system root.
std::string withSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

} // namespace

void setPlaylistRandomSource(playlistRandomSource source) { sRandom.store(source); }
int playlistRandom() {
    playlistRandomSource s = sRandom.load();
    return s ? s() : std::rand();
}
void setPlaylistClockSource(playlistClockSource source) { sClock.store(source); }
time_t playlistNow() {
    playlistClockSource s = sClock.load();
    return s ? s() : ::time(nullptr);
}

// ---- songEntrySet

void songEntrySet::clear() {
    m_current.clear();
    m_next.clear();
    m_lookAhead.clear();
}

// Callers can ask for index 0 without checking that anything follows the current entry; they then
// get an entry with default fields.
songEntry songEntrySet::lookAheadAt(size_t index) const {
    return index < m_lookAhead.size() ? m_lookAhead[index] : songEntry();
}

// ---- activePlaylist

activePlaylist::activePlaylist(const std::string &name, int priority, bool loop, bool shuffle, int calendarId,
                               time_t endTime, const songEntryList &entries)
    : m_name(name), m_priority(priority), m_loop(loop), m_shuffle(shuffle), m_calendarId(calendarId),
      m_endTime(endTime), m_entries(entries) {
    refill();
}

// Shuffles a copy, so m_entries keeps the file's order for later passes. The new pass goes behind
// whatever is still waiting in m_playOrder. With no entries the play order gains nothing, even for
// a looping playlist.
void activePlaylist::refill() {
    songEntryList pass(m_entries);
    if (m_shuffle)
        for (size_t i = 1; i < pass.size(); ++i) {
            // The modulus is i + 1, so an entry may also stay in place. With A B C and random
            // numbers 4 and 5: at i=1, 4 % 2 = 0 exchanges A and B; at i=2, 5 % 3 = 2 leaves C
            // alone, giving B A C.
            size_t j = static_cast<size_t>(playlistRandom()) % (i + 1);
            swapEntries(pass[i], pass[j]);
        }
    m_playOrder.insert(m_playOrder.end(), pass.begin(), pass.end());
}

std::string activePlaylist::debugInfo() const {
    try {
        return " name:" + m_name + " priority:" + tos(m_priority) + " loop:" + flag(m_loop) + " shuffle:" +
               flag(m_shuffle) + " id:" + tos(m_calendarId) + " stop:" + tos(static_cast<long long>(m_endTime));
    } catch (const std::exception &e) {
        return std::string("debugInfo") + " error " + e.what();
    }
}

// ---- playlistManager

playlistManager::playlistManager() = default;

// Both lists hold raw pointers that they own. No mutex is taken here, so the other threads must
// have stopped calling in before the manager is destroyed.
playlistManager::~playlistManager() {
    for (activePlaylist *p : m_queue) delete p;
    for (gainWorkItem *g : m_gainWorkList) delete g;
}

void playlistManager::setEndedReporter(endedReporter reporter) {
    stackLock l(m_mutex);
    m_endedReporter = std::move(reporter);
}

std::string playlistManager::registryText() const {
    std::string s = "Playlist registry\n";
    for (const auto &r : m_registry) s += "name:" + r.first + " path:" + r.second + "\n";
    return s;
}

// Takes no lock itself: the caller must hold the manager's mutex, as queueDescription and the
// activation and deactivation code do.
std::string playlistManager::queueText() const {
    std::string s;
    for (const activePlaylist *p : m_queue) s += p->debugInfo() + "\n";
    return s;
}

std::string playlistManager::queueDescription() {
    stackLock l(m_mutex);
    return queueText();
}

void playlistManager::init(const std::string &mainPlaylistPath, const std::string &priorityDirectory,
                           const std::string &archiveDirectory) {
    stackLock l(m_mutex);
    m_priorityDirectory = withSlash(priorityDirectory);
    m_archiveDirectory = withSlash(archiveDirectory);
    {
        // The cache mutex guards the main playlist's path and name as well. The block ends before
        // registration because loadPlaylist, reached from there and from activation, takes this
        // mutex itself.
        stackLock c(m_cacheMutex);
        m_mainPlaylistPath = mainPlaylistPath;
        m_mainPlaylistName = baseNameOf(mainPlaylistPath);
    }
    try {
        registerPlaylistLocked(m_mainPlaylistName, m_mainPlaylistPath, gConfig.calculatereplaygain());
    } catch (const std::exception &e) {
        // An unreadable main playlist must not end the run (live inputs may still play):
        // it is registered without gain work, and its activation below logs why it failed.
        ELOG(std::string(kTag) + e.what());
        // Without this entry the activation below would stop at "not registered" and hide the real
        // read error. It also lets a later reload find the path once the file is readable.
        m_registry[m_mainPlaylistName] = m_mainPlaylistPath;
    }
    activatePlaylistLocked(activePlaylist::mainPlaylistId, m_mainPlaylistName, true, 0, gConfig.shuffle() != 0, 0,
                           0);
}

void playlistManager::registerPlaylists(const std::map<std::string, std::string> &playlists) {
    stackLock l(m_mutex);
    for (const auto &p : playlists) m_registry.insert(p);
}

void playlistManager::registerPlaylist(const std::string &name, const std::string &path, bool calculateGain) {
    stackLock l(m_mutex);
    registerPlaylistLocked(name, path, calculateGain);
}

void playlistManager::registerPlaylistLocked(const std::string &name, const std::string &path, bool calculateGain) {
    const bool debug = playlistDebug();
    if (debug) DLOG(std::string(kTag) + "Registering playlist " + name + ":" + path + " : " + flag(calculateGain));
    if (calculateGain) {
        // The unique_ptr frees the item if loadPlaylist throws; after release() the work list owns
        // it. The registry is written only after this block, which is why a failed read leaves an
        // earlier registration of the name intact.
        std::unique_ptr<gainWorkItem> item(new gainWorkItem);
        item->m_name = name;
        item->m_priority = 1;
        loadPlaylist(path, item->m_entries);
        insertGainWork(item.release());
    }
    m_registry[name] = path;
    if (debug) DLOG(std::string(kTag) + registryText());
}

bool playlistManager::activatePlaylist(int calendarId, const uniString::utf8 &name, bool loop, int priority,
                                       bool shuffle, time_t duration, time_t currentTime) {
    stackLock l(m_mutex);
    return activatePlaylistLocked(calendarId, name.hideAsString(), loop, priority, shuffle, duration, currentTime);
}

bool playlistManager::waitForEntry(int ms) {
    // The deadline is an absolute point in time, so wake-ups that bring no entry do not lengthen
    // the wait. A zero or negative ms gives a deadline of now, which makes the call a poll of the
    // flag.
    const struct timespec deadline = monotonicDeadline(ms > 0 ? ms : 0);
    stackLock l(m_entryLock);
    while (!m_entryCame && !getStopFlag())
        if (!m_entryCond.waitUntil(m_entryLock, deadline)) break;
    // The flag is read after the loop however the loop ended, so a wake that coincides with the
    // timeout still counts. Clearing it consumes the wake: several wakes before one wait count as
    // one.
    const bool came = m_entryCame;
    m_entryCame = false;
    return came && !getStopFlag();
}

void playlistManager::wakeEntryWait() {
    stackLock l(m_entryLock);
    // The flag is set under the lock and stays set until a waiter takes it, so a wake sent just
    // before waitForEntry begins is not lost.
    m_entryCame = true;
    m_entryCond.broadcast();
}

bool playlistManager::activatePlaylistLocked(int calendarId, const std::string &name, bool loop, int priority,
                                             bool shuffle, time_t duration, time_t currentTime) {
    const bool debug = playlistDebug();
    bool ok = false;
    try {
        if (debug)
            DLOG(std::string(kTag) + "Activating playlist=" + name + " id=" + tos(calendarId) + " loop=" + flag(loop) +
                 " prior=" + tos(priority) + " shuffle=" + flag(shuffle) +
                 " dur=" + tos(static_cast<long long>(duration)) +
                 " curt=" + tos(static_cast<long long>(currentTime)));
        auto r = m_registry.find(name);
        if (r == m_registry.end())
            throw std::runtime_error("not registered (make sure to use the symbolic name for the playlist "
                                     "(playlistfilename_XX for the playlist)");
        // The file is read completely before the queue is touched. If reading throws,
        // insertByPriority is not reached and a main playlist already queued goes on playing with
        // its old entries.
        songEntryList entries;
        loadPlaylist(r->second, entries);
        // Turns a length into an absolute end: currentTime 1000 with duration 60 ends at 1060. A
        // duration of 0 keeps 0, the mark for no end, whatever currentTime is.
        time_t endTime = duration != 0 ? currentTime + duration : 0;
        insertByPriority(new activePlaylist(name, priority, loop, shuffle, calendarId, endTime, entries));
        ok = true;
        wakeEntryWait();
    } catch (const std::exception &e) {
        ELOG(std::string(kTag) + "Could not activate playlist `" + name + "' because " + e.what());
    } catch (...) {
        ELOG(std::string(kTag) + "Could not activate playlist `" + name + "' because of an unknown exception");
    }
    if (debug) DLOG(std::string(kTag) + "Playlist queue:\n" + queueText());
    return ok;
}

// Takes ownership of the playlist. A new main playlist replaces the queued one, so at most one is
// in the queue, whereas priority and calendar playlists are added even if their id is already
// present.
void playlistManager::insertByPriority(activePlaylist *playlist) {
    if (playlist->m_calendarId == activePlaylist::mainPlaylistId)
        for (auto i = m_queue.begin(); i != m_queue.end(); ++i)
            if ((*i)->m_calendarId == activePlaylist::mainPlaylistId) {
                delete *i;
                m_queue.erase(i);
                break;
            }
    // Stops at the first playlist whose priority is not higher, so among equals the newest goes
    // first. Inserting priority 5 into 101, 5, 0 gives 101, new 5, old 5, 0.
    auto at = m_queue.begin();
    while (at != m_queue.end() && (*at)->m_priority > playlist->m_priority) ++at;
    m_queue.insert(at, playlist);
}

void playlistManager::deactivateByCalendarID(int calendarId) {
    stackLock l(m_mutex);
    auto i = m_queue.begin();
    while (i != m_queue.end() && (*i)->m_calendarId != calendarId) ++i;
    if (i == m_queue.end()) {
        ILOG(std::string(kTag) + "Could not deactivate playlist with calendar id " + tos(calendarId) +
             ". It was not found.");
        return;
    }
    ILOG(std::string(kTag) + "Deactivating playlist=" + (*i)->m_name + " id=" + tos(calendarId));
    // The object is freed before its list node is erased, so the log line above must read the name
    // first. Any pointer or reference to this playlist held elsewhere is invalid from here on.
    delete *i;
    m_queue.erase(i);
    if (playlistDebug()) DLOG(std::string(kTag) + "\n" + queueText());
}

void playlistManager::deletePlaylist(const std::string &name, bool deleteFile) {
    stackLock l(m_mutex);
    deletePlaylistLocked(name, deleteFile);
}

// Every refusal throws before the registry or the gain work list changes. The file goes first and
// the name last, so a failed unlink leaves the playlist registered and the deletion can be tried
// again.
void playlistManager::deletePlaylistLocked(const std::string &name, bool deleteFile) {
    if (name == m_mainPlaylistName) throw std::runtime_error("You cannot delete the main playlist");
    auto r = m_registry.find(name);
    if (r == m_registry.end()) throw std::runtime_error(name + " not found");
    const bool debug = playlistDebug();
    if (debug) DLOG(std::string(kTag) + "Deleting playlist " + name + " : " + flag(deleteFile));
    if (deleteFile) {
        // Only list files the manager itself wrote may go: never a file elsewhere that a
        // registration happens to name.
        const std::string &path = r->second;
        const std::string file = fileNameOf(uniString::utf8(path)).hideAsString();
        // The file name holds no directory part, so equality proves the file lies directly in the
        // archive. With archive "/a/", the path "/a/x/b.lst" yields "b.lst" and "/a/b.lst", which
        // differs, so it is refused. An empty archive directory refuses everything.
        const bool inArchive = !m_archiveDirectory.empty() && path == m_archiveDirectory + file;
        // The length must exceed 4, so a file named just ".lst" does not qualify.
        const bool isList = file.size() > 4 && file.compare(file.size() - 4, 4, ".lst") == 0;
        if (!inArchive || !isList)
            throw std::runtime_error("The file of playlist " + name + " (" + path +
                                     ") is not a list file in the archive directory; it was not deleted");
        // A file that is already gone counts as deleted, so a stale registration can still be
        // removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error("Could not delete " + path + " because " + std::strerror(errno));
    }
    m_registry.erase(r);
    removeGainWork(name);
    if (debug) DLOG(std::string(kTag) + registryText());
}

void playlistManager::getPlaylistEntries(const std::string &name, songEntryList &entries) {
    // The path is copied under the mutex because the registry entry may be changed or erased once
    // it is released. Reading afterwards keeps a slow disk from holding up the decode thread's
    // selection.
    std::string path;
    {
        stackLock l(m_mutex);
        auto r = m_registry.find(name);
        if (r == m_registry.end()) throw std::runtime_error(name + " not found");
        path = r->second;
    }
    loadPlaylist(path, entries);
}

void playlistManager::listPlaylists(std::list<std::pair<std::string, std::string>> &pairs,
                                    std::string &currentPlaylist, std::string &mainPlaylist) {
    stackLock l(m_mutex);
    pairs.assign(m_registry.begin(), m_registry.end());
    currentPlaylist = currentPlaylistName();
    mainPlaylist = m_mainPlaylistName;
}

void playlistManager::getStatus(std::string &playlistName, std::string &playlistPath, std::string &currentFile,
                                std::string &nextFile) {
    stackLock l(m_mutex);
    playlistName = currentPlaylistName();
    // A queued playlist may have been unregistered meanwhile, so its name can be reported with an
    // empty path.
    auto r = playlistName.empty() ? m_registry.end() : m_registry.find(playlistName);
    playlistPath = r == m_registry.end() ? std::string() : r->second;
    // These come from the last stored selection, not from the queue, so they can belong to a
    // different playlist than the name above if the queue has changed since.
    currentFile = m_lastSelection.m_current.m_path;
    nextFile = m_lastSelection.lookAheadAt(0).m_path;
}

std::map<std::string, std::string> playlistManager::getRegistry() {
    stackLock l(m_mutex);
    return m_registry;
}

// Reports the front of the queue even if its play order is used up, unlike nextPlayingCalendarId,
// which passes over such playlists unless they loop.
std::string playlistManager::currentPlaylistName() const {
    return m_queue.empty() ? std::string() : m_queue.front()->m_name;
}

// Finds the first playlist in priority order that still has entries or can refill itself by
// looping. The result 0 means that none qualifies.
int playlistManager::nextPlayingCalendarId() const {
    for (const activePlaylist *p : m_queue)
        if (!p->m_playOrder.empty() || p->m_loop) return p->m_calendarId;
    return 0;
}

// The cache must be invalidated before activation, or loadPlaylist would hand back the old
// entries. The activation then replaces the queued main playlist, starting its play order from the
// beginning.
void playlistManager::reloadMainPlaylistLocked() {
    {
        stackLock c(m_cacheMutex);
        m_cacheValid = false;
    }
    activatePlaylistLocked(activePlaylist::mainPlaylistId, m_mainPlaylistName, true, 0, gConfig.shuffle() != 0, 0,
                           0);
}

// ---- Priority drops

namespace {

// Compares device and inode instead of text, so different spellings and symbolic links to one
// directory match. If either directory cannot be examined the answer is false.
bool sameDirectory(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Copies from into a new temporary file in the archive, flushed to disk, and renames it
// to to. Empty on success, else the reason; no temporary is left behind.
std::string copyIntoArchive(const std::string &from, const std::string &to, const std::string &archive) {
    FILE *in = openRegularFile(from);
    if (!in) return std::string("cannot open it: ") + std::strerror(errno);
    // The temporary file is created in the archive itself so that the final rename stays within
    // one file system, and a reader of the target name does not see a half-written list.
    std::string tmpl = archive + ".drop_XXXXXX";
    // mkstemp overwrites the X characters with the name it chose, so it needs a writable,
    // NUL-terminated buffer. The rename and the clean-up below use that result.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        std::string why = std::string("cannot create a file in the archive: ") + std::strerror(errno);
        std::fclose(in);
        return why;
    }
    std::string why;
    char buf[65536];
    size_t n;
    while (why.empty() && (n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        size_t done = 0;
        while (done < n) {
            // write may accept fewer bytes than asked, so the loop continues from done. An
            // interrupted call is simply repeated.
            ssize_t w = ::write(fd, buf + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                why = std::string("cannot write the copy: ") + std::strerror(errno);
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    // fread returns 0 both at the end of the file and on an error; without this test a truncated
    // copy would pass as complete.
    if (why.empty() && std::ferror(in)) why = "cannot read it";
    std::fclose(in);
    // mkstemp creates the file readable by its owner alone; this opens it to other readers. From
    // here on each step runs only while why is empty, so the first failure is the one reported.
    if (why.empty() && ::fchmod(fd, 0644) != 0) why = std::string("cannot set the copy's mode: ") + std::strerror(errno);
    // Flushing before the rename, and before the caller removes the original, keeps a crash from
    // leaving the archive name on a file whose data never reached the disk.
    if (why.empty() && ::fsync(fd) != 0) why = std::string("cannot flush the copy: ") + std::strerror(errno);
    if (::close(fd) != 0 && why.empty()) why = std::string("cannot close the copy: ") + std::strerror(errno);
    if (why.empty() && gDropFileOps.rename(name.data(), to.c_str()) != 0)
        why = std::string("cannot rename the copy: ") + std::strerror(errno);
    if (!why.empty()) ::unlink(name.data());
    return why;
}

} // namespace

std::string playlistManager::moveDropFile(const std::string &name) {
    const std::string from = m_priorityDirectory + name;
    const std::string to = m_archiveDirectory + name;
    std::string why;
    // Checked first because renaming a file onto itself succeeds without doing anything: the drop
    // would stay where it is and be picked up again by later scans. An empty directory is examined
    // as ".", since stat fails on an empty path while a bare file name refers to the current
    // directory.
    if (sameDirectory(m_priorityDirectory.empty() ? "." : m_priorityDirectory,
                      m_archiveDirectory.empty() ? "." : m_archiveDirectory)) {
        why = "the drop directory is the archive directory";
    } else if (gDropFileOps.rename(from.c_str(), to.c_str()) == 0) {
        return to;
    } else if (errno != EXDEV) {
        why = std::strerror(errno);
    } else {
        // EXDEV means that the two directories are on different file systems, where rename cannot
        // work, so the file is copied and the original removed. If that removal fails, the archive
        // copy is deleted again and the drop is played from its original place.
        why = copyIntoArchive(from, to, m_archiveDirectory);
        if (why.empty()) {
            if (gDropFileOps.unlink(from.c_str()) == 0) return to;
            why = std::string("cannot remove it from the drop directory: ") + std::strerror(errno);
            ::unlink(to.c_str());
        }
    }
    // Played once from where it lies, then never looked at again during this run, so it
    // can neither block later drops nor play again.
    m_failedDrops.insert(from);
    ELOG(std::string(kTag) + "Could not move priority playlist " + from + " to " + m_archiveDirectory + " (" + why +
         "); it plays once from the drop directory and is skipped from now on");
    return from;
}

void playlistManager::scanPriorityDirectory() {
    // One drop is handled at a time: while a priority playlist is the next to play, further files
    // wait in the directory for a later scan.
    if (nextPlayingCalendarId() == activePlaylist::priorityPlaylistId) return;
    DIR *dir = ::opendir(m_priorityDirectory.c_str());
    if (!dir) {
        if (playlistDebug()) DLOG(std::string(kTag) + "Playlist Directory (" + m_priorityDirectory + ") does not exist");
        return;
    }
    std::string found;
    while (struct dirent *d = ::readdir(dir)) {
        std::string name = d->d_name;
        // The text may appear anywhere in the name, so "a.lst.txt" matches as well.
        if (name.find(".lst") == std::string::npos) continue;
        struct stat st;
        // Symbolic links are not followed, so a link to a list is skipped, as are directories and
        // other special files.
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // The key is directory plus name, the same string moveDropFile stores, so the two must go
        // on building it alike.
        if (m_failedDrops.count(m_priorityDirectory + name)) continue;
        // The first match wins, and readdir promises no order, so with several drops waiting
        // neither age nor name decides which is played first.
        found = name;
        break;
    }
    if (!found.empty()) {
        if (playlistDebug()) DLOG(std::string(kTag) + "Priority playlist found - " + m_priorityDirectory + found);
        std::string path = moveDropFile(found);
        // Registration can throw when gain calculation reads the file, whereas activation logs its
        // own failures. By now the file has been moved or marked as failed, so an unreadable list
        // is not retried on each scan.
        try {
            installPriorityPlaylist(path);
        } catch (const std::exception &e) {
            ELOG(std::string(kTag) + e.what());
        }
    }
    ::closedir(dir);
}

void playlistManager::installPriorityPlaylist(const std::string &path) {
    if (playlistDebug()) DLOG(std::string(kTag) + "Installing priority playlist " + path);
    // The random suffix makes it unlikely that a drop takes over an existing registration:
    // "/a/news.lst" with the number 1234 becomes "news_1234".
    std::string name = baseNameOf(path) + "_" + tos(playlistRandom());
    registerPlaylistLocked(name, path, gConfig.calculatereplaygain());
    // Plays once in file order with no end time. Priority 101 puts it ahead of any queued playlist
    // of priority 101 or less, including the main one at 0.
    activatePlaylistLocked(activePlaylist::priorityPlaylistId, name, false, 101, false, 0, 0);
}
