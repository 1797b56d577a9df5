// Recordings of DJ broadcasts: the stream bytes exactly as a DJ sends them, one file
// per broadcast in the directory djbroadcasts, named login + the local start time
// formatted by djfilepattern + the stream's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// djbroadcasts (with a '/' added when it lacks one) + the login + the local time by
// djfilepattern ("_baddatetime." when that formats to nothing or to 128 bytes or
// more) + the extension. The name cannot leave the directory: in the login '/' and
// bytes below 0x20 become '_', as does a leading '.'; an extension that is not 1 to 8
// of [a-z0-9] becomes "bin".
std::string djArchiveFileName(const std::string &djName, const std::string &extension);

// A new or emptied recording file (write only, mode 0640, never through a symbolic
// link); -1 with reason set when it cannot be opened.
int openDjRecording(const std::string &path, std::string &reason);

// Writes all n bytes; false with reason set when the file takes no more.
bool writeDjRecording(int fd, const uint8_t *data, size_t n, std::string &reason);
