// Collects the log lines a test makes: a logger of its own with one recording element
// becomes gLogger while the capture lives. lines() ends the logger (so every line
// logged before the call is in) and returns "T:text" lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace testSupport {

class logCapture {
public:
    logCapture() : m_lines(std::make_shared<std::vector<std::string>>()), m_logger(new loggerThread) {
        m_logger->addElement(new element(m_lines));
        m_logger->start();
        gLogger = m_logger;
    }
    ~logCapture() { finish(); }
    logCapture(const logCapture &) = delete;
    logCapture &operator=(const logCapture &) = delete;

    const std::vector<std::string> &lines() {
        finish();
        return *m_lines;
    }
    bool has(const std::string &line) {
        for (const auto &l : lines())
            if (l == line) return true;
        return false;
    }

private:
    struct element : Vantor_logger::logger_element<Vantor_logger::message> {
        explicit element(std::shared_ptr<std::vector<std::string>> l) : m_lines(std::move(l)) {}
        void hook1() override {}
        void hook2() override {}
        void log(const Vantor_logger::message &m) override {
            m_lines->push_back(std::string(1, m.type()) + ":" + m.fields().at("msg").hideAsString());
        }
        std::shared_ptr<std::vector<std::string>> m_lines;
    };

    void finish() {
        if (!m_logger) return;
        if (gLogger == m_logger) gLogger = nullptr;
        m_logger->log(Vantor_logger::message());
        m_logger->join();
        delete m_logger;
        m_logger = nullptr;
    }

    std::shared_ptr<std::vector<std::string>> m_lines;
    loggerThread *m_logger;
};

} // namespace testSupport
