/*
 * Serves registered pages over HTTP/1.0 from a listener thread that polls non-blocking sockets,
 * while a second thread hands out sending credit for rate-limited pages. Each listener pass
 * accepts waiting clients, then moves every connection on from reading through header and body to
 * closing, where it is unlinked and freed. A connection carries one request, and refusals travel
 * the same header and body path as pages. Pages, connections and credit share the server's mutex,
 * and page callbacks run while it is held. Pages may be added or removed while the server runs;
 * stopping joins both threads before the server is freed.
 */
#include "foundation/net/dj_web_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/url.h"
#include "foundation/net/http_date.h"
#include "foundation/net/making_room.h"
#include "foundation/net/socket_ops.h"

namespace {

// Set while a callback runs on the listener thread (see djWebServer_callerAddress).
thread_local const char *tCallerAddress = "";

// One canned reply. A non-empty header ends with its own blank line and gives no content length,
// so the closing of the connection marks the end of the body.
struct statusRow {
    int code;
    const char *header;
    const char *body;
};

// The canned replies; 200 and 206 only count (their headers are built per answer).
const statusRow cannedReplies[9] = {
    {200, "", ""},
    {206, "", ""},
    {304, "HTTP/1.0 304 Not Modified\r\n\r\n",
     "<HTML><HEAD><title>Resource Not Modified</title></HEAD><BODY>Resource Not Modified (Hearth)</BODY></HTML>"},
    {400, "HTTP/1.0 400 Bad Request\r\n\r\n",
     "<HTML><HEAD><title>Bad Request</title></HEAD><BODY>Bad Request</BODY></HTML>"},
    {401,
     "HTTP/1.0 401 Unauthorized\r\nServer: Hearth\r\nWWW-authenticate: basic realm=\"Hearth\"\r\n"
     "Content-type: text/html\r\n\r\n",
     "<HTML><HEAD><title>Unauthorized</title></HEAD><BODY>Unauthorized</BODY></HTML>"},
    {404,
     "HTTP/1.0 404 Not Found: Hearth\r\nWWW-authenticate: basic realm=\"Hearth\"\r\nContent-type: text/html\r\n\r\n",
     "<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>"},
    {412, "HTTP/1.0 412 Precondition Failed\r\n\r\n",
     "<HTML><HEAD><title>Request Precondition Failed</title></HEAD><BODY>Request Precondtion Failed "
     "(Hearth)</BODY></HTML>"},
    {416, "HTTP/1.0 416 Requested Range Not Satisfiable\r\n\r\n",
     "<HTML><HEAD><title>Not Satisfiable</title></HEAD><BODY>Request Range Not Satisfiable (Hearth)</BODY></HTML>"},
    {503, "HTTP/1.0 503 Service Unavailable\r\n\r\n",
     "<HTML><HEAD><title>Requested Service Unavailable</title></HEAD><BODY>Service Unavailable "
     "(Hearth)</BODY></HTML>"},
};

const char *const logTag = "[DJWEBSERVER] ";
// Lines a peer causes, limited per address.
const Vantor_logger::peerLineKind kConnectionLines{"[DJWEBSERVER] ", "refused or closed connections"};

// Holds the mutex until the end of the enclosing block, so early returns and loop exits release it
// too. Copying is deleted because a copy would unlock the same mutex a second time.
class lockGuard {
public:
    explicit lockGuard(pthread_mutex_t *m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
    ~lockGuard() { pthread_mutex_unlock(m_mutex); }
    lockGuard(const lockGuard &) = delete;
    lockGuard &operator=(const lockGuard &) = delete;

private:
    pthread_mutex_t *m_mutex;
};

// Reads the monotonic clock, so a change of the system date cannot shorten or stretch a deadline
// or a credit tick. The value has meaning only as a difference from another one taken here.
double nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Stops at the terminator too, since it is not a blank, so the result may be an empty string but
// does not run past the end.
const char *skipBlanks(const char *p) {
    while (isBlank(*p)) ++p;
    return p;
}

// Letter case is ignored, so "host:" and "Host:" are the same header; the request method is
// matched in the same way.
bool hasPrefix(const char *text, const char *prefix) { return strncasecmp(text, prefix, std::strlen(prefix)) == 0; }

// Null counts as empty. Text longer than width - 1 is cut, and the result is terminated for any
// width above 0.
void copyText(char *dest, size_t width, const char *src) {
    if (!src) src = "";
    std::snprintf(dest, width, "%s", src);
}

// A bounded, non-negative decimal value (query numbers); stops at the first non-digit.
unsigned long long boundedNumber(const char *p, unsigned long long cap) {
    unsigned long long v = 0;
    for (; isDigit(*p); ++p) {
        v = v * 10 + static_cast<unsigned long long>(*p - '0');
        // Testing after each digit keeps v below cap before the next multiplication, so a long run
        // of digits cannot overflow with the caps used here. With a cap of 86400, "99999" gives
        // 86400, "12x" gives 12 and an empty value gives 0.
        if (v >= cap) return cap;
    }
    return v;
}

// The caller holds the mutex. The match is exact, including letter case, so a query must be cut
// off the URL beforehand.
djWebServerPage *findPageLocked(djWebServer *s, const char *url) {
    for (djWebServerPage *p = s->pages; p; p = p->next)
        if (std::strcmp(p->url, url) == 0) return p;
    return nullptr;
}

// Bits per second for this connection; 0 means no limit. A client can lower the page's rate but
// not raise it: on a page of 128000, a requested 64000 gives 64000 and a requested 256000 gives
// 128000.
unsigned connectionRate(const djWebServerConnection *c) {
    const unsigned pageRate = c->page ? c->page->rate : 0;
    return (c->requestedRate != 0 && c->requestedRate < pageRate) ? c->requestedRate : pageRate;
}

// Relaxed order is enough, because the count is a lone tally and no other data is published
// through it.
void countRow(djWebServer_statusTable *row) {
    if (row) row->count.fetch_add(1, std::memory_order_relaxed);
}

// The body may point at constant text, page data, the chunk or a heap buffer; bodyOwned marks the
// heap case, the one that is freed here. Clearing both fields means a second call frees nothing.
void releaseBody(djWebServerConnection *c) {
    if (c->bodyOwned) std::free(const_cast<char *>(c->body));
    c->body = nullptr;
    c->bodyOwned = false;
    c->bodyLength = c->bodyPosition = c->bodyOffset = 0;
}

// Replaces whatever answer was being prepared. Clearing the page takes the reply out of rate
// limiting and completion counting, and a HEAD request goes from the header straight to closing.
void statusReply(djWebServer *s, djWebServerConnection *c, int code) {
    djWebServer_statusTable *row = nullptr;
    for (int i = 0; i < s->statusRows; ++i)
        if (s->statusTable[i].code == code) row = &s->statusTable[i];
    if (!row) row = &s->statusTable[3]; // 400; every code used here has its row
    releaseBody(c);
    c->page = nullptr;
    c->header = row->header;
    c->headerLength = static_cast<int>(std::strlen(row->header));
    c->headerPosition = 0;
    c->body = row->body;
    c->bodyLength = static_cast<int64_t>(std::strlen(row->body));
    c->nextState = (c->flags & djWebServerFlag_head) ? djWebServerState_closing : djWebServerState_memoryBody;
    c->state = djWebServerState_header;
    countRow(row);
}

// Reads and throws away what the peer already sent, so that closing a socket with unread
// input does not reset the connection and destroy the reply still in flight.
void drainInput(int sock) {
    char scrap[4096];
    // At most 16 reads of 4096 bytes, 65536 in all, so a peer that keeps sending cannot hold the
    // listener thread here.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = recv(sock, scrap, sizeof(scrap), MSG_DONTWAIT);
        if (n <= 0) break;
    }
}

// Ending the write side first tells the peer that the reply is complete; draining has to come
// before the close to have its effect. File and socket are reset, so a repeated call does nothing.
void closeConnection(djWebServerConnection *c) {
    if (c->file) {
        std::fclose(c->file);
        c->file = nullptr;
    }
    if (c->socket >= 0) {
        shutdown(c->socket, SHUT_WR);
        drainInput(c->socket);
        closeSocket(c->socket);
        c->socket = -1;
    }
}

// The caller must have unlinked c from the connection list first, since the list would otherwise
// keep a dangling pointer. Callers also adjust openConnections themselves.
void freeConnection(djWebServerConnection *c) {
    closeConnection(c);
    releaseBody(c);
    delete c;
}

// The range of "Range:" after the unit: "start-end", "start-" or "-suffix", each number
// at most 10 digits, blanks allowed around the parts. False for anything else.
bool parseRange(const char *p, int64_t &start, int64_t &end) {
    auto digits = [](const char *&q, int64_t &out) {
        int n = 0;
        int64_t v = 0;
        // The limit of 10 digits keeps the value well inside 64 bits. An eleventh digit stays
        // unread, and the later test for '-' or the end of the text then rejects the range.
        while (isDigit(*q) && n < 10) {
            v = v * 10 + (*q - '0');
            ++q;
            ++n;
        }
        out = v;
        return n > 0;
    };
    p = skipBlanks(p);
    int64_t a = 0, b = 0;
    const bool hasStart = digits(p, a);
    p = skipBlanks(p);
    if (*p != '-') return false;
    p = skipBlanks(p + 1);
    const bool hasEnd = digits(p, b);
    p = skipBlanks(p);
    if (*p != '\0' || (!hasStart && !hasEnd)) return false;
    // A start of -2 marks the suffix form, whose length then sits in end; an end of -1 marks an
    // open range. "0-499" gives 0 and 499, "500-" gives 500 and -1, "-500" gives -2 and 500.
    // Parsed numbers are not negative, so the marks cannot collide with them.
    start = hasStart ? a : -2;
    end = hasEnd ? b : -1;
    return true;
}

// One request line or header line. -1 for a line that makes the request bad, 1 for the
// request line, 0 for a header line.
int parseRequest(djWebServerConnection *c, const char *line) {
    if (!c->requestLineSeen) {
        const char *target;
        if (hasPrefix(line, "GET ")) {
            target = line + 4;
        } else if (hasPrefix(line, "HEAD ")) {
            target = line + 5;
            c->flags |= djWebServerFlag_head;
        } else if (hasPrefix(line, "POST ")) {
            target = line + 5;
            c->flags |= djWebServerFlag_post;
        } else {
            return -1;
        }
        copyText(c->url, sizeof(c->url), target);
        // Cutting at the first blank drops the protocol version: "GET /a?x=1 HTTP/1.0" leaves
        // "/a?x=1". A second blank right after the method leaves an empty target, which makes the
        // request bad.
        for (char *p = c->url; *p; ++p)
            if (isBlank(*p)) {
                *p = '\0';
                break;
            }
        return c->url[0] ? 1 : -1;
    }
    if (hasPrefix(line, "Host:")) {
        copyText(c->host, sizeof(c->host), skipBlanks(line + 5));
        // The port is dropped, so "radio:8000" is stored as "radio".
        if (char *colon = std::strchr(c->host, ':')) *colon = '\0';
    } else if (hasPrefix(line, "Authorization: Basic ")) {
        copyText(c->credentials, sizeof(c->credentials), skipBlanks(line + 21));
    } else if (hasPrefix(line, "Range:")) {
        const char *eq = std::strchr(line + 6, '=');
        int64_t start, end;
        // A range that does not parse, such as the list "0-1,5-6", leaves the flag unset, and the
        // request is then served as if it had no Range line.
        if (eq && parseRange(eq + 1, start, end)) {
            c->rangeStart = start;
            c->rangeEnd = end;
            c->flags |= djWebServerFlag_range;
        }
    } else if (hasPrefix(line, "If-Modified-Since:")) {
        c->ifModifiedSince = httpDateParse(skipBlanks(line + 18));
        c->flags |= djWebServerFlag_ifModifiedSince;
    } else if (hasPrefix(line, "If-Unmodified-Since:")) {
        c->ifUnmodifiedSince = httpDateParse(skipBlanks(line + 20));
        c->flags |= djWebServerFlag_ifUnmodifiedSince;
    }
    return 0;
}

void handleLine(djWebServer *s, djWebServerConnection *c) {
    // lineLength can be as high as djWebServerLineMax here, so the line buffer needs one more byte
    // than that for the terminator.
    c->line[c->lineLength] = '\0';
    c->lineLength = 0;
    if (parseRequest(c, c->line) < 0) {
        statusReply(s, c, 400);
        return;
    }
    // Set after parsing, because parseRequest uses it to tell the request line from header lines.
    // A first line yields 1 or -1, so getting here means it was accepted. It counts towards the
    // line limit as well.
    c->requestLineSeen = 1;
    if (++c->lineCount > djWebServerMaxRequestLines) statusReply(s, c, 400);
}

// Reads at most one line, a byte at a time.
void readLine(djWebServer *s, djWebServerConnection *c) {
    // Stopping after one line lets stepConnections turn to the other connections. When the input
    // runs dry in mid-line, the part already read stays in c->line and the next pass goes on from
    // lineLength.
    for (;;) {
        char ch;
        const ssize_t n = recv(c->socket, &ch, 1, 0);
        if (n < 0) {
            // No input yet, or an interrupted call, simply means trying again on the next pass;
            // other errors end the connection.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c->state = djWebServerState_closing;
            return;
        }
        if (n == 0) {
            c->state = djWebServerState_closing;
            return;
        }
        if (ch == '\r') continue;
        if (ch == '\n') {
            // The order of these tests matters. Text before the line end makes a line; otherwise
            // the line end may belong to a line that was cut; what remains is a truly empty line,
            // which ends the headers or, before any request line, is a bad request.
            if (c->lineLength > 0) {
                handleLine(s, c);
                return;
            }
            if (c->lineCut) {
                // The line end of a line that was already handled when it reached its width.
                c->lineCut = false;
                return;
            }
            if (!c->requestLineSeen)
                statusReply(s, c, 400);
            else
                c->state = djWebServerState_complete;
            return;
        }
        c->lineCut = false;
        c->line[c->lineLength++] = ch;
        if (c->lineLength == djWebServerLineMax) {
            // A line that fills its width is handled without waiting for its line end. lineCut
            // remembers this, so that a line end arriving next is not taken for the empty line
            // that completes the request.
            handleLine(s, c);
            c->lineCut = true;
            return;
        }
    }
}

// The extra zeroed byte keeps the text terminated even when a callback fills the whole
// responseBufferSize. The result is null when memory runs out, which the callers check.
char *newBodyBuffer(const djWebServer *s) {
    return static_cast<char *>(std::calloc(static_cast<size_t>(s->responseBufferSize > 0 ? s->responseBufferSize : 0) + 1, 1));
}

// Makes a callback's buffer the connection's body, with the length it reported held to
// the buffer.
void adoptBody(const djWebServer *s, djWebServerConnection *c, char *buf, int reported) {
    releaseBody(c);
    c->body = buf;
    c->bodyOwned = true;
    c->bodyLength = reported < 0 ? 0 : (reported > s->responseBufferSize ? s->responseBufferSize : reported);
}

void serveMemoryPage(djWebServer *s, djWebServerConnection *c, djWebServerPage *p) {
    // A page whose modified is 0 skips both date tests. Otherwise an equal date counts as
    // unchanged: a page dated 1000 gets 304 for a request date of 1000 and is sent for 999.
    if ((c->flags & djWebServerFlag_ifModifiedSince) && c->ifModifiedSince != 0 && p->modified != 0 &&
        p->modified <= c->ifModifiedSince) {
        statusReply(s, c, 304);
        return;
    }
    // An unreadable If-Unmodified-Since date (stored as 0) is ignored, as for If-Modified-Since.
    if ((c->flags & djWebServerFlag_ifUnmodifiedSince) && c->ifUnmodifiedSince != 0 && p->modified != 0 &&
        p->modified > c->ifUnmodifiedSince) {
        statusReply(s, c, 412);
        return;
    }
    int64_t start = 0;
    int64_t end = p->size - 1;
    if (c->flags & djWebServerFlag_range) {
        start = c->rangeStart;
        end = c->rangeEnd;
        // Resolves the marks set by parseRange. On a page of 1000 bytes, "500-" becomes 500 to 999
        // and "-200" becomes 800 to 999, while "-0" yields a start of 1000 and so a 416.
        if (end == -1) {
            end = p->size - 1;
        } else if (start == -2) {
            start = p->size - end;
            end = p->size - 1;
        }
        if (start > end || start >= p->size) {
            statusReply(s, c, 416);
            return;
        }
    }
    // Holds the range to the page. For 1000 bytes, "-5000" gives a start of -4000, raised to 0,
    // and "900-5000" ends at 999, which makes 100 bytes. An empty page without a range has last at
    // -1 and length 0.
    if (start < 0) start = 0;
    const int64_t last = end < p->size - 1 ? end : p->size - 1;
    const int64_t length = last - start + 1 > 0 ? last - start + 1 : 0;

    // Judged by length and not by the range flag, so "0-" is answered with 200 although the client
    // asked for a range.
    const bool whole = length == p->size;
    std::snprintf(c->chunk, sizeof(c->chunk),
                  whole ? "HTTP/1.0 200 OK\r\ncontent-type: %s\r\ncontent-length: %lld\r\n\r\n"
                        : "HTTP/1.0 206 Partial Content\r\ncontent-type: %s\r\ncontent-length: %lld\r\n\r\n",
                  p->contentType, static_cast<long long>(length));
    countRow(whole ? s->row200 : s->row206);
    c->page = p;
    c->header = c->chunk;
    c->headerLength = static_cast<int>(std::strlen(c->chunk));
    c->headerPosition = 0;
    c->body = reinterpret_cast<const char *>(p->data);
    c->bodyOwned = false;
    c->bodyLength = length;
    // The body points at the first byte of the page, so these positions are offsets into the page
    // and not into the range. Starting allowedEnd at start means a rate-limited page sends no body
    // before its first credit tick.
    c->bodyOffset = c->bodyPosition = c->allowedEnd = start;
    c->nextState = (c->flags & djWebServerFlag_head) ? djWebServerState_closing : djWebServerState_memoryBody;
    c->state = djWebServerState_header;
}

void serveFilePage(djWebServer *s, djWebServerConnection *c, djWebServerPage *p) {
    FILE *f = std::fopen(p->filePath, "rb");
    if (!f) {
        statusReply(s, c, 404);
        return;
    }
    off_t size = -1;
    // The size comes from seeking to the end and is announced as the content length, so the file
    // must be rewound before its body is read. If either step fails, the file is closed and the
    // answer is 404.
    if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        statusReply(s, c, 404);
        return;
    }
    std::snprintf(c->chunk, sizeof(c->chunk), "HTTP/1.0 200 OK\r\ncontent-type: %s\r\ncontent-length: %lld\r\n\r\n",
                  p->contentType, static_cast<long long>(size));
    c->page = p;
    // The connection now owns the file. The chunk holds the header at first and file data later;
    // sendFileBody refills it only after sendHeader has finished, and the empty body makes its
    // first call read.
    c->file = f;
    c->header = c->chunk;
    c->headerLength = static_cast<int>(std::strlen(c->chunk));
    c->headerPosition = 0;
    c->nextState = djWebServerState_fileBody;
    c->state = djWebServerState_header;
}

