/*
 * Turns a form-encoded POST into one API operation and its full HTTP reply. processApiPost checks
 * the content type, decodes the body into a name-to-value map, looks up op in a table built on
 * first use and calls the handler found there. The handler leaves its reply text and restart flag
 * in an apiExchange, and both are passed on in the result. The other helpers build the XML that
 * handlers answer with; finishReply logs a copy with the secret texts removed before it stores the
 * reply.
 */
#include "control/api/api_request.h"

#include <memory>
#include <vector>

#include "config/config.h"
#include "foundation/url.h"
#include "foundation/utilities.h"
#include "foundation/xml.h"

const std::string kApiXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
const std::string kApiSecretMask = "********";

apiLogger_element *gApiLogger = nullptr;

namespace {

const char kFormType[] = "application/x-www-form-urlencoded";

// Elements whose text is a password or key: left empty in the logged copy of a reply.
const char *const kSecretElements[] = {"password", "auth", "adminpassword", "djcipher"};

std::string badPostData(const std::string &piece) {
    return apiErrorPage("400 Bad Request", "Bad Request", "badly formed POST data (" + piece + ")");
}

std::string badContentType(const std::string &contentType) {
    return apiErrorPage("415 Unsupported Media Type", "Bad Content Type", contentType);
}

// The 415 page when the content type is not UTF-8 form data, else empty.
std::string checkContentType(const std::string &contentType) {
    std::vector<std::string> pieces;
    // The whole header is lower-cased before it is split, so type and charset match in any letter
    // case, while the error page still shows the text as received. A header without a charset
    // passes; "charset=iso-8859-1" gets the 415 page.
    tokenizeByChar(pieces, lowerCaseLetters(contentType), ';');
    if (pieces.empty() || stripWhitespace(pieces[0]) != kFormType) return badContentType(contentType);
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::vector<std::string> parts;
        tokenizeByChar(parts, stripWhitespace(pieces[i]), '=');
        if (parts.size() == 2 && parts[0] == "charset" && parts[1] != "utf-8") return badContentType(contentType);
    }
    return std::string();
}

} // namespace

