// A Python fixture under tests/fixtures run as a child process that reports events on
// its standard output, one a line, fields separated by tabs (a trailing tab keeps an
// empty last field). Events are read with bounded waits; events of other kinds stay
// for later. The child is killed when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace testSupport {

class fixtureProcess {
public:
    // script: the file name under tests/fixtures; args: its options.
    fixtureProcess(const std::string &script, const std::vector<std::string> &args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> all = {"/usr/bin/python3", std::string(WAVEHUB_FIXTURES "/") + script};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
    }
    ~fixtureProcess() { stop(); }
    fixtureProcess(const fixtureProcess &) = delete;
    fixtureProcess &operator=(const fixtureProcess &) = delete;

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    // The next event of that kind, or nothing after timeoutMs.
    std::vector<std::string> next(const std::string &kind, int timeoutMs) { return nextOf({kind}, timeoutMs); }
    // The next event of any of these kinds, in the order the child reported them.
    std::vector<std::string> nextOf(const std::vector<std::string> &kinds, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = 0; i < m_events.size(); ++i)
                if (std::find(kinds.begin(), kinds.end(), m_events[i][0]) != kinds.end()) {
                    auto e = m_events[i];
                    m_events.erase(m_events.begin() + static_cast<long>(i));
                    return e;
                }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return {};
        }
    }

    static std::string unhex(const std::string &h) {
        std::string out;
        for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return out;
    }

private:
    bool readMore(int ms) {
        if (m_fd < 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[65536];
        ssize_t r = read(m_fd, buf, sizeof buf);
        if (r <= 0) return false;
        m_partial.append(buf, static_cast<size_t>(r));
        size_t nl;
        while ((nl = m_partial.find('\n')) != std::string::npos) {
            std::vector<std::string> fields;
            std::stringstream ss(m_partial.substr(0, nl));
            std::string f;
            while (std::getline(ss, f, '\t')) fields.push_back(f);
            if (nl > 0 && m_partial[nl - 1] == '\t') fields.push_back("");
            if (!fields.empty()) m_events.push_back(fields);
            m_partial.erase(0, nl + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_partial;
    std::vector<std::vector<std::string>> m_events;
};

} // namespace testSupport
