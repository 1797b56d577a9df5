// The admin XML API: one form-encoded POST to "/api" becomes one operation.
//
// processApiPost takes the request's content type and body and gives the whole HTTP
// reply: the 415 page for a content type that is not UTF-8 form data, the 400 page
// for a body piece that does not parse, the badsyntax replies for a missing op or
// seq, and otherwise the operation's XML response document. The admin server sends
// the reply and, when the operation was "restart", ends the run.
//
// Operations live in apiOpTable, filled once on first use by fillApiOpTable. Each
// handler writes its whole reply into the exchange through the helpers below
// (replyHead, sendXmlReply) and runs on the main thread, one at a time.
#pragma once

#include <map>
#include <string>

#include "foundation/logger.h"

// Form parameters by name; std::string orders names byte by byte. One value per name.
using apiParams = std::map<std::string, std::string>;

// One request's reply, as the handler leaves it: the raw HTTP response text.
struct apiExchange {
    std::string response;
    bool restart = false; // set by "restart" once it has answered
};

using apiOpHandler = void (*)(apiExchange &exchange, apiParams &params);
using apiOpMap = std::map<std::string, apiOpHandler>;

// The operations by name (case-sensitive); filled once, never changed afterwards.
const apiOpMap &apiOpTable();
// Adds this build's operations to the table.
void fillApiOpTable(apiOpMap &table);

// What processApiPost gives back: the whole HTTP reply, and whether the operation was
// "restart".
struct apiPostResult {
    std::string response;
    bool restart = false;
};

// Runs one "/api" request. contentType is the header as received (empty when absent).
// Exceptions that a handler does not catch are passed on.
apiPostResult processApiPost(const std::string &contentType, const std::string &body);

// The XML declaration that opens every reply.
extern const std::string kApiXmlDeclaration;
// How secret values appear in replies; a set request that sends it back changes nothing.
extern const std::string kApiSecretMask;

// The 200 reply with the body as text/xml, stored in the exchange.
void sendXmlReply(apiExchange &exchange, const std::string &body);
// An HTML error page ("400 Bad Request" ...) with the title and the escaped detail.
std::string apiErrorPage(const std::string &statusLine, const std::string &title, const std::string &detail);

// Copies "seq"; when it is missing or empty, answers the badsyntax reply and gives false.
bool checkApiSeq(apiExchange &exchange, const apiParams &params, std::string &seq);
// The parameter's value, empty when absent.
std::string paramValue(const apiParams &params, const std::string &name);
// The value made safe for element text and attribute values.
std::string escapeApiText(const std::string &text);

// "<name>value</name>", no line break; texts escaped.
std::string xmlElement(const std::string &name, const std::string &value);
std::string xmlElement(const std::string &name, const char *value);
std::string xmlElement(const std::string &name, bool value);
std::string xmlElement(const std::string &name, long long value);
std::string xmlElement(const std::string &name, int value);
std::string xmlElement(const std::string &name, unsigned value);
std::string xmlElement(const std::string &name, unsigned long long value);

// The XML declaration and "<response seq=\"...\">\n".
std::string replyHead(const std::string &seq);
// "<restart>1</restart>\n" while a restart is pending, else empty.
std::string restartFlag();
// The reply without the texts of the elements that carry secrets, for the debug log.
std::string replyForLog(const std::string &reply);

// Step 1 of every handler: the "[API] API_<op> called" line, at level D when apidebug
// is on (or at level I always when loud is true).
void logApiCalled(const std::string &op, bool loud = false);
// The last steps: "</response>\n" appended by the caller; this logs the reply (when
// apidebug is on) and sends it.
void finishReply(apiExchange &exchange, const std::string &reply, bool logReply = true);

// The API's in-memory log of the current run, for "logdata"; null until
// installApiLogger has run and again after the logger has stopped.
extern apiLogger_element *gApiLogger;
// Creates the element, stores it in gApiLogger and adds it to the logger; on a failure
// to add, deletes it, sets gApiLogger to null and passes the error on.
void installApiLogger(loggerThread *logger);
