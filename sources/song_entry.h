// One playable file as the playlists know it: its path and, once somebody asked for
// them, its tags, its audio byte count and its duration.
//
// Entries are plain values, copied freely between the playlist manager, the decode
// thread, the upcoming-titles text and the replay-gain calculator; each thread works on
// its own copy, and copies inside the playlist manager are used under its lock. Tags
// are read lazily and at most once (load); an empty path means "no entry at all".
//
// openRegularFile is the one way the sources open a playlist or an audio file: only a
// regular file is opened, so a FIFO or a device named in a playlist can never hang the
// thread that opens it. The decode thread and the replay-gain calculator use it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "metadata/metadata.h"

// fopen of path with mode "rb", but only when it names a regular file (after symbolic
// links): the file is opened non-blocking, checked with fstat and then switched back to
// blocking reads. Null for anything else (missing, a directory, FIFO, device, socket),
// with errno set (ENOENT-like errors as the system gave them, EINVAL for a file that is
// not regular).
FILE *openRegularFile(const std::string &path);

class songEntry {
public:
    songEntry() = default;
    explicit songEntry(const std::string &path) : m_path(path) {}

    // Reads the tags and the length through the decoder of the file's extension, once:
    // a loaded entry returns at once. Throws std::runtime_error "could not open file " +
    // path (missing or not a regular file), "There is no decoder registered for " + path,
    // or the decoder's own error; the entry then stays as it was and unloaded, so a later
    // call tries again.
    void load();
    // Forgets the tags and the length; the path stays.
    void resetInfo();
    // resetInfo, then the path too.
    void clear();

    bool empty() const { return m_path.empty(); }

    std::string m_path;
    uint32_t m_infoLoaded = 0; // 1 once load succeeded
    metadata m_tags;
    uint64_t m_bytes = 0;
    double m_seconds = 0.0;
};

// Exchanges two entries by copies (a temporary, then two assignments).
void swapEntries(songEntry &a, songEntry &b);
