// The playlist manager: every playlist known by a symbolic name (the registry), the
// queue of active playlists ordered by priority from which the decode thread takes its
// next file, the playlist files behind them, the priority drop directory, and the
// replay-gain work list with the head start.
//
// One manager exists per run (gPlaylistManager). It has no thread of its own: the main
// thread (start-up, admin API, calendar), the decode thread (getNextEntry) and the
// replay-gain calculator (getNextReplayGainFile) call in. Each public operation takes
// the manager's mutex for its whole run unless its comment says otherwise; the *Locked
// forms are for callers that already hold it.
//
// Lock order: the manager's mutex, then the main-playlist cache's mutex, then the
// configuration's lock. Nothing is called out of the manager while its mutex is held:
// calendar playlists that end during a selection are collected and handed to the
// ended-playlist reporter (installed by the service, which forwards them to the
// calendar) after the mutex is released, so the calendar may hold its own lock while it
// calls activatePlaylist or deactivateByCalendarID.
//
// Interfaces used by later parts of the program:
//   - getNextEntry (decode thread): the next songEntrySet; an empty current entry means
//     nothing can play now.
//   - getNextReplayGainFile / setHeadStart (replay-gain calculator); waitHeadStart
//     (decode thread and, through the outputs' source questions, every broadcaster).
//   - openRegularFile (sources/song_entry.h) for opening the files handed out.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/threading.h"
#include "foundation/unicode.h"
#include "sources/song_entry.h"

using songEntryList = std::deque<songEntry>;

// Set to 1 (SIGUSR1, "/loadplaylist") to have the next selection read the main
// playlist afresh; cleared by the manager once it has done so.
extern std::atomic<int> gReloadPlaylistRequest;

// The longest waitHeadStart holds a waiter (5 s; see gain_work.cpp); tests shorten it.
extern std::atomic<int> gHeadStartLimitMs;

// The random numbers behind shuffling and the numbers in generated playlist names:
// the C library's rand() unless a test installs another source (null: rand() again).
using playlistRandomSource = int (*)();
void setPlaylistRandomSource(playlistRandomSource source);
int playlistRandom();
// The wall clock (seconds since the epoch) by which calendar playlists expire; time()
// unless a test installs another (null: time() again).
using playlistClockSource = time_t (*)();
void setPlaylistClockSource(playlistClockSource source);
time_t playlistNow();

// "#!" followed by anything: a playlist line naming a program to run when it comes up.
bool isRemoteAppLine(const std::string &text);

// One selection: the entry to play now, up to three entries that follow it, and the
// entry announced as coming soon (the first look-ahead entry when there are exactly
// three, otherwise empty).
class songEntrySet {
public:
    void clear();
    // A copy of that look-ahead entry, or an empty entry when the index is out of range.
    songEntry lookAheadAt(size_t index) const;

    songEntry m_current;
    std::vector<songEntry> m_lookAhead;
    songEntry m_next;
};

// One active playlist in the queue.
class activePlaylist {
public:
    // Calendar ids of the two kinds that are not calendar events.
    static constexpr int mainPlaylistId = -1;
    static constexpr int priorityPlaylistId = -2;

    // Fills the play order once (refill), whatever the loop flag.
    activePlaylist(const std::string &name, int priority, bool loop, bool shuffle, int calendarId, time_t endTime,
                   const songEntryList &entries);

    // Appends one pass over the entries to the play order, shuffled when the shuffle
    // flag is set: for i from 1 to the last position, j = rand() % (i + 1), exchange i, j.
    void refill();
    // " name:... priority:... loop:. shuffle:. id:... stop:..."
    std::string debugInfo() const;

    std::string m_name;
    int m_priority;
    bool m_loop;
    bool m_shuffle;
    int m_calendarId;
    time_t m_endTime; // 0: no end
    songEntryList m_entries;   // as read from the file, never changed
    songEntryList m_playOrder; // still to play, taken from the front
};