void serveResource(djWebServer *s, djWebServerConnection *c) {
    // Compares the encoded text with the one prepared at start, without decoding it. This precedes
    // the page lookup, so a caller without matching credentials gets 401 for existing and missing
    // URLs alike.
    if (s->authenticationOn && std::strcmp(c->credentials, s->expectedCredentials) != 0) {
        statusReply(s, c, 401);
        return;
    }
    const char *query = nullptr;
    if (char *q = std::strchr(c->url, '?')) {
        *q = '\0';
        // The query stays inside c->url, behind the terminator just written, so it lives as long
        // as the connection while the URL itself now matches a page exactly.
        query = q + 1;
        char value[djWebServerQueryValueMax + 1];
        if (djWebServer_queryParam(query, "prebuffertime=", value, sizeof(value)) == 1)
            c->prebufferTime = static_cast<int>(boundedNumber(value, 86400));
        if (djWebServer_queryParam(query, "bitrate=", value, sizeof(value)) == 1)
            c->requestedRate = static_cast<unsigned>(boundedNumber(value, 0xffffffffULL));
    }

    djWebServerPage *p = findPageLocked(s, c->url);
    if (!p) {
        djWebServerPage *d = s->defaultPage;
        if (!d || !d->rawCallback) {
            statusReply(s, c, 404);
            return;
        }
        char *buf = newBodyBuffer(s);
        int len = s->responseBufferSize;
        if (!buf || d->rawCallback(query, buf, &len, d->arg, c) <= 0) {
            std::free(buf);
            statusReply(s, c, 404);
            return;
        }
        // The default callback's buffer goes out as it is, without a header added here. c->page
        // stays null, so no rate limit or completion count applies.
        adoptBody(s, c, buf, len);
        c->state = djWebServerState_memoryBody;
        return;
    }

    ++p->requests;
    const unsigned pageRate = p->rate;
    // Same rule as connectionRate, applied to p directly because c->page is not set until the
    // request is accepted.
    const unsigned rate = (c->requestedRate != 0 && c->requestedRate < pageRate) ? c->requestedRate : pageRate;
    // Admits a rate-limited page only if its rate still fits the budget left at the last credit
    // tick. With a budget of 300000 and two streams of 128000, 44000 remain, so a third such
    // stream gets 503. Pages without a rate skip this test.
    if (rate != 0 && s->remainingBudget - static_cast<int64_t>(rate) < 0) {
        statusReply(s, c, 503);
        return;
    }

    switch (p->type) {
    case djWebServerPage_callback:
    case djWebServerPage_rawCallback: {
        char *buf = newBodyBuffer(s);
        int len = s->responseBufferSize;
        int result = 0;
        if (buf) {
            // The address is valid on this thread until the callback returns. The mutex is held
            // meanwhile and is not recursive, so a callback must not call functions that lock it,
            // such as adding or removing a page.
            tCallerAddress = c->peerAddress;
            if (p->type == djWebServerPage_callback) {
                result = p->callback ? p->callback(query, buf, &len, p->arg) : 0;
            } else {
                // A raw callback supplies its own header through c->chunk. Zeroing it first means
                // that a callback which leaves it alone yields a header of length 0, and
                // sendHeader then moves straight on to the body.
                std::memset(c->chunk, 0, sizeof(c->chunk));
                result = p->rawCallback ? p->rawCallback(query, buf, &len, p->arg, c) : 0;
            }
            tCallerAddress = "";
        }
        if (result <= 0) {
            std::free(buf);
            statusReply(s, c, 404);
            return;
        }
        adoptBody(s, c, buf, len);
        if (p->type == djWebServerPage_callback) {
            std::snprintf(c->chunk, sizeof(c->chunk), "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
                          p->contentType, static_cast<int>(c->bodyLength));
        } else if (result == 200) {
            countRow(s->row200);
        }
        c->page = p;
        c->header = c->chunk;
        c->headerLength = static_cast<int>(strnlen(c->chunk, sizeof(c->chunk)));
        c->headerPosition = 0;
        c->nextState = djWebServerState_memoryBody;
        c->state = djWebServerState_header;
        return;
    }
    case djWebServerPage_memory:
        serveMemoryPage(s, c, p);
        return;
    case djWebServerPage_file:
        serveFilePage(s, c, p);
        return;
    default:
        statusReply(s, c, 404);
        return;
    }
}

