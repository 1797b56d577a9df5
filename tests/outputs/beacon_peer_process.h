// Test helper: runs tests/fixtures/beacon_peer.py as a child process and reads its
// events (tab-separated lines) with bounded waits; a writer thread that keeps an
// encoder ring full with the bytes of a file, remembering every byte it wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffers.h"
#include "foundation/threading.h"

// Owns the child process and the read end of a pipe that is the child's standard output. The
// constructor waits for the ports event; after that events are read only inside next, so one
// thread at a time may call it.
class beaconPeer {
public:
    // args: the peer's options, such as {"--mode", "ok2"}.
    explicit beaconPeer(const std::vector<std::string> &args) {
        int fds[2];
        // Without a pipe no child is started: the ports stay 0 and next returns nothing at once.
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> all = {"/usr/bin/python3", WAVEHUB_FIXTURES "/beacon_peer.py"};
            all.insert(all.end(), args.begin(), args.end());
            // argv points into the strings of all, so all must be complete before this loop and
            // stay untouched until execv.
            std::vector<char *> argv;
            for (auto &a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv failed. The child must end here, or it would go on running
            // the tests as a second copy.
            _exit(127);
        }
        // The parent has to drop its write end, or read would never report the end of the pipe
        // after the child has died.
        close(fds[1]);
        m_fd = fds[0];
        auto ports = next("ports", 10000);
        if (ports.size() == 3) {
            m_titlePort = std::stoi(ports[1]);
            m_sourcePort = std::stoi(ports[2]);
        }
    }
    ~beaconPeer() { stop(); }
    beaconPeer(const beaconPeer &) = delete;
    beaconPeer &operator=(const beaconPeer &) = delete;

    // May be called more than once, as the destructor calls it again. waitpid reaps the killed
    // child, and the reset to -1 keeps a second call from signalling a process id that is no
    // longer ours.
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    int titlePort() const { return m_titlePort; }
    int sourcePort() const { return m_sourcePort; }

    // The fields of the next event of that kind (earlier ones of other kinds are
    // kept), or nothing after timeoutMs.
    std::vector<std::string> next(const std::string &kind, int timeoutMs) {
        // One deadline for the whole call: events of other kinds that arrive meanwhile do not
        // extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = m_seen; i < m_events.size(); ++i)
                if (m_events[i][0] == kind) {
                    auto e = m_events[i];
                    m_events.erase(m_events.begin() + static_cast<long>(i));
                    return e;
                }
            m_seen = m_events.size();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A closed pipe also ends the wait, so an empty result can come well before timeoutMs.
            if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return {};
            m_seen = 0;
        }
    }

    // Two hex digits make one byte, so "486579" gives "Hey". An odd last digit is ignored; a pair
    // that does not start with a hex digit makes stoi throw.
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
        // A read may end inside a line. After "login\t1\tab\nhea" one event is stored and "hea"
        // waits in m_partial for the rest.
        while ((nl = m_partial.find('\n')) != std::string::npos) {
            std::vector<std::string> fields;
            std::stringstream ss(m_partial.substr(0, nl));
            std::string f;
            while (std::getline(ss, f, '\t')) fields.push_back(f);
            // An empty line has no fields and is skipped, since next looks at field 0 of every
            // stored event.
            if (!fields.empty()) m_events.push_back(fields);
            m_partial.erase(0, nl + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    int m_titlePort = 0;
    int m_sourcePort = 0;
    std::string m_partial;
    std::vector<std::vector<std::string>> m_events;
    size_t m_seen = 0;
};

// Keeps the ring as full as it will go with the file's bytes, over and over.
class ringWriter {
public:
    // The ring is held by reference and must outlive the writer; the file's bytes are copied. The
    // thread starts in the body, when all members it uses exist.
    ringWriter(lockedRingBuffer &ring, const std::string &fileBytes) : m_ring(ring), m_data(fileBytes) {
        m_thread = std::thread([this] { loop(); });
    }
    ~ringWriter() { stop(); }
    void stop() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Every byte written so far, in order.
    std::string written() {
        stackLock sl(m_lock);
        return m_written;
    }

private:
    void loop() {
        size_t pos = 0;
        while (!m_done) {
            uint32_t space = m_ring.lockedSpace();
            // Without the check for empty data the loop would never end, as each portion would be
            // 0 bytes long, or would divide by a size of 0.
            while (space > 0 && !m_data.empty()) {
                // A portion stops at the end of the file. With 1000 bytes left in the file and
                // 4000 free, 1000 go out, pos wraps to 0 and the next pass writes the other 3000.
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(space, m_data.size() - pos));
                // Held over both the write and the append, so written() cannot return between them
                // and miss bytes that are already in the ring.
                stackLock sl(m_lock);
                const uint32_t w = m_ring.write(m_data.data() + pos, n);
                m_written.append(m_data, pos, w);
                pos = (pos + w) % m_data.size();
                space -= w;
                if (w == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    lockedRingBuffer &m_ring;
    const std::string m_data;
    std::atomic<bool> m_done{false};
    Vantor_namespace::mutex m_lock;
    std::string m_written;
    std::thread m_thread;
};