// The playlist entries of one playlist still to be measured by the calculator.
struct gainWorkItem {
    std::string m_name;
    int m_priority = 1;
    songEntryList m_entries;
};

// Limits on running a remote application (a "#!" playlist line). Tests may lower them.
struct remoteAppLimits {
    size_t maxOutputBytes = 65536;
    int maxMilliseconds = 30000;
};
extern remoteAppLimits gRemoteAppLimits;

// The two file operations by which drop files move into the archive; tests replace
// them to make a move fail.
struct dropFileOps {
    int (*rename)(const char *from, const char *to) = ::rename;
    int (*unlink)(const char *path) = ::unlink;
};
extern dropFileOps gDropFileOps;

class playlistManager {
public:
    // Receives, after a selection and outside the manager's mutex, the calendar id of
    // each playlist that ended in it (in order, duplicates included, -1 and -2 too).
    using endedReporter = std::function<void(int calendarId)>;

    playlistManager();
    ~playlistManager();
    playlistManager(const playlistManager &) = delete;
    playlistManager &operator=(const playlistManager &) = delete;

    // ---- Registry and queue.

    // Stores the drop and archive directories (each given a final '/'), registers the
    // main playlist under its file name without extension and activates it.
    void init(const std::string &mainPlaylistPath, const std::string &priorityDirectory,
              const std::string &archiveDirectory);
    // Adds every pair; a name already registered keeps its path.
    void registerPlaylists(const std::map<std::string, std::string> &playlists);
    // Registers (or re-registers) a name. With calculateGain its file is read and its
    // entries go on the replay-gain work list; a read error then propagates and the
    // registry stays as it was.
    void registerPlaylist(const std::string &name, const std::string &path, bool calculateGain);
    // Reads the registered file and queues it by priority. Never throws: a failure is
    // logged and gives false, the queue unchanged. duration 0: no end.
    bool activatePlaylist(int calendarId, const uniString::utf8 &name, bool loop, int priority, bool shuffle,
                          time_t duration, time_t currentTime);
    // Removes the first queued playlist of that calendar id (logged when there is none).
    void deactivateByCalendarID(int calendarId);
    // Unregisters a playlist; the queue is not touched. Throws "You cannot delete the
    // main playlist", name + " not found". With deleteFile the file is removed too, but
    // only a ".lst" file directly in the archive directory (anything else is refused
    // before any change); an unlink failure other than ENOENT throws and the
    // registration stays.
    void deletePlaylist(const std::string &name, bool deleteFile);
    // The entries of a registered playlist's file (read without the manager's mutex).
    // Throws name + " not found" and the reader's errors.
    void getPlaylistEntries(const std::string &name, songEntryList &entries);
    void listPlaylists(std::list<std::pair<std::string, std::string>> &pairs, std::string &currentPlaylist,
                       std::string &mainPlaylist);
    void getStatus(std::string &playlistName, std::string &playlistPath, std::string &currentFile,
                   std::string &nextFile);
    std::map<std::string, std::string> getRegistry();

    // ---- Playlist files.

    // What a quiet read found: the lines that gave entries and those that named nothing.
    struct lineCounts {
        size_t named = 0;
        size_t unnamed = 0;
    };
    // Appends the entries of the playlist file at path. Throws "no playlist file found "
    // + path when it is missing or not a regular file. Takes only the cache mutex; the
    // main playlist's file is read from the cache until the next reload. With quiet, no
    // line of the file is logged (it may be no playlist at all): the lines are counted.
    void loadPlaylist(const std::string &path, songEntryList &entries, lineCounts *quiet = nullptr);
    // Writes the lines as a new list file (CR LF after each) in the archive directory and
    // registers it under the name. Refuses a name with '/' or NUL, and any line with CR,
    // LF or NUL or that would be read as a remote application: shell commands come only
    // from files put on disk by the operator. Throws on every failure; a failed write
    // leaves no file behind.
    void addPlaylist(const std::string &name, const std::list<std::string> &lines, bool calculateGain);

    // ---- Selection (decode thread).

