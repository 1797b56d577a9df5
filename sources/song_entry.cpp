/*
 * Opens regular files for the sources and fills a song entry through the decoder chosen by the
 * file's extension. load gets its FILE from openRegularFile, lets the decoder read into locals and
 * moves them into the entry only after success. m_infoLoaded then makes further calls return at
 * once until resetInfo or clear drops it.
 */
#include "sources/song_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "audio/decoders/abstract_decoder.h"
#include "foundation/utilities.h"

FILE *openRegularFile(const std::string &path) {
    // Non-blocking so that opening a FIFO without a writer returns at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which may itself change errno; a failed fstat is reported as EINVAL
        // too.
        errno = EINVAL;
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "rb");
    if (!f) {
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

void songEntry::load() {
    if (m_infoLoaded) return;

    FILE *f = openRegularFile(m_path);
    if (!f) throw std::runtime_error("could not open file " + m_path);

    std::unique_ptr<abstractDecoder> decoder(make(fileExtension(uniString::utf8(m_path)).hideAsString()));
    if (!decoder) {
        ::fclose(f);
        throw std::runtime_error("There is no decoder registered for " + m_path);
    }

    metadata tags;
    uint64_t bytes = 0;
    double seconds = 0.0;
    try {
        decoder->openFile(m_path, f, tags, bytes, seconds);
    } catch (...) {
        // Ownership is asked while the decoder still exists. f is closed here only if the decoder
        // has not taken it, because closing it twice would be undefined.
        bool owns = decoder->ownsFile();
        decoder.reset();
        if (!owns) ::fclose(f);
        throw;
    }
    bool owns = decoder->ownsFile();
    decoder.reset();
    if (!owns) ::fclose(f);

    m_tags = std::move(tags);
    m_bytes = bytes;
    m_seconds = seconds;
    m_infoLoaded = 1;
}

void songEntry::resetInfo() {
    m_tags.clear();
    m_infoLoaded = 0;
    m_bytes = 0;
    m_seconds = 0.0;
}

void songEntry::clear() {
    resetInfo();
    m_path.clear();
}

void swapEntries(songEntry &a, songEntry &b) {
    songEntry t(a);
    a = b;
    b = t;
}