// One send of what is left of [data + from, data + to); false when the connection failed
// or the peer has taken nothing for the send deadline.
bool sendSome(const djWebServer *s, djWebServerConnection *c, const char *data, int64_t from, int64_t to, int64_t &position) {
    // Nothing to send is no failure: a rate-limited body lands here while it waits for credit, and
    // that wait does not start the stall clock.
    if (to <= from) return true;
    // MSG_NOSIGNAL turns a write to a closed peer into an error result, where the default would be
    // a signal that can end the process.
    const ssize_t n = send(c->socket, data + from, static_cast<size_t>(to - from), MSG_NOSIGNAL);
    if (n > 0) {
        position += n;
        c->sendStalledSince = 0;
        return true;
    }
    if (n != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const double now = nowSeconds();
    // 0 means the peer is not stalled. The first send that takes nothing notes the time, later
    // ones measure from it, and any byte taken clears it, so a slow but steady reader is not cut
    // off.
    if (c->sendStalledSince == 0) {
        c->sendStalledSince = now;
    } else if (now - c->sendStalledSince >= s->sendDeadline) {
        PEER_WLOG(c->peerAddress, kConnectionLines,
                  std::string(logTag) + "Connection from " + c->peerAddress + " closed: no answer bytes taken for " +
                      tos(s->sendDeadline) + " seconds");
        return false;
    }
    return true;
}

void sendHeader(const djWebServer *s, djWebServerConnection *c) {
    // sendSome advances a 64-bit position while headerPosition is an int, hence the local copy.
    int64_t pos = c->headerPosition;
    if (!sendSome(s, c, c->header, pos, c->headerLength, pos)) {
        c->state = djWebServerState_closing;
        return;
    }
    c->headerPosition = static_cast<int>(pos);
    if (c->headerPosition >= c->headerLength) {
        c->headerPosition = c->headerLength = 0;
        c->state = c->nextState;
    }
}

void sendMemoryBody(const djWebServer *s, djWebServerConnection *c) {
    const int64_t end = c->bodyOffset + c->bodyLength;
    // A rate-limited page may send up to allowedEnd, which creditTick moves forward; other bodies
    // may go right to their end.
    const int64_t limit = (c->page && c->page->rate != 0) ? (c->allowedEnd < end ? c->allowedEnd : end) : end;
    if (!sendSome(s, c, c->body, c->bodyPosition, limit, c->bodyPosition)) {
        c->state = djWebServerState_closing;
        return;
    }
    // Compared with the true end and not with limit, so running out of credit does not look like
    // completion. Canned and default replies have no page to count on.
    if (c->bodyPosition >= end) {
        if (c->page) ++c->page->completions;
        c->state = djWebServerState_closing;
    }
}

void sendFileBody(const djWebServer *s, djWebServerConnection *c) {
    // Refills the chunk once the last piece has gone out completely. releaseBody resets the
    // position to 0 and frees nothing, as the chunk is not owned. Reading 0 bytes, whether at the
    // end or on an error, finishes the answer.
    if (c->bodyPosition >= c->bodyLength) {
        releaseBody(c);
        const size_t n = std::fread(c->chunk, 1, sizeof(c->chunk), c->file);
        if (n == 0) {
            std::fclose(c->file);
            c->file = nullptr;
            c->state = djWebServerState_closing;
            return;
        }
        c->body = c->chunk;
        c->bodyLength = static_cast<int64_t>(n);
    }
    if (!sendSome(s, c, c->body, c->bodyPosition, c->bodyLength, c->bodyPosition)) c->state = djWebServerState_closing;
}

// Outcome of looking for a slot: one was freed, the newcomer is refused although some connection
// is still reading, or no connection is reading and none can be closed.
enum class room { made, refusedAsBiggest, noneReading };

// The caller holds the mutex. With every slot taken: closes the longest-waiting
// connection still reading its request of the address that holds the most (the list is
// in accept order), or says why the newcomer from peer is refused; held is how many
// connections its address holds.
room makeRoomFor(djWebServer *s, const char *peer, size_t &held) {
    roomForNewcomer<djWebServerConnection *> rule;
    bool anyReading = false;
    int64_t order = 0;
    for (djWebServerConnection *c = s->connections; c; c = c->next, ++order) {
        if (c->socket < 0) continue;
        const bool reading = c->state == djWebServerState_reading;
        anyReading = anyReading || reading;
        // Connections already being answered are counted for their address but marked as not
        // reading. The rising order tells the rule which of them has waited longest.
        rule.add(c->peerAddress, c, reading, order);
    }
    held = rule.slotsOf(peer);
    const std::optional<djWebServerConnection *> victim = rule.victimFor(peer);
    if (!victim) return anyReading ? room::refusedAsBiggest : room::noneReading;
    for (djWebServerConnection **link = &s->connections; *link; link = &(*link)->next) {
        djWebServerConnection *c = *link;
        if (c != *victim) continue;
        PEER_WLOG(c->peerAddress, kConnectionLines,
                  std::string(logTag) + "Connection from " + c->peerAddress +
                      " closed to make room: its request was not complete");
        *link = c->next;
        freeConnection(c);
        --s->openConnections;
        break;
    }
    return room::made;
}

// The caller holds the mutex. False when nothing was pending.
bool acceptOne(djWebServer *s) {
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    const int sock = accept(s->listenSocket, reinterpret_cast<struct sockaddr *>(&addr), &len);
    // Ends the caller's loop. A refused client returns true instead, because more may be waiting
    // behind it.
    if (sock < 0) return false;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&addr.sin_addr.s_addr);
    char peer[16];
    std::snprintf(peer, sizeof(peer), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    int fromPeer = 0;
    for (const djWebServerConnection *c = s->connections; c; c = c->next)
        fromPeer += c->socket >= 0 && std::strcmp(c->peerAddress, peer) == 0;
    // The limit per address is tested before the total, so an address at its limit cannot cause
    // another connection to be closed to make room.
    if (fromPeer >= djWebServerMaxPerAddress) {
        closeSocket(sock);
        PEER_WLOG(peer, kConnectionLines,
                  std::string(logTag) + "Connection from " + peer + " refused: " +
                      std::to_string(djWebServerMaxPerAddress) + " connections from it are open");
        return true;
    }
    if (s->openConnections >= s->maxConnections) {
        size_t held = 0;
        const room r = makeRoomFor(s, peer, held);
        if (r != room::made) {
            closeSocket(sock);
            PEER_WLOG(peer, kConnectionLines,
                      std::string(logTag) + "Connection from " + peer + " refused: " +
                          (r == room::refusedAsBiggest
                               ? "all " + std::to_string(s->maxConnections) + " connections are taken, " +
                                     std::to_string(held) + " of them from it"
                               : std::to_string(s->maxConnections) + " connections are open"));
            return true;
        }
    }
    djWebServerConnection *c = new djWebServerConnection{};
    c->socket = sock;
    c->peerSockAddr = addr;
    std::memcpy(c->peerAddress, peer, sizeof(peer));
    setSocketNonBlocking(sock, 1);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    c->state = djWebServerState_reading;
    c->rangeStart = 0;
    c->rangeEnd = -1;
    c->acceptedAt = nowSeconds();
    // Appending at the tail keeps the list in accept order, which makeRoomFor relies on to find
    // the longest-waiting connection.
    djWebServerConnection **tail = &s->connections;
    while (*tail) tail = &(*tail)->next;
    *tail = c;
    ++s->openConnections;
    ++s->acceptedConnections;
    return true;
}

// Every connection waiting in the kernel's queue is taken in each pass (those beyond
// the cap are closed at once), so that a burst of clients does not overflow the queue.
void acceptPending(djWebServer *s) {
    lockGuard lock(&s->mutex);
    // Bounded, so that a flood of connects cannot keep the pass from serving.
    for (int i = 0; i < 4 * (s->maxConnections + 16) && acceptOne(s); ++i) {
    }
}

void stepConnections(djWebServer *s) {
    // Held for the whole pass, including callbacks and file reads, so functions that change pages
    // wait until it ends. In return no page or connection can vanish while it is in use.
    lockGuard lock(&s->mutex);
    const double now = nowSeconds();
    djWebServerConnection **link = &s->connections;
    // link addresses the pointer that leads to c, so c can be unlinked in mid-walk without knowing
    // its predecessor. After a removal link stays put, since it already leads to the next
    // connection.
    while (djWebServerConnection *c = *link) {
        if (c->socket >= 0) {
            if (c->state == djWebServerState_reading && now - c->acceptedAt >= djWebServerRequestDeadline) {
                PEER_WLOG(c->peerAddress, kConnectionLines,
                          std::string(logTag) + "Request from " + c->peerAddress + " not complete after " +
                              std::to_string(djWebServerRequestDeadline) + " seconds");
                statusReply(s, c, 400);
            }
            // The tests follow the order of the states, so one pass can carry a connection from
            // its last request line through the header to the first body bytes.
            if (c->state == djWebServerState_reading) readLine(s, c);
            if (c->state == djWebServerState_complete) serveResource(s, c);
            if (c->state == djWebServerState_header) sendHeader(s, c);
            if (c->state == djWebServerState_memoryBody) sendMemoryBody(s, c);
            if (c->state == djWebServerState_fileBody) {
                if (c->file)
                    sendFileBody(s, c);
                else
                    c->state = c->nextState;
            }
        }
        // Reached in the same pass that set the closing state, so a finished connection does not
        // keep its slot until the next one.
        if (c->socket < 0 || c->state == djWebServerState_closing) {
            *link = c->next;
            freeConnection(c);
            --s->openConnections;
            continue;
        }
        link = &c->next;
    }
}

void *acceptLoop(void *arg) {
    djWebServer *s = static_cast<djWebServer *>(arg);
    setSocketNonBlocking(s->listenSocket, 1);
    while (!s->stopFlag.load()) {
        acceptPending(s);
        stepConnections(s);
        // Sleeps 10 ms between passes, which keeps idle polling cheap but also bounds how fast one
        // connection advances, as each pass makes at most one body send for it.
        if (!s->stopFlag.load()) usleep(10000);
    }
    {
        // The listener frees connections and pages itself, under the mutex because the credit
        // thread may still be walking the list. Connections go first, since they may point at
        // pages.
        lockGuard lock(&s->mutex);
        closeSocket(s->listenSocket);
        s->listenSocket = -1;
        while (djWebServerConnection *c = s->connections) {
            s->connections = c->next;
            freeConnection(c);
        }
        s->openConnections = 0;
        while (djWebServerPage *p = s->pages) {
            s->pages = p->next;
            delete p;
        }
        delete s->defaultPage;
        s->defaultPage = nullptr;
    }
    // Set last, as djWebServer_stop waits for it before joining the threads.
    s->stoppedFlag.store(1);
    return nullptr;
}

// The caller holds the mutex. dt is the measured time in seconds since the last tick, so a late
// wake-up grants proportionally more credit.
void creditTick(djWebServer *s, double dt) {
    int64_t remaining = s->bandwidthBudget;
    for (djWebServerConnection *c = s->connections; c; c = c->next) {
        if (!c->page || c->page->rate == 0) continue;
        const unsigned rate = connectionRate(c);
        int64_t tickRate = rate;
        // A burst page fills the client's buffer at four times its rate until prebufferTime
        // seconds' worth is allowed. At 128000 bits per second and 10 seconds, that is the first
        // 160000 bytes.
        if (c->page->burst &&
            c->allowedEnd < c->bodyOffset + static_cast<int64_t>(rate) * c->prebufferTime / 8)
            tickRate = 4 * static_cast<int64_t>(rate);
        const int64_t bits = static_cast<int64_t>(static_cast<double>(tickRate) * dt);
        const int r = static_cast<int>(bits % 8);
        const int sum = (r + c->carryBits) & 255;
        // Bits short of a whole byte are carried to the next tick, so rounding does not slow the
        // stream. For example, 42666 bits are 5333 bytes and 2 bits; with 7 bits carried the sum
        // is 9, which adds one byte and carries 1 bit.
        c->carryBits = sum & 7;
        // Counted from what was really sent and not from the old limit, so a slow client does not
        // pile up credit over many ticks and then send it in one rush. The next two lines keep the
        // limit from moving back or passing the body's end.
        int64_t newEnd = c->bodyPosition + bits / 8 + (sum >> 3);
        if (newEnd < c->allowedEnd) newEnd = c->allowedEnd;
        if (newEnd > c->bodyOffset + c->bodyLength) newEnd = c->bodyOffset + c->bodyLength;
        c->allowedEnd = newEnd;
        if (s->bandwidthBudget != 0) remaining -= rate;
    }
    // Worked out afresh from the live connections on each tick, so bandwidth held by a closed
    // connection returns without separate bookkeeping.
    s->remainingBudget = s->bandwidthBudget != 0 ? remaining : 0;
}

void *creditThread(void *arg) {
    djWebServer *s = static_cast<djWebServer *>(arg);
    double last = nowSeconds();
    while (!s->stopFlag.load()) {
        int ticks;
        {
            lockGuard lock(&s->mutex);
            // Read on every round because the tick rate can change at run time. It is above 0,
            // from the initial 3 and the check in djWebServer_setCreditTicks, so the division
            // below holds; 3 ticks give a sleep of 333 ms.
            ticks = s->creditTicks;
        }
        // At least 1 ms, so that a very high tick rate cannot spin on the mutex.
        const int ms = 1000 / ticks > 0 ? 1000 / ticks : 1;
        usleep(static_cast<useconds_t>(ms) * 1000);
        if (s->stopFlag.load()) break;
        const double now = nowSeconds();
        lockGuard lock(&s->mutex);
        creditTick(s, now - last);
        last = now;
    }
    return nullptr;
}

// The page is not in any list yet, so the caller can fill in the rest without the mutex. linkPage
// then takes over ownership.
djWebServerPage *newPage(const char *url, int type) {
    djWebServerPage *p = new djWebServerPage{};
    p->type = type;
    copyText(p->url, sizeof(p->url), url);
    return p;
}

// Links a complete page at the end of the list; -1 (and the page freed) when the URL is taken.
int linkPage(djWebServer *s, djWebServerPage *p) {
    lockGuard lock(&s->mutex);
    // Lookup and append share one lock, so two threads adding the same URL cannot both succeed.
    if (findPageLocked(s, p->url)) {
        delete p;
        return -1;
    }
    djWebServerPage **tail = &s->pages;
    while (*tail) tail = &(*tail)->next;
    *tail = p;
    if (p->type == djWebServerPage_memory) s->memoryPageBytes += p->size;
    return 1;
}

// Runs f on the page under the mutex and returns 1, or -1 without calling f when the server, the
// URL or the page is missing. f must not lock the mutex again.
template <class F>
int withPage(djWebServer *s, const char *url, F f) {
    if (!s || !url) return -1;
    lockGuard lock(&s->mutex);
    djWebServerPage *p = findPageLocked(s, url);
    if (!p) return -1;
    f(p);
    return 1;
}

} // namespace

