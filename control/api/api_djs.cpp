// The API operations on the DJ accounts: list, add, modify, delete, kick and unkick.
// Changes live in the DJ manager; the configuration file gets them when it is written
// back, so names and passwords that would add option lines are refused here.
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/api/api_ops.h"
#include "control/api/api_request.h"
#include "control/calendar/calendar_manager.h"
#include "control/web_commands.h"
#include "sources/dj/dj_manager.h"

namespace {

djManager &manager() {
    if (!gDjManager) throw std::runtime_error("The DJ manager is not running");
    return *gDjManager;
}

// The parameter's value; an empty one is raised with the text.
std::string required(const apiParams &params, const char *name, const char *missing) {
    std::string value = paramValue(params, name);
    if (value.empty()) throw std::runtime_error(missing);
    return value;
}

// When the ban ends, in local time, each field in decimal without leading zeros.
std::string bannedBlock(int64_t banTime) {
    std::string block = "<banned>\n";
    const time_t t = static_cast<time_t>(banTime);
    struct tm tm {};
    if (localtime_r(&t, &tm)) {
        block += xmlElement("year", tm.tm_year + 1900) + "\n" + xmlElement("month", tm.tm_mon + 1) + "\n" +
                 xmlElement("day", tm.tm_mday) + "\n" + xmlElement("hour", tm.tm_hour) + "\n" +
                 xmlElement("minute", tm.tm_min) + "\n" + xmlElement("second", tm.tm_sec) + "\n";
    }
    return block + "</banned>\n";
}

void listdjs(apiExchange &exchange, apiParams &params) {
    std::string reply;
    if (!beginApiReply("listdjs", exchange, params, reply)) return;
    const std::string filter = paramValue(params, "name");
    reply += "<data>\n<djlist>\n";
    for (const DJInfo &dj : manager().listDJs()) {
        if (!filter.empty() && dj.m_login != filter) continue;
        reply += "<dj>\n" + xmlElement("name", dj.m_login) + "\n" + xmlElement("password", kApiSecretMask) + "\n" +
                 xmlElement("priority", dj.m_priority) + "\n" + xmlElement("enabled", dj.m_enabled) + "\n";
        if (dj.m_banTime != 0) reply += bannedBlock(dj.m_banTime);
        reply += "</dj>\n";
    }
    reply += "</djlist>\n</data>\n</response>\n";
    finishReply(exchange, reply);
}

struct accountFields {
    std::string name, password;
    int priority = 0;
};

// The three required fields of "adddj" and "modifydj", in the order they are checked.
accountFields accountParams(const apiParams &params, bool maskIsMissing) {
    accountFields f;
    f.name = required(params, "name", "Name is missing");
    if (holdsLineBreakOrNul(f.name)) throw std::runtime_error("Name cannot hold a line break or NUL");
    f.password = paramValue(params, "password");
    if (f.password.empty() || (maskIsMissing && f.password == kApiSecretMask))
        throw std::runtime_error("Password is missing");
    if (holdsLineBreakOrNul(f.password)) throw std::runtime_error("Password cannot hold a line break or NUL");
    f.priority = saturatingAtoi(required(params, "priority", "Priority is missing"));
    return f;
}

void adddj(apiExchange &exchange, apiParams &params) {
    runApiOp("adddj", exchange, params, [&](std::string &) {
        const accountFields f = accountParams(params, true);
        manager().addDJ(f.name, f.password, f.priority);
    });
}

void modifydj(apiExchange &exchange, apiParams &params) {
    runApiOp("modifydj", exchange, params, [&](std::string &) {
        accountFields f = accountParams(params, false);
        djManager &djs = manager();
        // The mask that "listdjs" shows, sent back, keeps the stored password; for an
        // unknown login modifyDJ reports it.
        if (f.password == kApiSecretMask && djs.djExists(f.name)) f.password = djs.getDJInfo(f.name).m_password;
        djs.modifyDJ(f.name, f.password, f.priority);
    });
}

void deletedj(apiExchange &exchange, apiParams &params) {
    runApiOp("deletedj", exchange, params, [&](std::string &) {
        const std::string name = required(params, "name", "Name is missing");
        djManager &djs = manager();
        // No event may outlive its DJ, not even one naming a login the table lacks.
        if (gCalendarManager) gCalendarManager->removeDjEvents(uniString::utf8(name));
        djs.deleteDJ(name);
    });
}

void kickdj(apiExchange &exchange, apiParams &params) {
    runApiOp("kickdj", exchange, params, [&](std::string &) {
        const std::string name = paramValue(params, "name");
        std::string duration = paramValue(params, "duration");
        if (duration.empty()) duration = "00:15:00";
        // Each part saturates and the sum is clamped to the ban's range, so a huge
        // duration bans for as long as a ban can last instead of wrapping into the past.
        const int seconds = kickDurationSeconds(duration);
        if (name.empty())
            manager().banActiveDJ(seconds);
        else
            manager().banDJLocked(name, seconds);
    });
}

void unkickdj(apiExchange &exchange, apiParams &params) {
    runApiOp("unkickdj", exchange, params,
             [&](std::string &) { manager().unbanDJ(required(params, "name", "No name provided")); });
}

} // namespace

void addDjOps(apiOpMap &table) {
    table["listdjs"] = listdjs;
    table["adddj"] = adddj;
    table["modifydj"] = modifydj;
    table["deletedj"] = deletedj;
    table["kickdj"] = kickdj;
    table["unkickdj"] = unkickdj;
}
