// Test helper: runs a logger thread whose one element records every message, and
// makes it the process's logger while the capture lives.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logger.h"

class logCapture {
public:
    logCapture() : m_lines(std::make_shared<std::vector<std::string>>()) {
        m_thread = new loggerThread;
        m_thread->addElement(new recorder(m_lines));
        m_thread->start();
        gLogger = m_thread;
    }
    ~logCapture() { finish(); }

    // Stops the logger and gives every line it got, as the type character, ":" and
    // the text. Whatever logs after this is dropped.
    const std::vector<std::string> &finish() {
        if (m_thread) {
            gLogger = nullptr;
            m_thread->log(Vantor_logger::message());
            m_thread->join();
            delete m_thread;
            m_thread = nullptr;
        }
        return *m_lines;
    }

    static bool contains(const std::vector<std::string> &lines, const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

private:
    struct recorder : Vantor_logger::logger_element<Vantor_logger::message> {
        explicit recorder(std::shared_ptr<std::vector<std::string>> lines) : m_lines(std::move(lines)) {}
        void hook1() override {}
        void hook2() override {}
        void log(const Vantor_logger::message &m) override {
            auto it = m.fields().find(uniString::utf8("msg"));
            m_lines->push_back(std::string(1, m.type()) + ":" +
                               (it == m.fields().end() ? std::string() : it->second.hideAsString()));
        }
        std::shared_ptr<std::vector<std::string>> m_lines;
    };

    std::shared_ptr<std::vector<std::string>> m_lines;
    loggerThread *m_thread = nullptr;
};