// Only detail is escaped, because callers put request text into it; statusLine and title go in as
// they are and must be fixed text. Content-Length is taken from the finished body, so it counts
// the bytes after escaping.
std::string apiErrorPage(const std::string &statusLine, const std::string &title, const std::string &detail) {
    const std::string body = "<html><head><title>" + title + "</title></head><body>" + title + "<p>" +
                             xmlEscape(detail, false) + "</body></html>";
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void sendXmlReply(apiExchange &exchange, const std::string &body) {
    exchange.response = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
}

const apiOpMap &apiOpTable() {
    static const apiOpMap table = [] {
        apiOpMap t;
        fillApiOpTable(t);
        return t;
    }();
    return table;
}

apiPostResult processApiPost(const std::string &contentType, const std::string &body) {
    apiPostResult result;
    result.response = checkContentType(contentType);
    if (!result.response.empty()) return result;

    apiParams params;
    std::vector<std::string> pieces;
    // The body is split at '&' and '=' before anything is decoded, so an encoded separator stays
    // part of its value: "op=test&seq=1%262" gives op "test" and seq "1&2". A piece such as
    // "a=b=c" has three parts and ends in the 400 page.
    tokenizeByChar(pieces, body, '&');
    for (const std::string &piece : pieces) {
        std::vector<std::string> parts;
        tokenizeByChar(parts, piece, '=');
        if (parts.size() != 1 && parts.size() != 2) {
            result.response = badPostData(piece);
            return result;
        }
        try {
            std::string name = urlDecode(parts[0]);
            std::string value = parts.size() == 2 ? urlDecode(parts[1]) : std::string();
            // Assignment lets the last of several equal names win: "op=test&op=quit" leaves op as
            // "quit".
            params[std::move(name)] = std::move(value);
        } catch (const std::exception &) {
            result.response = badPostData(piece);
            return result;
        }
    }

    const std::string op = paramValue(params, "op");
    const apiOpMap &table = apiOpTable();
    const auto it = table.find(op);
    apiExchange exchange;
    // An unknown op is answered with status 200 and an XML error, unlike the HTML pages for a body
    // that does not parse.
    if (it == table.end()) {
        sendXmlReply(exchange, kApiXmlDeclaration + "<response badsyntax=\"1\"><error>Missing or unknown op parameter (" +
                                   escapeApiText(op) + ")</error></response>");
        result.response = std::move(exchange.response);
        return result;
    }
    it->second(exchange, params);
    result.response = std::move(exchange.response);
    result.restart = exchange.restart;
    return result;
}

bool checkApiSeq(apiExchange &exchange, const apiParams &params, std::string &seq) {
    // seq is assigned even when the check fails. On false the exchange already holds the reply, so
    // the caller must return without writing another.
    seq = paramValue(params, "seq");
    if (!seq.empty()) return true;
    if (gConfig.apidebug()) DLOG("[API] Missing seq parameter");
    sendXmlReply(exchange,
                 kApiXmlDeclaration + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>");
    return false;
}

std::string paramValue(const apiParams &params, const std::string &name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::string escapeApiText(const std::string &text) { return xmlEscape(text, false); }

std::string xmlElement(const std::string &name, const std::string &value) {
    return "<" + name + ">" + escapeApiText(value) + "</" + name + ">";
}
// Without this overload a string literal would pick the bool version, since pointer to bool is a
// built-in conversion and is preferred to building a std::string; the element would then hold "1".
std::string xmlElement(const std::string &name, const char *value) { return xmlElement(name, std::string(value)); }
std::string xmlElement(const std::string &name, bool value) {
    return "<" + name + ">" + (value ? "1" : "0") + "</" + name + ">";
}
std::string xmlElement(const std::string &name, long long value) {
    return "<" + name + ">" + std::to_string(value) + "</" + name + ">";
}
std::string xmlElement(const std::string &name, int value) { return xmlElement(name, static_cast<long long>(value)); }
std::string xmlElement(const std::string &name, unsigned value) {
    return "<" + name + ">" + std::to_string(value) + "</" + name + ">";
}
std::string xmlElement(const std::string &name, unsigned long long value) {
    return "<" + name + ">" + std::to_string(value) + "</" + name + ">";
}

std::string replyHead(const std::string &seq) {
    return kApiXmlDeclaration + "<response seq=\"" + escapeApiText(seq) + "\">\n";
}

std::string restartFlag() { return gRestartPending ? "<restart>1</restart>\n" : std::string(); }

std::string replyForLog(const std::string &reply) {
    std::string out = reply;
    for (const char *name : kSecretElements) {
        const std::string open = std::string("<") + name + ">";
        const std::string close = std::string("</") + name + ">";
        size_t pos = 0;
        while ((pos = out.find(open, pos)) != std::string::npos) {
            const size_t start = pos + open.size();
            const size_t end = out.find(close, start);
            if (end == std::string::npos) break;
            // For an auth element at offset 0 holding "abc", start is 6 and end 9. Once the three
            // characters are erased the closing tag begins at 6, and the search goes on at 6 + 7 =
            // 13.
            out.erase(start, end - start);
            pos = start + close.size();
        }
    }
    return out;
}

void logApiCalled(const std::string &op, bool loud) {
    if (loud)
        ILOG("[API] API_" + op + " called");
    else if (gConfig.apidebug())
        DLOG("[API] API_" + op + " called");
}

void finishReply(apiExchange &exchange, const std::string &reply, bool logReply) {
    if (logReply && gConfig.apidebug()) DLOG("[API] " + replyForLog(reply));
    sendXmlReply(exchange, reply);
}

void installApiLogger(loggerThread *logger) {
    auto element = std::make_unique<apiLogger_element>();
    gApiLogger = element.get();
    try {
        logger->addElement(element.get());
    } catch (...) {
        // Unwinding deletes the element through the unique_ptr, so the global must not keep
        // pointing at it.
        gApiLogger = nullptr;
        throw;
    }
    // Ownership is given up only after addElement has returned.
    element.release();
}
