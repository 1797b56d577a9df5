// Peers for the HTTP client's tests, all on 127.0.0.1 with ephemeral ports and bounded
// waits: a child process (the Python fixture server or Python's http.server), a
// scripted peer thread that answers every request with fixed bytes, and a recorder of
// one queued request's callbacks.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/http_client.h"

namespace httpClientTest {

// A child process whose standard output names its port ("... port N ...").
class childProcess {
public:
    explicit childProcess(const std::vector<std::string> &argv) {
        // Built before the fork: the child of a threaded process may not allocate.
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            execvp(args[0], args.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        std::string line;
        std::smatch match;
        static const std::regex portLine("port ([0-9]+)");
        while (readLine(line, 15000))
            if (std::regex_search(line, match, portLine)) {
                m_port = std::atoi(match[1].str().c_str());
                break;
            }
    }

    ~childProcess() {
        closeInput();
        if (m_pid > 0 && !reap(5000)) {
            kill(m_pid, SIGKILL);
            reap(5000);
        }
        if (m_stdout >= 0) ::close(m_stdout);
    }

    int port() const { return m_port; }

    // For the fixture server: ends it and returns the connections it counted (-1 when
    // it did not say).
    int finish() {
        closeInput();
        std::string line;
        int count = -1;
        while (readLine(line, 15000))
            if (line.rfind("connections ", 0) == 0) {
                count = std::atoi(line.c_str() + 12);
                break;
            }
        reap(5000);
        return count;
    }

    // For a server that only stops on a signal.
    void terminate() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (!reap(5000)) {
                kill(m_pid, SIGKILL);
                reap(5000);
            }
        }
    }

private:
    void closeInput() {
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
    }

    bool reap(int ms) {
        if (m_pid <= 0) return true;
        for (int waited = 0; waited <= ms; waited += 10) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool readLine(std::string &line, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = m_pending.find('\n');
            if (nl != std::string::npos) {
                line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0 || m_stdout < 0) return false;
            pollfd p{m_stdout, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(m_stdout, buf, sizeof buf);
            if (n <= 0) return false;
            m_pending.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_port = 0;
    std::string m_pending;
};

inline std::string fixtureServer() { return std::string(WAVEHUB_FIXTURES) + "/http_client_fixture_server.py"; }

// A listening socket on 127.0.0.1 and a thread that answers each request on each
// accepted connection with the same bytes, and then closes or waits for the next
// request. It records every request it read.
class scriptedPeer {
public:
    // Port 0: an ephemeral one. listening() tells whether the port could be had.
    scriptedPeer(std::string response, bool closeAfter, int port = 0)
        : m_response(std::move(response)), m_closeAfter(closeAfter) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        m_listening = ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(m_listener, 16) == 0;
        socklen_t len = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    bool listening() const { return m_listening; }

    ~scriptedPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    int port() const { return m_port; }
    int connections() const { return m_connections; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }

private:
    // Waits at most 50 ms at a time so that the destructor is never kept waiting.
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 50) > 0;
    }

    void serve() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            if (!readable(m_listener)) continue;
            int c = ::accept(m_listener, nullptr, nullptr);
            if (c < 0) continue;
            ++m_connections;
            std::string buf;
            bool open = true;
            while (open && !m_stop && std::chrono::steady_clock::now() < deadline) {
                size_t end = buf.find("\r\n\r\n");
                if (end != std::string::npos) {
                    size_t length = 0;
                    size_t cl = buf.find("Content-Length: ");
                    if (cl != std::string::npos && cl < end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
                    if (buf.size() >= end + 4 + length) {
                        {
                            std::lock_guard<std::mutex> g(m_lock);
                            m_requests.push_back(buf.substr(0, end + 4 + length));
                        }
                        buf.erase(0, end + 4 + length);
                        ::send(c, m_response.data(), m_response.size(), MSG_NOSIGNAL);
                        if (m_closeAfter) break;
                        continue;
                    }
                }
                if (!readable(c)) continue;
                char tmp[65536];
                ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0)
                    open = false;
                else
                    buf.append(tmp, static_cast<size_t>(n));
            }
            ::close(c);
        }
    }

    std::string m_response;
    bool m_closeAfter;
    int m_listener = -1;
    bool m_listening = false;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// What the callbacks of one queued request reported.
class recorder {
public:
    static void onResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> e, void *self) {
        auto *r = static_cast<recorder *>(self);
        std::lock_guard<std::mutex> g(r->m_lock);
        r->m_entry = e;
        r->m_finished = true;
        r->m_cv.notify_all();
    }
    static void onError(refPtr<httpClient_Request>, const std::string &text, void *self) {
        auto *r = static_cast<recorder *>(self);
        std::lock_guard<std::mutex> g(r->m_lock);
        r->m_error = text;
        ++r->m_errorCalls;
        r->m_finished = true;
        r->m_cv.notify_all();
    }
    static void onProgress(refPtr<httpClient_Request>, const std::string &text, void *self) {
        auto *r = static_cast<recorder *>(self);
        std::lock_guard<std::mutex> g(r->m_lock);
        r->m_progress.push_back(text);
    }

    // True when the request finished within ms milliseconds.
    bool wait(int ms) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_finished; });
    }

    refPtr<httpClient_RequestResponseEntry> entry() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_entry;
    }
    std::string error() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_error;
    }
    int errorCalls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_errorCalls;
    }
    // The progress texts that equal text.
    int progressCount(const std::string &text) {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (const std::string &p : m_progress) n += p == text;
        return n;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_finished = false;
    refPtr<httpClient_RequestResponseEntry> m_entry;
    std::string m_error;
    int m_errorCalls = 0;
    std::vector<std::string> m_progress;
};

} // namespace httpClientTest
