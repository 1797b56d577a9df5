// The API operations on calendar events: listevents, addevent, deleteevent and
// abortevent. The calendar manager checks the arguments and writes the events; these
// handlers pass the form parameters through and turn its errors into the reply.
#include <stdexcept>

#include "control/api/api_ops.h"
#include "control/api/api_request.h"
#include "control/calendar/calendar_manager.h"
#include "foundation/utilities.h"

namespace {

calendarManager &calendar() {
    if (!gCalendarManager) throw std::runtime_error("Calendar is not running");
    return *gCalendarManager;
}

// atoi of the id text; a value outside the int range counts as no number (0).
int idValue(const std::string &text) {
    int id = 0;
    if (!calendarIntValue(text, id)) id = 0;
    return id;
}

void listevents(apiExchange &exchange, apiParams &params) {
    runApiOp("listevents", exchange, params, [](std::string &reply) {
        std::string events;
        if (gCalendarManager) events = gCalendarManager->listEvents().hideAsString();
        reply += "<data><eventlist>\n" + events + "</eventlist></data>\n";
    });
}

void addevent(apiExchange &exchange, apiParams &params) {
    runApiOp("addevent", exchange, params, [&params](std::string &reply) {
        auto p = [&params](const char *name) { return paramValue(params, name); };
        const std::string type = p("type");
        int id = 0;
        if (type == "playlist")
            id = calendar().addPlaylistEventLocked(p("startdate"), p("enddate"), p("starttime"), p("duration"),
                                                   p("timeoffset"), p("repeat"), p("loopatend"), p("shuffle"),
                                                   p("priority"), uniString::utf8(p("name")));
        else if (type == "dj")
            id = calendar().addDjEventLocked(p("startdate"), p("enddate"), p("starttime"), p("duration"),
                                             p("timeoffset"), p("repeat"), p("archive"), p("priority"),
                                             uniString::utf8(p("name")));
        else if (type == "relay")
            id = calendar().addRelayEventLocked(p("startdate"), p("enddate"), p("starttime"), p("duration"),
                                                p("timeoffset"), p("repeat"), p("url"), p("priority"));
        else
            throw std::runtime_error("Event type " + type + " is not supported.");
        reply += "<data><id>" + tos(id) + "</id></data>";
    });
}

void deleteevent(apiExchange &exchange, apiParams &params) {
    runApiOp("deleteevent", exchange, params,
             [&params](std::string &) { calendar().removeEventLocked(idValue(paramValue(params, "id"))); });
}

// Without an id every active event is switched off; an id that is empty or no number
// is out of range and aborts nothing.
void abortevent(apiExchange &exchange, apiParams &params) {
    runApiOp("abortevent", exchange, params, [&params](std::string &) {
        const auto it = params.find("id");
        if (it == params.end())
            calendar().deactivateAll();
        else
            calendar().abortEvent(idValue(it->second));
    });
}

} // namespace

void addCalendarOps(apiOpMap &table) {
    table["listevents"] = &listevents;
    table["addevent"] = &addevent;
    table["deleteevent"] = &deleteevent;
    table["abortevent"] = &abortevent;
}
