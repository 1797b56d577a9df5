/*
 * Text and path helpers return new strings built from their input, and nothing here keeps state
 * between calls. Path splitting rests on a search from the end of the text, so the last separator
 * decides, and the named helpers just fix the separator. File helpers differ in how they report
 * failure: currentDirectory and readFileToString throw, readUpTo returns false but keeps what it
 * got, and fileSize and globFiles fall back to 0 or an empty list. namingFile builds on pathForLog
 * to put a file's name into a message.
 */
#include "foundation/utilities.h"

#include <glob.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "foundation/threading.h"

std::string toLower(const std::string &s) {
    std::string r(s);
    for (char &c : r) {
        unsigned char u = static_cast<unsigned char>(c);
        // The range test comes first so that the bytes of a multi-byte UTF-8 character are left
        // intact whatever the current locale.
        if (u < 0x80 && std::isupper(u)) c = static_cast<char>(std::tolower(u));
    }
    return r;
}

std::string lowerCaseLetters(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a signed char gives from 0x80 up.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isWhitespaceByte(unsigned char c) { return c < 0x80 && std::isspace(c); }

uniString::utf8 stripWhitespace(const uniString::utf8 &s) { return stripChars(s, isWhitespaceByte, true, true); }

std::string stripWhitespace(const std::string &s) {
    return stripWhitespace(uniString::utf8(s)).hideAsString();
}

uniString::utf8 afterLastOf(const uniString::utf8 &s, const uniString::utf8 &set) {
    size_t p = s.find_last_of(set);
    if (p == uniString::utf8::npos) return s;
    // For "music/" and "/", p is 5 and p + 1 equals the size, which substr accepts and answers
    // with empty text.
    return s.substr(p + 1);
}

uniString::utf8 fileNameOf(const uniString::utf8 &path) { return afterLastOf(path, "/"); }

uniString::utf8 extensionOf(const uniString::utf8 &s, char sep) {
    size_t p = s.rfind(static_cast<unsigned char>(sep));
    if (p == uniString::utf8::npos) return uniString::utf8();
    return s.substr(p + 1);
}

uniString::utf8 fileExtension(const uniString::utf8 &name) { return extensionOf(name, '.'); }

uniString::utf8 beforeLast(const uniString::utf8 &s, char sep) {
    size_t p = s.rfind(static_cast<unsigned char>(sep));
    if (p == uniString::utf8::npos) return s;
    return s.substr(0, p);
}

// "a.tar.gz" becomes "a.tar", ".profile" becomes empty, and "dir.d/file" becomes "dir".
uniString::utf8 stripExtension(const uniString::utf8 &name) { return beforeLast(name, '.'); }

uniString::utf8 prefixThroughLast(const uniString::utf8 &s, const uniString::utf8 &set) {
    size_t p = s.find_last_of(set);
    if (p == uniString::utf8::npos) return uniString::utf8();
    return s.substr(0, p + 1);
}

std::vector<std::string> globFiles(const std::string &pattern) {
    std::vector<std::string> r;
    // Zeroed so that globfree below has a valid structure to work on even when glob fails early.
    glob_t g{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) r.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return r;
}

std::string currentDirectory() {
    char buf[2048];
    if (!getcwd(buf, 2047)) throw std::runtime_error("Could not get current working directory");
    std::string r(buf);
    // The root directory already ends in a slash and must not get a second one.
    if (r.empty() || r.back() != '/') r += '/';
    return r;
}

std::string readFileToString(const std::string &name) {
    if (name.empty()) throw std::runtime_error("File name is empty");
    FILE *f = fopen(name.c_str(), "rb");
    if (!f) throw std::runtime_error("Failed to open " + name);
    std::string r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) r.append(buf, n);
    // The error flag has to be taken before fclose, after which the stream may no longer be used.
    bool failed = ferror(f) != 0;
    fclose(f);
    // A directory opens but cannot be read; an empty text would pass for an empty file.
    if (failed) throw std::runtime_error("Failed to read " + name);
    return r;
}

bool readUpTo(int fd, size_t limit, std::string &bytes) {
    // The buffer gets its full size first so that read can write straight into it; the resize at
    // the end cuts it to what arrived. With limit 10 and reads of 4 and then 6 bytes, the second
    // starts at offset 4.
    bytes.assign(limit, '\0');
    size_t got = 0;
    bool ok = true;
    while (got < limit) {
        const ssize_t n = ::read(fd, &bytes[got], limit - got);
        // A signal that interrupts the read is no failure, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return ok;
}

int statFile(const char *path, struct stat *st) { return stat(path, st); }

int fileSize(const uniString::utf8 &path) {
    struct stat st;
    if (statFile(path.c_str_char(), &st) != 0) return 0;
    // The clamp comes before the cast: a file of 3000000000 bytes is reported as 2147483647
    // instead of a wrapped number.
    if (st.st_size > INT_MAX) return INT_MAX;
    return static_cast<int>(st.st_size);
}

bool fileExists(const uniString::utf8 &path) {
    struct stat st;
    return statFile(path.c_str_char(), &st) == 0;
}

bool fileExistsStd(const std::string &path) {
    struct stat st;
    return statFile(path.c_str(), &st) == 0;
}

int fileUnlink(const uniString::utf8 &path) { return unlink(path.c_str_char()); }

FILE *fileOpen(const uniString::utf8 &path, const char *mode) { return fopen(path.c_str_char(), mode); }

void sleepSeconds(int n) {
    for (int i = 0; i < n; ++i) {
        if (getStopFlag()) return;
        selectSleep(1, 0);
    }
}

void tokenizeByChar(std::vector<std::string> &result, const std::string &text, char sep) {
    size_t start = 0;
    // At start == size the search finds nothing, p equals start and no piece is added. For "a,,b"
    // the pieces are "a" and "b", since the second comma is found at its own start.
    while (start <= text.size()) {
        size_t p = text.find(sep, start);
        if (p == std::string::npos) p = text.size();
        if (p > start) result.emplace_back(text, start, p - start);
        start = p + 1;
    }
}

bool constantTimeEquals(const std::string &a, const std::string &b) {
    // No early exit: every byte position up to the longer length is looked at.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // A length difference is recorded up front because missing bytes count as 0 below: "a" and "a"
    // plus a zero byte would otherwise compare equal. volatile makes each update a real access, so
    // the loop cannot be cut short once a difference is known.
    volatile unsigned diff = a.size() != b.size() ? 1u : 0u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff = diff | (x ^ y);
    }
    return diff == 0;
}

std::string pathForLog(const std::string &path) {
    size_t from = 0;
    std::string out = "\"";
    if (path.size() > loggedPathBytes) {
        // A path of 600 bytes starts at 88; skipping continuation bytes after that can make the
        // kept end slightly shorter than the limit.
        from = path.size() - loggedPathBytes;
        // Never start inside a UTF-8 sequence.
        while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
        out += "...";
    }
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = from; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // The high half of the byte comes first: a line feed, 0x0A, is written as \x0A.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string namingFile(const std::string &text, const std::string &path) {
    if (path.empty() || text.find(path) != std::string::npos) return text;
    return text + " (file " + pathForLog(path) + ")";
}