int djWebServer_base64(const unsigned char *data, size_t length, char *out, size_t outSize) {
    if (!out || (length > 0 && !data)) return -1;
    try {
        std::string text;
        base64Encode(data, length, text);
        // The terminator has to fit as well: 3 input bytes encode to 4 characters and need an
        // outSize of 5. The returned length leaves the terminator out.
        if (text.size() + 1 > outSize) return -1;
        std::memcpy(out, text.c_str(), text.size() + 1);
        return static_cast<int>(text.size());
    } catch (...) {
        return -1;
    }
}

// Points into the connection being served, so a callback that needs the address later must copy
// it. Outside such a callback the result is an empty string.
const char *djWebServer_callerAddress() { return tCallerAddress; }

int djWebServer_queryParam(const char *query, const char *key, char *value, size_t valueSize) {
    if (!query || !key || !value || valueSize == 0) return -1;
    const size_t keyLength = std::strlen(key);
    for (const char *part = query; part;) {
        const char *amp = std::strchr(part, '&');
        const size_t partLength = amp ? static_cast<size_t>(amp - part) : std::strlen(part);
        // The key is compared at the start of each part and has to bring its own "=": in
        // "a=1&bitrate=64000" the key "bitrate=" gives "64000". The first match wins, an empty
        // value still returns 1, and nothing is percent-decoded.
        if (partLength >= keyLength && std::strncmp(part, key, keyLength) == 0) {
            size_t n = partLength - keyLength;
            if (n > static_cast<size_t>(djWebServerQueryValueMax)) n = djWebServerQueryValueMax;
            if (n > valueSize - 1) n = valueSize - 1;
            std::memcpy(value, part + keyLength, n);
            value[n] = '\0';
            return 1;
        }
        part = amp ? amp + 1 : nullptr;
    }
    return -1;
}

