/*
 * Merges the socket lists gathered by a runner pass into one poll set and blocks the calling
 * thread on it, keeping nothing between calls.
 */
#include "foundation/net/state_machine.h"

#include <poll.h>

#include <algorithm>

int waitForSockets(const std::vector<socketOps::tSOCKET> &readSockets,
                   const std::vector<socketOps::tSOCKET> &writeSockets, int timeoutMs) {
    // One entry per descriptor, so a socket named in both vectors is watched for both.
    std::vector<pollfd> fds;
    fds.reserve(readSockets.size() + writeSockets.size());
    auto add = [&fds](socketOps::tSOCKET s, short events) {
        if (s < 0) return;
        auto it = std::find_if(fds.begin(), fds.end(), [s](const pollfd &p) { return p.fd == s; });
        if (it != fds.end()) {
            // Descriptor 5 in both lists ends as one entry with POLLIN | POLLOUT.
            it->events |= events;
        } else {
            fds.push_back(pollfd{s, events, 0});
        }
    };
    for (socketOps::tSOCKET s : readSockets) add(s, POLLIN);
    for (socketOps::tSOCKET s : writeSockets) add(s, POLLOUT);
    // A caught signal can end the wait early with -1 and EINTR.
    return ::poll(fds.data(), fds.size(), timeoutMs);
}
