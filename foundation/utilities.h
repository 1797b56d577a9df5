// Small helpers the whole program shares: numbers as text, case, stripping, path
// splitting and thin wrappers over file-system calls.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/unicode.h"

// A number as text, formatted as an output stream does by default: decimal integers,
// at most 6 significant digits for floating point (6.0 gives "6", 1234567.0 gives
// "1.23457e+06"), bool as "1" or "0". This is how option values are written back and
// how numbers appear in logs and XML, so the format never follows the global locale.
template <class T>
std::string tos(T v) {
    std::ostringstream o;
    o.imbue(std::locale::classic());
    o << v;
    return o.str();
}

// Bytes below 0x80 that the C library classes as upper case become lower case; bytes
// from 0x80 up are copied unchanged.
std::string toLower(const std::string &s);

// Every byte lower-cased by the C library's table (in the "C" locale only A to Z
// change); other bytes unchanged.
std::string lowerCaseLetters(std::string s);

// A copy of s without the leading (left) and/or trailing (right) bytes for which
// pred holds. R is uniString::utf8 or its base string type.
template <class R = uniString::utf8, class Pred>
R stripChars(const uniString::utf8 &s, Pred pred, bool left, bool right) {
    size_t b = 0, e = s.size();
    if (left)
        while (b < e && pred(s[b])) ++b;
    if (right)
        while (e > b && pred(s[e - 1])) --e;
    return R(s.data() + b, e - b);
}

// A byte from 0x80 up is never whitespace; below that the C library decides
// (space, tab, LF, VT, FF, CR in the "C" locale).
bool isWhitespaceByte(unsigned char c);

// Both ends stripped of whitespace.
uniString::utf8 stripWhitespace(const uniString::utf8 &s);
std::string stripWhitespace(const std::string &s);

// Path helpers. They look at the whole text, so a "." in a directory name counts.

// The part after the last byte that belongs to set; the whole text when none occurs.
uniString::utf8 afterLastOf(const uniString::utf8 &s, const uniString::utf8 &set);
// The last path component (empty for a path ending in "/").
uniString::utf8 fileNameOf(const uniString::utf8 &path);
// The part after the last sep; empty when sep does not occur.
uniString::utf8 extensionOf(const uniString::utf8 &s, char sep);
// The extension without its point, in the case in which it is written.
uniString::utf8 fileExtension(const uniString::utf8 &name);
// The part before the last sep; the whole text when sep does not occur.
uniString::utf8 beforeLast(const uniString::utf8 &s, char sep);
// The name without its last point and what follows.
uniString::utf8 stripExtension(const uniString::utf8 &name);
// The part up to and including the last byte that belongs to set; empty when none
// occurs. With "/" this is the directory part of a path, ending in "/".
uniString::utf8 prefixThroughLast(const uniString::utf8 &s, const uniString::utf8 &set);

// The names glob() yields for pattern, unsorted; empty when it fails or finds nothing.
std::vector<std::string> globFiles(const std::string &pattern);

// The working directory, always ending in "/". Throws "Could not get current working directory".
std::string currentDirectory();

// The whole file. Throws "File name is empty", "Failed to open " + name, and
// "Failed to read " + name when reading fails part-way (a directory, an I/O error).
std::string readFileToString(const std::string &name);

// Reads from fd until its end or until limit bytes are held (whichever comes first);
// false when a read fails. bytes holds what was read.
bool readUpTo(int fd, size_t limit, std::string &bytes);

int statFile(const char *path, struct stat *st);
// The size in bytes; 0 when stat fails. Sizes beyond the int range give INT_MAX.
int fileSize(const uniString::utf8 &path);
// True when stat succeeds (files and directories alike).
bool fileExists(const uniString::utf8 &path);
bool fileExistsStd(const std::string &path);
// unlink()'s result.
int fileUnlink(const uniString::utf8 &path);
// fopen() of the path's bytes; null on failure.
FILE *fileOpen(const uniString::utf8 &path, const char *mode);

// Sleeps n seconds in one-second steps, returning early once the stop flag is set.
void sleepSeconds(int n);

// Appends the non-empty pieces of text between the sep bytes to result, in order.
void tokenizeByChar(std::vector<std::string> &result, const std::string &text, char sep);

// True when a and b hold the same bytes. The time taken depends only on the longer
// length, never on where the texts differ: for comparing passwords.
bool constantTimeEquals(const std::string &a, const std::string &b);

// A file's path as log lines name it: in double quotes, with '"', '\' and bytes below
// 0x20 or 0x7F escaped (\" \\ \xNN), so that a name cannot end the quotes or forge a
// line. A path longer than loggedPathBytes keeps its end (the file's own name) behind
// "...".
constexpr size_t loggedPathBytes = 512; // the cut of every outside text in the log
std::string pathForLog(const std::string &path);
// text, then " (file " + pathForLog(path) + ")"; text alone when it already holds the
// path or the path is empty.
std::string namingFile(const std::string &text, const std::string &path);
