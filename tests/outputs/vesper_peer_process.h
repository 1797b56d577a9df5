// Test helper: tests/fixtures/vesper_peer.py as a child process (see its header for the
// options and events), on an ephemeral loopback port.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/fixture_process.h"

class vesperPeer : public testSupport::fixtureProcess {
public:
    explicit vesperPeer(const std::vector<std::string> &args) : fixtureProcess("vesper_peer.py", args) {
        auto p = next("port", 10000);
        if (p.size() == 2) m_port = std::stoi(p[1]);
    }
    int port() const { return m_port; }

    // Frames of connection 1 up to and including the first of type `last`.
    std::vector<std::pair<int, std::string>> framesUntil(int last, int timeoutMs) {
        std::vector<std::pair<int, std::string>> out;
        for (;;) {
            auto f = next("frame", timeoutMs);
            if (f.size() < 4) {
                if (f.size() == 3) f.push_back("");
                else return out;
            }
            out.push_back({std::stoi(f[2]), unhex(f[3])});
            if (out.back().first == last) return out;
        }
    }

private:
    int m_port = 0;
};
