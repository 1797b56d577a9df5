// One DJ account of the DJ manager. Header-only so that the configuration, which builds
// and writes back DJ tables, needs nothing of the sources library.
#pragma once

#include <cstdint>
#include <string>

#include "config/install_defaults.h"

struct DJInfo {
    int m_priority = 1;          // rank against the DJ on air; greater wins
    int64_t m_banTime = 0;       // seconds since the epoch; 0 = not banned (64-bit: no wrap)
    std::string m_login = "dj";  // the key of the DJ table
    std::string m_password = installDjPassword();
    bool m_enabled = false;      // may go on air; set by the calendar
    bool m_thirdFlag = false;    // never set; shown by the manager's table dump
    bool m_archive = false;      // broadcasts are recorded

    DJInfo() = default;
    DJInfo(int priority, const std::string &login, const std::string &password)
        : m_priority(priority), m_login(login), m_password(password) {}
};