djWebServer *djWebServer_start(uint16_t port, int maxConnections, const char *user, const char *password,
                               int responseBufferSize) {
    // With the colon and the terminator, 253 characters come to 255 and fit the 256-byte buffer
    // used below.
    if (user && password && std::strlen(user) + std::strlen(password) > 253) return nullptr;

    djWebServer *s = new djWebServer{};
    s->listenSocket = -1;
    s->port = port;
    s->maxConnections = maxConnections;
    s->responseBufferSize = responseBufferSize > 0 ? responseBufferSize : 0;
    s->statusRows = 9;
    for (int i = 0; i < 9; ++i) {
        s->statusTable[i].code = cannedReplies[i].code;
        s->statusTable[i].header = cannedReplies[i].header;
        s->statusTable[i].body = cannedReplies[i].body;
    }
    // These depend on 200 and 206 being the first two canned replies, just as the fallback in
    // statusReply depends on 400 at index 3. Keep that order when adding a row.
    s->row200 = &s->statusTable[0];
    s->row206 = &s->statusTable[1];
    s->creditTicks = 3;
    s->sendDeadline = djWebServerSendDeadline;

    // Authentication stays off when the user or the password is null or empty.
    if (user && password && user[0] && password[0]) {
        char plain[256];
        const int n = std::snprintf(plain, sizeof(plain), "%s:%s", user, password);
        djWebServer_base64(reinterpret_cast<const unsigned char *>(plain), static_cast<size_t>(n),
                           s->expectedCredentials, sizeof(s->expectedCredentials));
        std::memset(plain, 0, sizeof(plain));
        s->authenticationOn = 1;
    }

    s->listenSocket = createListenSocket(port, 16);
    if (s->listenSocket < 0) {
        delete s;
        return nullptr;
    }
    pthread_mutex_init(&s->mutex, nullptr);

    bool started = false;
    s->listenerThread = startThread(acceptLoop, s, &started);
    if (!started) {
        // The listener never ran, so its clean-up has to be done here, including the listening
        // socket.
        closeSocket(s->listenSocket);
        pthread_mutex_destroy(&s->mutex);
        delete s;
        return nullptr;
    }
    s->creditThread = startThread(creditThread, s, &started);
    if (!started) {
        // Without credit no rate-limited page could be served: give up the whole server.
        s->stopFlag.store(1);
        // The listener is already running; once it sees the flag it closes the socket and frees
        // connections and pages itself, so only the mutex and the server are left to release.
        pthread_join(s->listenerThread, nullptr);
        pthread_mutex_destroy(&s->mutex);
        delete s;
        return nullptr;
    }
    return s;
}

