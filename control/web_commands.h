// The admin server's queued commands, carried out on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/net/http_server.h"

class apiServer;

// The reply of every plain command.
extern const std::string kOkPage; // "<html><body>OK</body></html>"

// Takes every queued request of the server, has it authorized and carries out its
// command; true when one asked for a restart. Null: false at once. A command that
// throws is logged "handleWebEvent" + the text, answered 500, and ends the call.
bool handleWebEvent(apiServer *server);

// "/kickdj": bans the DJ on air for the duration "h:m:s" (default 00:15:00).
void kickDj(refPtr<httpServer_RequestEntry> request);
// "/timeshift": t seconds (default 0) of time shift for the hub.
void timeShift(refPtr<httpServer_RequestEntry> request);

// The value of the key in the query, the default when the key is absent; a key given
// twice: the later value.
std::string webParam(const httpServer_RequestEntry::query_t &query, const std::string &key,
                     const std::string &defaultValue);

// The ban length of a duration text read as "%d:%d:%d" (missing parts 0), each part
// saturating at the int range, the sum in 64 bits clamped to 0 .. INT32_MAX.
int kickDurationSeconds(const std::string &duration);
// The default double text form: six significant digits, a whole number without a
// decimal point.
std::string doubleText(double v);
// The text as atoi reads it, saturating at the int range instead of wrapping.
int saturatingAtoi(const std::string &text, size_t *used = nullptr);
