// Collects the log lines a test makes: a logger of its own with one recording element
// becomes gLogger while the capture lives. lines() ends the logger (so every line
// logged before the call is in) and returns "T:text" lines; waitFor watches the lines
// while the logger runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace testSupport {

class logCapture {
public:
    logCapture() : m_state(std::make_shared<state>()), m_logger(new loggerThread) {
        m_logger->addElement(new element(m_state));
        m_logger->start();
        gLogger = m_logger;
    }
    ~logCapture() { finish(); }
    logCapture(const logCapture &) = delete;
    logCapture &operator=(const logCapture &) = delete;

    const std::vector<std::string> &lines() {
        finish();
        return m_state->lines;
    }
    bool has(const std::string &line) {
        for (const auto &l : lines())
            if (l == line) return true;
        return false;
    }
    // True once line has been logged; waits at most ms milliseconds for it.
    bool waitFor(const std::string &line, int ms) {
        std::unique_lock<std::mutex> l(m_state->m);
        return m_state->cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (const auto &x : m_state->lines)
                if (x == line) return true;
            return false;
        });
    }

    // The window of the logger's limits on peers' lines (a minute unless shortened).
    void setPeerLineWindowMs(int64_t ms) { m_logger->setPeerLineWindowMs(ms); }

    // The lines so far, while the logger runs.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(m_state->m);
        return m_state->lines;
    }
    // How many lines so far begin with prefix.
    size_t countPrefix(const std::string &prefix) {
        size_t n = 0;
        for (const auto &x : snapshot()) n += x.rfind(prefix, 0) == 0;
        return n;
    }
    // True once at least n lines beginning with prefix have been logged; waits at most
    // ms milliseconds for them.
    bool waitForPrefix(const std::string &prefix, size_t n, int ms) {
        std::unique_lock<std::mutex> l(m_state->m);
        return m_state->cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            size_t k = 0;
            for (const auto &x : m_state->lines) k += x.rfind(prefix, 0) == 0;
            return k >= n;
        });
    }

private:
    struct state {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> lines;
    };
    struct element : Vantor_logger::logger_element<Vantor_logger::message> {
        explicit element(std::shared_ptr<state> s) : m_state(std::move(s)) {}
        void hook1() override {}
        void hook2() override {}
        void log(const Vantor_logger::message &m) override {
            std::lock_guard<std::mutex> l(m_state->m);
            m_state->lines.push_back(std::string(1, m.type()) + ":" + m.fields().at("msg").hideAsString());
            m_state->cv.notify_all();
        }
        std::shared_ptr<state> m_state;
    };

    void finish() {
        if (!m_logger) return;
        if (gLogger == m_logger) gLogger = nullptr;
        m_logger->log(Vantor_logger::message());
        m_logger->join();
        delete m_logger;
        m_logger = nullptr;
    }

    std::shared_ptr<state> m_state;
    loggerThread *m_logger;
};

} // namespace testSupport
