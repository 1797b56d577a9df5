// The daemon's entry: the command-line words go to the service shell, which runs the
// application service.
#include <unistd.h>

#include <cstdarg>
#include <exception>
#include <string>

#include "control/wavehub_service.h"
#include "foundation/logger.h"
#include "foundation/service.h"

int main(int argc, char **argv) {
    serviceArgs words(argv + 1, argv + argc);
    try {
        return serviceCommand(words, runService, checkBeforeDaemon);
    } catch (const std::exception &e) {
        // Only the shell's own set-up (the signal thread) can fail this far out.
        const std::string line = std::string(e.what()) + "\n";
        if (::write(2, line.data(), line.size()) < 0) {
        }
        return -1;
    }
}

// Every printf of the process, those inside the codec libraries included, becomes an
// information line of the log. It lives here and not in the logger's library so that
// only the daemon takes the C library's place, not the test programs, whose own
// output goes through printf. The link exports it from the executable.
extern "C" int printf(const char *__restrict format, ...) {
    va_list args;
    va_start(args, format);
    const int n = Vantor_logger::vprintfToLog(format, args);
    va_end(args);
    return n;
}