    songEntrySet getNextEntry();
    // For a decode thread that found nothing to play: blocks at most ms milliseconds
    // until a playlist is activated or reloaded (an entry may have come) or
    // wakeEntryWait is called; true when one of them happened, false after the time
    // and at the stop flag. No lock of the manager's.
    bool waitForEntry(int ms);
    // Ends the decode thread's waitForEntry now (or the next one, when none runs):
    // something it must look at changed, such as another input taking the air.
    void wakeEntryWait();
    void setEndedReporter(endedReporter reporter);
    // Runs "/bin/sh -c command" and returns what it printed. Throws on a failed start, a
    // read error, a child that did not exit normally (also one killed for passing the
    // output or time limit, or at the stop flag) and a non-zero exit status.
    static std::string runRemoteApp(const std::string &command);
    // Appends to the look-ahead list; throws std::logic_error when it then holds four.
    static void addNext(songEntrySet &set, const songEntry &entry);

    // ---- Replay-gain work list and head start.

    // The next file for the calculator, or an empty entry when the work ran out; gives
    // the head start once enough files went out (option replaygainrunahead) or at the end.
    songEntry getNextReplayGainFile();
    // No lock of the manager's.
    void setHeadStart();
    // Blocks until the head start is given or the stop flag is set, at most
    // gHeadStartLimitMs: then it gives the head start itself. No manager lock.
    void waitHeadStart();
    bool headStartGiven();

    // ---- Inner forms and pieces; the caller holds the manager's mutex.

    void registerPlaylistLocked(const std::string &name, const std::string &path, bool calculateGain);
    bool activatePlaylistLocked(int calendarId, const std::string &name, bool loop, int priority, bool shuffle,
                                time_t duration, time_t currentTime);
    void deletePlaylistLocked(const std::string &name, bool deleteFile);
    void insertByPriority(activePlaylist *playlist);
    std::string currentPlaylistName() const;
    int nextPlayingCalendarId() const;
    void scanPriorityDirectory();
    void installPriorityPlaylist(const std::string &path);
    songEntrySet advance(std::list<activePlaylist *> &queue, std::vector<std::string> &finishedPriority,
                         std::vector<int> &endedIds);
    songEntrySet selectFromPlaylist(activePlaylist &playlist);
    songEntry takeNextGainEntry();
    void removeGainWork(const std::string &name);
    void insertGainWork(gainWorkItem *item);
    std::string registryText() const;
    std::string queueText() const;

    Vantor_namespace::mutex &lock() { return m_mutex; }
    // For tests and status: the queue's debugInfo lines.
    std::string queueDescription();

private:
    void reloadMainPlaylistLocked();
    // Moves a drop file into the archive; the path it can be read from, or empty.
    std::string moveDropFile(const std::string &name);

    Vantor_namespace::mutex m_mutex;
    std::map<std::string, std::string> m_registry;

    // Main-playlist cache, under its own mutex.
    songEntryList m_cachedEntries;
    bool m_cacheValid = false;
    std::string m_mainPlaylistPath;
    std::string m_mainPlaylistName;
    Vantor_namespace::mutex m_cacheMutex;

    std::list<activePlaylist *> m_queue;
    std::list<gainWorkItem *> m_gainWorkList;
    std::string m_priorityDirectory;
    std::string m_archiveDirectory;
    songEntrySet m_lastSelection;
    event m_headStart{true};
    uint64_t m_gainFilesHandedOut = 0;

    // The entry wait; its lock is taken after the manager's mutex, never before it.
    Vantor_namespace::mutex m_entryLock;
    conditionVariable m_entryCond;
    stopFlagWaker m_entryAtStop{m_entryLock, m_entryCond};
    bool m_entryCame = false;

    endedReporter m_endedReporter;
    // Drop files that could not be moved: played at most once, skipped for the run.
    std::set<std::string> m_failedDrops;
};

// The run's manager; written only on the main thread while no reader runs.
extern playlistManager *gPlaylistManager;
