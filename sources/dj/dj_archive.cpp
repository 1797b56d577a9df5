#include "sources/dj/dj_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "config/config.h"

namespace {

std::string safeLogin(const std::string &login) {
    std::string s = login;
    for (char &c : s)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    if (!s.empty() && s[0] == '.') s[0] = '_';
    return s;
}

std::string safeExtension(const std::string &ext) {
    if (ext.empty() || ext.size() > 8) return "bin";
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "bin";
    return ext;
}

} // namespace

std::string djArchiveFileName(const std::string &djName, const std::string &extension) {
    std::string path = gConfig.djbroadcasts();
    if (!path.empty() && path.back() != '/') path += '/';
    path += safeLogin(djName);

    const std::string pattern = gConfig.djfilepattern();
    const time_t t = ::time(nullptr);
    struct tm local;
    char formatted[128];
    size_t n = 0;
    if (::localtime_r(&t, &local)) n = ::strftime(formatted, sizeof formatted, pattern.c_str(), &local);
    path += n ? std::string(formatted, n) : std::string("_baddatetime.");
    path += safeExtension(extension);
    return path;
}

int openDjRecording(const std::string &path, std::string &reason) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd == -1) reason = ::strerror(errno);
    return fd;
}

bool writeDjRecording(int fd, const uint8_t *data, size_t n, std::string &reason) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            reason = w < 0 ? ::strerror(errno) : "nothing written";
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
