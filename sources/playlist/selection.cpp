// Entry selection: which active playlist gives the next file, refills and look-ahead,
// remote applications, and the end of playlists that expire or run out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "sources/playlist/playlist_manager.h"

// Picks the next song for the player and the entries expected after it. getNextEntry takes the
// mutex, applies a pending reload, scans the priority directory and lets advance walk the queue
// from the front. advance asks selectFromPlaylist for an entry and removes playlists that have
// expired or give nothing. When an entry is a remote application, selectFromPlaylist has
// runRemoteApp execute it and uses the printed lines as paths, still under the same mutex. The ids
// of removed playlists are reported only after the mutex is released.
extern char **environ;

namespace {

const char kTag[] = "[PLAYLISTMGR] ";

bool playlistDebug() { return gConfig.playlistdebug(); }

// How often a running remote application's wait looks at the stop flag, which has no
// wake-up of its own.
constexpr int kStopCheckMs = 250;

// Uses a clock that setting the system time does not move, so the deadline in runRemoteApp neither
// fires early nor stretches when the time is corrected.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

songEntrySet playlistManager::getNextEntry() {
    songEntrySet result;
    std::vector<int> endedIds;
    endedReporter reporter;
    {
        stackLock l(m_mutex);
        // The exchange reads and clears the request in one atomic step: several requests made
        // before this point cause one reload, and one made afterwards is kept for the next call.
        if (gReloadPlaylistRequest.exchange(0) != 0) reloadMainPlaylistLocked();
        scanPriorityDirectory();
        std::vector<std::string> finished;
        result = advance(m_queue, finished, endedIds);
        // advance only collects the names of used-up priority playlists; they are unregistered
        // here, still under the mutex. A failure is logged for that name alone, so the remaining
        // names and the chosen entry are not lost.
        for (const std::string &name : finished) {
            try {
                deletePlaylistLocked(name, false);
            } catch (const std::exception &e) {
                ELOG(std::string(kTag) + "Error unregistering priority playlist " + name + " because " + e.what());
            }
        }
        m_lastSelection = result;
        // Copied while the mutex is held, so the call below works on its own copy even if the
        // member is replaced meanwhile.
        reporter = m_endedReporter;
    }
    // Outside the mutex: the calendar takes its own lock to note the ids, and it holds
    // that lock while it calls into this manager.
    if (reporter)
        for (int id : endedIds) {
            // Caught per id, so that one failing report neither stops the others nor costs the
            // caller the selection already taken from the queue.
            try {
                reporter(id);
            } catch (const std::exception &e) {
                ELOG(std::string(kTag) + "Could not report the end of playlist id " + tos(id) + " because " + e.what());
            }
        }
    return result;
}

// Returns the first selection with a current path, or one without a path when the queue runs
// empty. The queue owns its playlists: one that is dropped is unlinked and deleted here, so no
// pointer to it may be used afterwards.
songEntrySet playlistManager::advance(std::list<activePlaylist *> &queue, std::vector<std::string> &finishedPriority,
                                      std::vector<int> &endedIds) {
    songEntrySet set;
    const time_t now = playlistNow();
    while (!queue.empty() && set.m_current.m_path.empty()) {
        activePlaylist *p = queue.front();
        // An end time of 0 means no end. The comparison is strict, so with an end of 1000 the
        // playlist may still give an entry at 1000 and is dropped from 1001. Expiry is checked
        // only when an entry is chosen.
        if (!(p->m_endTime != 0 && p->m_endTime < now)) {
            set = selectFromPlaylist(*p);
            if (!set.m_current.m_path.empty()) break;
        }
        // Name and id must be saved before the delete below. The id goes into endedIds for
        // priority playlists as well.
        if (p->m_calendarId == activePlaylist::priorityPlaylistId) finishedPriority.push_back(p->m_name);
        endedIds.push_back(p->m_calendarId);
        ILOG(std::string(kTag) + "Deactivating playlist=" + p->m_name + " id=" + tos(p->m_calendarId));
        queue.pop_front();
        delete p;
    }
    return set;
}

void playlistManager::addNext(songEntrySet &set, const songEntry &entry) {
    set.m_lookAhead.push_back(entry);
    // Three entries is the limit. The check follows the push, so the set already holds the fourth
    // when this throws.
    if (set.m_lookAhead.size() >= 4)
        throw std::logic_error(std::string("addNext") + " look ahead list too large adding " + entry.m_path);
}

songEntrySet playlistManager::selectFromPlaylist(activePlaylist &playlist) {
    songEntrySet set;
    // Turned off only when an application has printed the three following entries itself.
    bool queueLookAhead = true;
    // A looping list whose every entry is a remote application printing nothing would
    // otherwise be tried for ever with the mutex held.
    const size_t maxAttempts = playlist.m_entries.size() + playlist.m_playOrder.size();
    size_t attempts = 0;
    while (true) {
        set.clear();
        bool final = true;
        // Four entries cover one to play now and three to look ahead to. Only looping playlists
        // are refilled; others shrink until the empty check ends them.
        if (playlist.m_playOrder.size() < 4 && playlist.m_loop) playlist.refill();
        if (playlist.m_playOrder.empty()) break;
        // With 10 entries and 4 queued at the start, 14 attempts are allowed and the 15th pass
        // stops here. The set was cleared at the top of the pass, so advance sees no path and
        // drops the playlist.
        if (attempts == maxAttempts) {
            WLOG(std::string(kTag) + "Playlist " + playlist.m_name + " gave nothing to play in " + tos(attempts) +
                 " attempts");
            break;
        }
        ++attempts;
        set.m_current = playlist.m_playOrder.front();
        playlist.m_playOrder.pop_front();
        // The path with the argument 3 appended is what gets tested and, without its first two
        // characters, what the shell runs. An ordinary path fails the test and stays in m_current
        // unchanged.
        const std::string command = set.m_current.m_path + " " + "3";
        if (isRemoteAppLine(command)) {
            try {
                std::string output = runRemoteApp(command.substr(2));
                std::vector<std::string> pieces;
                size_t start = 0;
                // The bound includes output.size() so that a last line without a newline is still
                // taken: "a\nb" gives "a" and "b". Blank lines are dropped and do not count
                // towards the four tested below.
                while (start <= output.size()) {
                    size_t nl = output.find('\n', start);
                    if (nl == std::string::npos) nl = output.size();
                    std::string piece = stripWhitespace(output.substr(start, nl - start));
                    if (!piece.empty()) pieces.push_back(piece);
                    start = nl + 1;
                }
                if (pieces.empty()) {
                    // Success without output means nothing to play this time, so the loop moves on
                    // to the next entry in the play order.
                    final = false;
                } else {
                    set.m_current = songEntry(pieces[0]);
                    // Exactly four lines mean the current entry and its three successors. With any
                    // other count only the first line is used, and the look-ahead comes from the
                    // play order.
                    if (pieces.size() == 4) {
                        queueLookAhead = false;
                        for (size_t i = 1; i < 4; ++i) addNext(set, songEntry(pieces[i]));
                    }
                }
            } catch (const std::exception &e) {
                ELOG(std::string(kTag) + e.what());
                // Leaves the set without a current path while final stays true, so the loop ends
                // and advance treats this playlist as finished.
                set.clear();
            }
        }
        if (final) break;
    }
    if (queueLookAhead) {
        if (playlist.m_playOrder.size() < 3 && playlist.m_loop) playlist.refill();
        // Only the paths are taken and nothing is removed, so these entries come up again as
        // current later. A remote application among them is listed by its line and not run ahead
        // of time.
        for (size_t i = 0; i < playlist.m_playOrder.size() && i < 3; ++i)
            addNext(set, songEntry(playlist.m_playOrder[i].m_path));
    }
    // Near the end of a list that does not loop, m_next stays empty: with five entries, the fourth
    // pick leaves one look-ahead entry.
    if (set.m_lookAhead.size() == 3) set.m_next = set.m_lookAhead[0];
    return set;
}

// Runs the command through the shell and returns its whole standard output. Throws if it cannot be
// started, is killed, cannot be read, or ends with anything but exit status 0; output gathered
// until then is discarded.
std::string playlistManager::runRemoteApp(const std::string &command) {
    const bool debug = playlistDebug();
    if (debug) DLOG(std::string(kTag) + "Attempting to run [" + command + "]");
    const std::string fail = std::string("runRemoteApp");

    int fds[2];
    // Close-on-exec keeps the pipe out of programs that other threads start meanwhile. An
    // inherited write end would hold back the end of output.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("popen() failed [" + command + "]");

    // The child starts clean: no blocked or ignored signals inherited from our threads,
    // no descriptors but the standard three, its own process group so that everything
    // it starts can be killed with it.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made on standard output does not carry the close-on-exec flag, so it survives
    // into the shell.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child leader of a new group whose id equals its pid, which the kill of
    // -pid below relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::string sh = "sh", dashC = "-c", cmd = command;
    char *argv[] = {sh.data(), dashC.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    // Neither object is needed once the spawn has returned. The parent's write end must be closed
    // as well, because read reports the end of output only when no copy remains open.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // Covers only a failure to start the shell. A command the shell cannot find shows up later as
    // a non-zero exit status.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("popen() failed [" + command + "]");
    }

    const remoteAppLimits limits = gRemoteAppLimits;
    const int64_t deadline = monotonicMs() + limits.maxMilliseconds;
    std::string output;
    bool readError = false;
    std::string killedFor;
    char buf[4096];
    while (true) {
        if (getStopFlag()) {
            killedFor = "the program is stopping";
            break;
        }
        int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            killedFor = "it ran longer than " + tos(limits.maxMilliseconds) + " ms";
            break;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        // Waits for the shorter of the two times: 5000 ms left gives a wait of 250 ms, 90 ms left
        // gives 90. Both the stop flag and the deadline are thus checked again in time.
        int r = ::poll(&pfd, 1, static_cast<int>(left < kStopCheckMs ? left : kStopCheckMs));
        if (r < 0 && errno != EINTR) {
            readError = true;
            break;
        }
        if (r <= 0) continue;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            readError = true;
            break;
        }
        if (n == 0) break;
        // Checked before appending, so output never grows past the limit; exactly maxOutputBytes
        // is still accepted.
        if (output.size() + static_cast<size_t>(n) > limits.maxOutputBytes) {
            killedFor = "it printed more than " + tos(limits.maxOutputBytes) + " bytes";
            break;
        }
        output.append(buf, static_cast<size_t>(n));
    }
    // The negative pid addresses the whole group, including what the shell started. This must come
    // before waitpid, since the pid cannot be reused while the child is unreaped.
    if (!killedFor.empty() || readError) ::kill(-pid, SIGKILL);
    ::close(fds[0]);

    // Always reaped before anything is raised.
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);

    if (readError) throw std::runtime_error(fail + " ferror() indicated a failure [" + command + "]");
    if (w < 0) throw std::runtime_error(fail + " pclose() indicated a failure (-1) [" + command + "]");
    // Tested before the exit status, because the child may have exited with 0 just before the kill
    // and its cut-off output must not pass as a result.
    if (!killedFor.empty()) {
        WLOG(std::string(kTag) + "Remote application killed because " + killedFor + " [" + command + "]");
        throw std::runtime_error(fail + " WIFEXITED() indicated a failure [" + command + "]");
    }
    if (!WIFEXITED(status)) throw std::runtime_error(fail + " WIFEXITED() indicated a failure [" + command + "]");
    if (WEXITSTATUS(status) != 0)
        throw std::runtime_error(fail + " WEXITSTATUS() == " + tos(WEXITSTATUS(status)) + " [" + command + "]");
    if (debug) DLOG(std::string(kTag) + "Return string is " + output);
    return output;
}
