// The steps that the playlist and DJ operations share around their own work.
#include <stdexcept>

#include "control/api/api_ops.h"
#include "control/api/api_request.h"

bool beginApiReply(const char *op, apiExchange &exchange, const apiParams &params, std::string &reply) {
    logApiCalled(op);
    std::string seq;
    if (!checkApiSeq(exchange, params, seq)) return false;
    reply = replyHead(seq) + restartFlag();
    return true;
}

void runApiOp(const char *op, apiExchange &exchange, const apiParams &params,
              const std::function<void(std::string &reply)> &body, const std::string &errorPrefix) {
    std::string reply;
    if (!beginApiReply(op, exchange, params, reply)) return;
    // What the body added stays only when it finished.
    const size_t head = reply.size();
    try {
        body(reply);
    } catch (const std::exception &e) {
        reply.resize(head);
        reply += "<error>" + escapeApiText(errorPrefix + e.what()) + "</error>\n";
    }
    reply += "</response>\n";
    finishReply(exchange, reply);
}

bool holdsLineBreakOrNul(const std::string &text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}
