/*
 * Empties the admin server's request queue and turns each request into an action. handleWebEvent
 * pops the requests one by one, drops those that fail authorization and switches on the request
 * id. The plain commands answer with the fixed page and call into the service, while API posts
 * carry their own reply. Restart is not acted on here: it is gathered in a flag and returned to
 * the caller. The helpers above the loop read query texts into numbers that stay in range whatever
 * the client sent.
 */
#include "control/web_commands.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "audio/decoded_data_hub.h"
#include "config/config.h"
#include "control/api/api_request.h"
#include "control/api/api_server.h"
#include "control/calendar/calendar_manager.h"
#include "control/service_components.h"
#include "control/wavehub_service.h"
#include "foundation/logger.h"
#include "sources/dj/dj_manager.h"

const std::string kOkPage = "<html><body>OK</body></html>";

namespace {

void okPage(refPtr<httpServer_RequestEntry> r) { sendApiResponse(r, kOkPage, "text/html"); }

} // namespace

std::string doubleText(double v) {
    std::ostringstream o;
    o << v;
    return o.str();
}

int saturatingAtoi(const std::string &text, size_t *used) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long v = 0;
    const size_t digits = i;
    // Once v passes INT_MAX + 1 further digits are skipped but still counted as read, so v stays
    // below about 2.2e10 and cannot overflow however long the text is.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (text[i] - '0');
    // Zero means that no digit was found, even when spaces or a sign were passed, so a caller can
    // tell a missing number from "0".
    if (used) *used = i == digits ? 0 : i;
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int kickDurationSeconds(const std::string &duration) {
    // "%d:%d:%d": each part after a ':' directly behind the number before it; reading
    // stops at the first part that is not there.
    long long parts[3] = {0, 0, 0};
    size_t pos = 0;
    for (int k = 0; k < 3; ++k) {
        size_t used = 0;
        // A text ending in ':' leaves pos at its length, where substr gives an empty string; used
        // is then 0 and the loop ends.
        const int v = saturatingAtoi(duration.substr(pos), &used);
        if (used == 0) break;
        parts[k] = v;
        pos += used;
        if (k < 2) {
            if (pos >= duration.size() || duration[pos] != ':') break;
            ++pos;
        }
    }
    // Parts fill from the left: "1:30" is 1 hour 30 minutes, 3600 + 1800 = 5400, and a bare "90"
    // is 90 hours. Only the sum is clamped, so "1:-30:0" gives 1800. In 64 bits even INT_MAX hours
    // do not overflow.
    const long long seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    if (seconds < 0) return 0;
    if (seconds > INT_MAX) return INT_MAX;
    return static_cast<int>(seconds);
}

std::string webParam(const httpServer_RequestEntry::query_t &query, const std::string &key,
                     const std::string &defaultValue) {
    std::string value = defaultValue;
    for (const auto &kv : query)
        if (kv.first.hideAsString() == key) value = kv.second.hideAsString();
    return value;
}

void kickDj(refPtr<httpServer_RequestEntry> request) {
    const int seconds = kickDurationSeconds(webParam(request->m_query, "duration", "00:15:00"));
    if (gDjManager) gDjManager->banActiveDJ(seconds);
    ILOG("[MAIN] DJ Kick");
}

void timeShift(refPtr<httpServer_RequestEntry> request) {
    const int t = saturatingAtoi(webParam(request->m_query, "t", "0"));
    gTimeShift = static_cast<double>(t);
    ILOG("[MAIN] Time shift " + doubleText(static_cast<double>(t)));
}

bool handleWebEvent(apiServer *server) {
    if (!server) return false;
    bool restart = false;
    while (!server->requestQueueEmpty()) {
        refPtr<httpServer_RequestEntry> r = server->popRequest();
        // A null request ends the loop although the queue did not look empty a moment before.
        if (!r) break;
        if (!checkApiAuthorization(r)) continue;
        try {
            switch (r->m_requestId) {
            case webEventCode::api: {
                const apiPostResult reply = processApiPost(r->header("content-type"), r->m_body);
                r->m_response = reply.response;
                // The response has to be stored before this call announces it.
                r->notifyResponse();
                // Set but never cleared, so a later reply without restart does not cancel an
                // earlier one.
                if (reply.restart) restart = true;
                break;
            }
            case webEventCode::quit:
                okPage(r);
                requestStop();
                break;
            case webEventCode::rotateLogs:
                okPage(r);
                rotateLogs("/rotatelogs");
                break;
            case webEventCode::nextSong:
                okPage(r);
                nextSong("/nextsong");
                break;
            case webEventCode::loadPlaylist:
                okPage(r);
                reloadPlaylist("/loadplaylist");
                break;
            case webEventCode::toggleShuffle:
                okPage(r);
                toggleShuffle("/toggleshuffle");
                break;
            case webEventCode::kickDj:
                // Runs before the page is sent, so that a ban that throws is answered with the
                // error alone.
                kickDj(r);
                okPage(r);
                break;
            case webEventCode::restart:
                okPage(r);
                restart = true;
                break;
            case webEventCode::timeShift: {
                // A shift still under way is not replaced: the client gets the whole seconds left
                // instead. With 2.7 pending the page shows 2 and the new t is ignored; 0.4
                // truncates to 0 and the new shift is accepted. The isfinite test is needed
                // because converting NaN or infinity to an integer is undefined.
                const double pending = gTimeShift.load();
                const long long whole = std::isfinite(pending) ? static_cast<long long>(std::trunc(pending)) : 0;
                if (whole != 0) {
                    sendApiResponse(r, "<html><body>" + std::to_string(whole) + "</body></html>", "text/html");
                } else {
                    timeShift(r);
                    okPage(r);
                }
                break;
            }
            case webEventCode::writeConfig:
                writeConfigWithManagers();
                // The page follows only when both writes are through; a failed calendar save takes
                // the path of the catch below. Without a calendar manager there is nothing to
                // save.
                if (gCalendarManager && !gCalendarManager->save(gConfig.calendarfile()))
                    throw std::runtime_error("Calendar file (" + gConfig.calendarfile() + ") was not written");
                okPage(r);
                break;
            default:
                // A path registered without a command: answered, so its client does not hang.
                sendApiServerError(r, "no command for this path");
                break;
            }
        } catch (const std::exception &e) {
            ELOG(std::string("handleWebEvent") + e.what());
            sendApiServerError(r, e.what());
            // Keeps a restart that an earlier request asked for; requests still queued wait for
            // the next call.
            return restart;
        } catch (...) {
            ELOG("handleWebEvent Unknown exception");
            sendApiServerError(r, "Unknown exception");
            return restart;
        }
    }
    return restart;
}
