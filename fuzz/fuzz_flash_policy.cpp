// A Flash policy connection fed arbitrary bytes by its peer, who then stops writing.
// The connection always ends, sends nothing but the whole policy file, and sends it
// exactly when a simple model of the request rules says it should.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "control/flashpolicy/flash_policy_server.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::string kPolicy = "<cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>\n";

std::string policyFile() {
    static const std::string name = [] {
        char tmpl[] = "/tmp/wh_fuzz_policy_XXXXXX";
        const int fd = ::mkstemp(tmpl);
        FUZZ_CHECK(fd != -1);
        FUZZ_CHECK(::write(fd, kPolicy.data(), kPolicy.size()) == static_cast<ssize_t>(kPolicy.size()));
        ::close(fd);
        return std::string(tmpl);
    }();
    return name;
}

// Whether the bytes make a request that is answered.
bool answered(const uint8_t *data, size_t size) {
    std::string kept;
    for (size_t i = 0; i < size; ++i) {
        if (i + 1 > 4096) return false;
        const uint8_t b = data[i];
        if (b >= 32 && b <= 126) {
            kept.push_back(static_cast<char>(b));
            if (kept.size() > 1024) return false;
        }
        if (b == 0) return kept == "<policy-file-request/>";
    }
    return false;
}

int64_t fixedClock() { return 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0; // more than the pair holds before anyone reads
    static const bool configured = [] {
        const std::vector<std::pair<std::string, std::string>> change = {{"flashpolicyfile", policyFile()}};
        gConfig.setOptions(change.begin(), change.end());
        return true;
    }();
    (void)configured;

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    FUZZ_CHECK(::write(fds[1], data, size) == static_cast<ssize_t>(size));
    ::shutdown(fds[1], SHUT_WR);

    std::string received;
    bool done = false;
    {
        flashPolicyProtocol p("127.0.0.1", 1, &fixedClock);
        for (int i = 0; i < 100 && !done; ++i) {
            done = p.step(fds[0]).m_done;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fds[1], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    FUZZ_CHECK(done);
    FUZZ_CHECK(received == (answered(data, size) ? kPolicy : std::string()));
    return 0;
}