// Must not be called from a page callback: that runs on the listener thread, which could then
// never set stoppedFlag. The credit thread may still be using the mutex after that flag is set, so
// both joins come before it is destroyed. The pointer is invalid afterwards.
int djWebServer_stop(djWebServer *s) {
    if (!s) return -1;
    s->stopFlag.store(1);
    while (!s->stoppedFlag.load()) usleep(10000);
    pthread_join(s->listenerThread, nullptr);
    pthread_join(s->creditThread, nullptr);
    pthread_mutex_destroy(&s->mutex);
    delete s;
    return 1;
}

int djWebServer_addCallbackPage(djWebServer *s, const char *url, const char *contentType, void *arg,
                                djWebServerCallback callback) {
    if (!s || !url || !callback) return -1;
    djWebServerPage *p = newPage(url, djWebServerPage_callback);
    copyText(p->contentType, sizeof(p->contentType), contentType);
    p->callback = callback;
    p->arg = arg;
    return linkPage(s, p);
}

int djWebServer_addMemoryPage(djWebServer *s, const char *url, const char *contentType, const void *data,
                              int64_t size) {
    if (!s || !url || size < 0 || (size > 0 && !data)) return -1;
    djWebServerPage *p = newPage(url, djWebServerPage_memory);
    copyText(p->contentType, sizeof(p->contentType), contentType);
    // The pointer is kept and the data is not copied, so the buffer must stay in place until the
    // page is removed or the server has stopped.
    p->data = static_cast<const unsigned char *>(data);
    p->size = size;
    return linkPage(s, p);
}

