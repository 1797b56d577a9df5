// The groups of API operations, each added to the operation table by its own file.
#pragma once

#include <functional>
#include <string>

#include "control/api/api_request.h"

struct endpointRecord;

// getoptions, setoptions, getendpoints, setendpoint, deleteendpoint.
void addOptionOps(apiOpMap &table);
// test, getstatus, logdata, nexttrack, restart, quit, capture.
void addStatusOps(apiOpMap &table);
// listplaylists, playlistdata, addplaylist, deleteplaylist.
void addPlaylistOps(apiOpMap &table);
// listdjs, adddj, modifydj, deletedj, kickdj, unkickdj.
void addDjOps(apiOpMap &table);
// listevents, addevent, deleteevent, abortevent.
void addCalendarOps(apiOpMap &table);

// Steps 1 to 3 of a handler (the called line, the seq check, the reply head with the
// restart flag); false when the seq check has answered.
bool beginApiReply(const char *op, apiExchange &exchange, const apiParams &params, std::string &reply);
// A whole handler whose body appends its content to the reply: an exception of the body
// drops that content and becomes "<error>" + the escaped errorPrefix and text +
// "</error>\n"; the reply is closed and sent either way.
void runApiOp(const char *op, apiExchange &exchange, const apiParams &params,
              const std::function<void(std::string &reply)> &body, const std::string &errorPrefix = "");
// Texts that are written back as option lines may not hold CR, LF or NUL.
bool holdsLineBreakOrNul(const std::string &text);

// Appends one endpoint's XML; its password and authentication text are masked.
void endpointToXml(const endpointRecord &record, std::string &reply);