int djWebServer_addFilePage(djWebServer *s, const char *url, const char *contentType, const char *filePath) {
    if (!s || !url || !filePath) return -1;
    djWebServerPage *p = newPage(url, djWebServerPage_file);
    copyText(p->contentType, sizeof(p->contentType), contentType);
    // The path is stored and opened anew for each request, so a file missing at this point is no
    // error here and gives 404 later.
    copyText(p->filePath, sizeof(p->filePath), filePath);
    return linkPage(s, p);
}

int djWebServer_addRawCallbackPage(djWebServer *s, const char *url, void *arg, djWebServerRawCallback callback) {
    if (!s || !url || !callback) return -1;
    djWebServerPage *p = newPage(url, djWebServerPage_rawCallback);
    p->rawCallback = callback;
    p->arg = arg;
    return linkPage(s, p);
}

int djWebServer_setDefaultPage(djWebServer *s, void *arg, djWebServerRawCallback callback) {
    if (!s || !callback) return -1;
    djWebServerPage *p = newPage("", djWebServerPage_default);
    p->rawCallback = callback;
    p->arg = arg;
    // Callbacks run under this mutex, so the old default page cannot be in use while it is deleted
    // and replaced.
    lockGuard lock(&s->mutex);
    delete s->defaultPage;
    s->defaultPage = p;
    return 1;
}

int djWebServer_removeDefaultPage(djWebServer *s) {
    if (!s) return -1;
    lockGuard lock(&s->mutex);
    delete s->defaultPage;
    s->defaultPage = nullptr;
    return 1;
}

int djWebServer_removePage(djWebServer *s, const char *url) {
    if (!s || !url) return -1;
    lockGuard lock(&s->mutex);
    for (djWebServerPage **link = &s->pages; *link; link = &(*link)->next) {
        djWebServerPage *p = *link;
        if (std::strcmp(p->url, url) != 0) continue;
        // Connections still being answered from this page are cut off, because sending and credit
        // both read c->page. Once this function has returned, no send touches a memory page's data
        // again.
        for (djWebServerConnection *c = s->connections; c; c = c->next)
            if (c->page == p) {
                c->page = nullptr;
                c->state = djWebServerState_closing;
            }
        *link = p->next;
        if (p->type == djWebServerPage_memory) s->memoryPageBytes -= p->size;
        delete p;
        return 1;
    }
    return -1;
}

// The mutex is released on return, so the pointer holds only until the page is removed or the
// server stops.
djWebServerPage *djWebServer_findPage(djWebServer *s, const char *url) {
    if (!s || !url) return nullptr;
    lockGuard lock(&s->mutex);
    return findPageLocked(s, url);
}

int djWebServer_setPageRate(djWebServer *s, const char *url, unsigned bitsPerSecond, bool burst) {
    return withPage(s, url, [&](djWebServerPage *p) {
        // The cap applies when a rate is set: with a cap of 256000, asking for 320000 stores
        // 256000. The new rate also governs answers already under way, since the page is consulted
        // on each tick.
        p->rate = (s->pageRateCap != 0 && bitsPerSecond > s->pageRateCap) ? s->pageRateCap : bitsPerSecond;
        p->burst = burst;
    });
}

int djWebServer_setPageModified(djWebServer *s, const char *url, time_t modified) {
    return withPage(s, url, [&](djWebServerPage *p) { p->modified = modified; });
}

int djWebServer_getPageCounters(djWebServer *s, const char *url, unsigned long *requests,
                                unsigned long *completions) {
    return withPage(s, url, [&](djWebServerPage *p) {
        if (requests) *requests = p->requests;
        if (completions) *completions = p->completions;
    });
}

int djWebServer_setPageRateCap(djWebServer *s, unsigned bitsPerSecond) {
    if (!s) return -1;
    lockGuard lock(&s->mutex);
    // Affects later djWebServer_setPageRate calls; rates already stored stay as they are. 0 means
    // no cap.
    s->pageRateCap = bitsPerSecond;
    return 1;
}

int djWebServer_setBandwidthBudget(djWebServer *s, unsigned bitsPerSecond) {
    if (!s) return -1;
    lockGuard lock(&s->mutex);
    // Admission works with remainingBudget, so the new value takes effect at the next credit tick.
    s->bandwidthBudget = bitsPerSecond;
    return 1;
}

int djWebServer_setCreditTicks(djWebServer *s, int ticksPerSecond) {
    if (!s || ticksPerSecond <= 0) return -1;
    lockGuard lock(&s->mutex);
    s->creditTicks = ticksPerSecond;
    return 1;
}

// The table belongs to the server and is gone after djWebServer_stop. No lock is taken, because
// the server writes codes and texts before its threads start and the counts are atomic.
djWebServer_statusTable *djWebServer_getStatusTable(djWebServer *s, int *rows) {
    if (!s) return nullptr;
    if (rows) *rows = s->statusRows;
    return s->statusTable;
}
