/*
 * Sends title updates to a Beacon server, one HTTP request on a new connection for each attempt.
 * Other threads queue items through pushMetadata; run takes them one by one and hands each to
 * waitToSend, which waits for the due time and the stream, has buildTitleUrl make the request and
 * sendTitle deliver it. A failure in sendTitle is an exception that waitToSend turns into false,
 * and run then tries the same item again after a pause. Retrying ends when the title is sent, has
 * become stale or the stop flag is set. The last title sent is shared with other threads under
 * m_lock.
 */
#include "outputs/beacon_metadata.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/net/socket_ops.h"
#include "foundation/url.h"
#include "foundation/utilities.h"
#include "foundation/xml.h"
#include "metadata/filename_metadata.h"
#include "metadata/metadata_xml.h"
#include "outputs/broadcaster.h"
#include "outputs/stream_pacing.h"

namespace {

constexpr const char *kTag = "[BEACONMETADATA] ";
constexpr size_t kMaxLogged = 512;
// The longest single socket wait, so that the stop flag is seen in time.
constexpr int kMaxWaitMs = 100;

// Null means the system clock; anything else is a test's clock and also changes how waitToSend
// waits.
std::atomic<time_t (*)()> sClock{nullptr};

// The pointer is loaded once, so the one tested is the one called even if it is swapped in
// between.
time_t wallClock() {
    time_t (*c)() = sClock.load();
    return c ? c() : time(nullptr);
}

std::string cut(const std::string &s) { return s.size() > kMaxLogged ? s.substr(0, kMaxLogged) : s; }

// `steps` of the broadcasters' one-second step; false when the stop flag ended it.
bool sleepSteps(int steps) { return sleepUnlessStopped(static_cast<int64_t>(steps) * gBroadcasterWaitStepMs.load()); }

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// The -1 for other characters is what encodeTitle tests to see whether a "%" starts an escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The text of the node at the path, or "".
std::string childText(const xmlNode *root, const std::string &path) {
    // A missing node and an empty one look alike to the caller, which suits expandTitlePattern:
    // both count as an empty value.
    const xmlNode *n = findNode(root, path);
    return n ? n->text() : std::string();
}

// Keeps the text before the last '.', then after the last '/', '\' and ':'.
std::string cutDownFileName(const std::string &name) {
    // "C:\music\Band - Song.mp3" first loses ".mp3", then everything up to the last backslash,
    // leaving "Band - Song".
    std::string s = name;
    const size_t dot = s.rfind('.');
    if (dot != std::string::npos) s = s.substr(0, dot);
    for (char sep : {'/', '\\', ':'}) {
        const size_t p = s.rfind(sep);
        if (p != std::string::npos) s = s.substr(p + 1);
    }
    return s;
}

} // namespace

// Applied twice in sendTitle, once to connecting and once to sending plus reading the reply, so
// these two phases can take about 30 seconds together.
std::atomic<int> beaconMetadata::attemptMs{15000};

beaconMetadata::beaconMetadata(const uniString::utf8 &host, int port, const uniString::utf8 &password)
    : m_host(host), m_port(port), m_password(password) {}

void beaconMetadata::pushMetadata(const metadataItem &item) { m_queue.push(item); }

void beaconMetadata::pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) {
    m_queue.push(metadataItem(fileName, tags, dueTime));
}

// Returns a copy made under the lock, because the sending thread may replace the item at any
// moment. It changes only after a successful send.
metadataItem beaconMetadata::lastMetadata() {
    stackLock sl(m_lock);
    return m_lastItem;
}

metadataDelay_t beaconMetadata::metadataDelay() { return {0, gConfig.beaconmetadatafudgefactor()}; }

// Passing null brings the system clock back.
void beaconMetadata::setClockForTesting(time_t (*clock)()) { sClock.store(clock); }

int beaconMetadata::run() {
    // Failures of a single title are caught inside waitToSend; an exception that gets this far
    // ends the loop, and no further titles are sent.
    try {
        while (!getStopFlag()) {
            // Blocks until a title comes; setting the stop flag ends the wait.
            if (!m_queue.waitForItem(-1)) continue;
            // The item has left the queue, so this copy is what the retries below work on, and
            // later titles wait behind it.
            const metadataItem item = m_queue.waitAndPop();
            while (!waitToSend(item)) {
                if (!sleepSteps(5)) break;
            }
        }
    } catch (const std::exception &e) {
        ELOG(std::string(kTag) + "operator() - Fatal error " + e.what());
    } catch (...) {
        ELOG(std::string(kTag) + "operator() - Fatal error unknown exception.");
    }
    return 0;
}

// True means the item is finished with: sent, dropped as stale, or abandoned because of the stop
// flag. False comes only after an exception and asks run for another attempt.
bool beaconMetadata::waitToSend(const metadataItem &item) {
    try {
        while (!getStopFlag()) {
            // Read anew on each pass. Every wait below ends in continue, so the age of the title
            // is judged with the time after the wait, not before it.
            const time_t now = wallClock();
            if (sClock.load()) {
                // A clock of the tests' own is looked at once a step.
                if (now < item.m_dueTime) {
                    // The result can be ignored, as the loop condition looks at the stop flag
                    // itself.
                    sleepSteps(1);
                    continue;
                }
            } else if (const int64_t left = msUntilTitleDue(item); left > 0) {
                // Asleep until the due moment.
                sleepUnlessStopped(left);
                continue;
            }
            // A server refuses the title of a stream it does not have: the title waits
            // for its stream (woken when it streams), then is judged by its due time.
            if (const baseBroadcaster *stream = m_stream.load(); stream && !stream->streaming()) {
                stream->waitUntilStreaming(-1);
                continue;
            }
            // A title exactly kStaleSeconds late still goes out. Retries pass this test too, so a
            // server that keeps failing holds up the queue only until the title is too old.
            if (now - item.m_dueTime <= kStaleSeconds) {
                const std::string request = buildTitleUrl(item);
                ILOG(std::string(kTag) + "Sending metadata");
                sendTitle(request);
                // Taken after sendTitle has returned, so callers of lastMetadata do not wait for
                // the network.
                stackLock sl(m_lock);
                m_lastItem = item;
            } else {
                WLOG(std::string(kTag) + "Dropped stale metadata");
            }
            break;
        }
        return true;
    } catch (const std::exception &e) {
        ELOG(std::string(kTag) + "waitToSend - " + e.what());
    } catch (...) {
        ELOG(std::string(kTag) + "waitToSend - Unknown exception");
    }
    return false;
}

// Fills the configured display pattern. Text in brackets is kept only if the code before it gave a
// value: "%R[ - ]%N" gives "Band - Song" for R "Band" and N "Song", but just "Song" when R is
// empty.
uniString::utf8 beaconMetadata::expandTitlePattern(const uniString::utf8 &R, const uniString::utf8 &A,
                                                   const uniString::utf8 &N, const uniString::utf8 &Y,
                                                   const uniString::utf8 &G) {
    const std::string pattern = gConfig.displaymetadatapattern();
    std::string out;
    // lastEmpty starts out true, so a bracket before the first code is left out.
    bool escape = false, skipping = false, lastEmpty = true;
    for (char c : pattern) {
        // Skipping runs to the first "]" and ignores "%" and "[" on the way, so brackets do not
        // nest.
        if (skipping && c != ']') continue;
        // The first "%" only arms the escape; a second one directly after it writes a literal "%".
        if (c == '%') {
            if (escape) {
                out += '%';
                escape = false;
            } else {
                escape = true;
            }
            continue;
        }
        if (c == '[') {
            if (lastEmpty) skipping = true;
            continue;
        }
        if (c == ']') {
            skipping = false;
            continue;
        }
        if (escape) {
            std::string value;
            bool code = true;
            switch (c) {
            case 'R': value = R.hideAsString(); break;
            case 'A': value = A.hideAsString(); break;
            case 'N': value = N.hideAsString(); break;
            case 'Y': value = Y.hideAsString(); break;
            case 'G': value = G.hideAsString(); break;
            case 'g': value = gConfig.genre(); break;
            case 't': value = gConfig.streamtitle(); break;
            case 'u': value = gConfig.streamurl(); break;
            // An unknown code loses its "%" and falls through to be copied as text: "%x" gives
            // "x", and lastEmpty keeps its value.
            default: code = false; break;
            }
            escape = false;
            if (code) {
                out += value;
                lastEmpty = value.empty();
                continue;
            }
        }
        out += c;
    }
    return uniString::utf8(out);
}

// With bare set, the title may already hold escapes, which are kept with upper-case digits:
// "a%2fb+c d" gives "a%2Fb+c%20d". Otherwise "%" and "+" are ordinary characters, and "a%2fb"
// gives "a%252fb".
std::string beaconMetadata::encodeTitle(const std::string &title, bool bare) {
    static const char *kHex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < title.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(title[i]);
        // Control bytes turn into a space and so leave as "%20"; the bare branch treats an escaped
        // control byte the same way.
        if (c < 0x20 || c == 0x7f) c = ' ';
        if (bare) {
            if (c == '+') {
                out += '+';
                continue;
            }
            // Both digits must exist and be hexadecimal, else the "%" is encoded itself: "100%"
            // gives "100%25".
            if (c == '%' && i + 2 < title.size() && hexValue(title[i + 1]) >= 0 && hexValue(title[i + 2]) >= 0) {
                const int v = hexValue(title[i + 1]) * 16 + hexValue(title[i + 2]);
                if (v < 0x20 || v == 0x7f) {
                    out += "%20";
                } else {
                    out += '%';
                    out += static_cast<char>(std::toupper(static_cast<unsigned char>(title[i + 1])));
                    out += static_cast<char>(std::toupper(static_cast<unsigned char>(title[i + 2])));
                }
                // Steps over the two digits; the loop's own increment steps over the "%".
                i += 2;
                continue;
            }
        }
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            // Works byte by byte, so a two-byte UTF-8 character becomes two escapes, for example
            // "%C3%A9".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Returns the complete HTTP request, not just a URL. The title comes from the first source that
// applies: XML, a ready-made title, the tags, then the file name.
std::string beaconMetadata::buildTitleUrl(const metadataItem &item) {
    uniString::utf8 title;
    const bool xmlSong = item.fromMetadataXml(), xmlFrames = item.fromMetadataXmlNew();
    if (xmlSong || xmlFrames) {
        // A parse failure is logged and leaves the title empty; the request is still built.
        try {
            std::unique_ptr<xmlNode> root(xmlParseString(item.m_xml.hideAsString()));
            const std::string a = childText(root.get(), xmlSong ? "/metadata/song/artist" : "/metadata/TPE1");
            const std::string b = childText(root.get(), xmlSong ? "/metadata/song/album" : "/metadata/TALB");
            const std::string n = childText(root.get(), xmlSong ? "/metadata/song/name" : "/metadata/TIT2");
            title = expandTitlePattern(uniString::utf8(a), uniString::utf8(b), uniString::utf8(n), "", "");
        } catch (const std::exception &e) {
            ELOG(std::string("buildTitleUrl - ") + "Could not parse " + (xmlSong ? "3901" : "3902") + " metadata " +
                 e.what());
        } catch (...) {
            ELOG(std::string("buildTitleUrl - ") + "Could not parse " + (xmlSong ? "3901" : "3902") +
                 " metadata due to unknown exception");
        }
    } else if (item.plainTitle()) {
        title = item.m_fileName;
    } else if (!item.m_tags.titleMissing() && gConfig.usemetadata()) {
        // Stripping makes a tag of blanks count as empty, so the pattern drops the bracket that
        // follows it.
        auto text = [&](const std::string &id) { return stripWhitespace(metaValueText(item.m_tags.get(id))); };
        title = expandTitlePattern(text(frameId_TPE1()), text(frameId_TALB()), text(frameId_TIT2()),
                                   text(frameId_TYER()), text(frameId_TCON()));
    } else {
        // Set once setPattern has returned, so the handler can tell a bad pattern from a file name
        // that could not be parsed.
        bool patternRead = false;
        try {
            filenameMetadata parser;
            parser.setPattern(gConfig.metadatapattern());
            patternRead = true;
            parser.parse(item.m_fileName.hideAsString());
            auto token = [&](const std::string &id) { return uniString::utf8(parser[id]); };
            title = expandTitlePattern(token(frameId_TPE1()), token(frameId_TALB()), token(frameId_TIT2()),
                                       token(frameId_TYER()), token(frameId_TCON()));
        } catch (const std::exception &e) {
            logFilenameFailure(cut(e.what()), !patternRead);
            title = uniString::utf8(cutDownFileName(item.m_fileName.hideAsString()));
        }
    }
    // Logs the title alone, because the request below contains the password.
    ILOG(std::string(kTag) + "Metadata string [" + cut(title.hideAsString()) + "]");
    return "GET /admin.cgi?pass=" + urlEncode(m_password) + "&mode=updinfo&song=" +
           encodeTitle(title.hideAsString(), item.plainTitle()) +
           " HTTP/1.0\r\nUser-Agent:Tidewave Title Update(Mozilla)\r\n\r\n";
}

void beaconMetadata::sendTitle(const std::string &request) {
    if (request.empty()) {
        WLOG(std::string(kTag) + "Empty url string");
        return;
    }
    const int s = socketOps::createTCPSocket();
    if (s < 0) throw std::runtime_error(std::string("sendTitle") + " Could not create socket");
    // Closes the socket on every way out, including the exceptions below.
    struct closer {
        int s;
        ~closer() { closeSocket(s); }
    } closeAtEnd{s};

    std::string address = m_host.hideAsString();
    in_addr probe;
    // An address that is already dotted IPv4 skips the resolver.
    if (inet_pton(AF_INET, address.c_str(), &probe) != 1) {
        std::string resolved;
        if (socketOps::resolve(resolved, address, 0) != 0 || resolved.empty())
            throw std::runtime_error(std::string("sendTitle") + " Could not resolve Beacon server address: " +
                                     cut(m_host.hideAsString()));
        address = resolved;
    }
    std::string reason;
    if (connectWithDeadline(s, address, m_port, attemptMs.load(), reason) != 2)
        throw std::runtime_error(std::string("sendTitle") + " Could not connect to Beacon server");

    // One deadline covers the sending and the reply together, so slow sending leaves less time for
    // the answer.
    const int64_t deadline = monotonicMs() + attemptMs.load();
    size_t sent = 0;
    while (sent < request.size() && !getStopFlag()) {
        if (monotonicMs() > deadline) throw std::runtime_error(std::string("sendTitle") + " Timeout sending title update");
        // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE, which would
        // by default end the process. send may take only part of the data, hence the running
        // offset.
        const ssize_t r = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Waits at most kMaxWaitMs for room to write, then the loop looks at the stop flag and
            // the deadline again.
            pollfd p{s, POLLOUT, 0};
            ::poll(&p, 1, kMaxWaitMs);
            continue;
        }
        throw std::runtime_error(std::string("sendTitle") + " Socket error while sending title " + tos(errno));
    }

    std::string reply;
    bool ended = false;
    while (!getStopFlag() && reply.size() < kMaxReply) {
        if (monotonicMs() > deadline) {
            WLOG(std::string(kTag) + "Metadata response read timeout");
            throw std::runtime_error(std::string("sendTitle") + " Metadata response read timeout");
        }
        char buf[kMaxReply];
        // Asks only for what is left of kMaxReply, so the reply cannot grow past it; the loop
        // condition keeps this size above zero.
        const ssize_t r = ::recv(s, buf, kMaxReply - reply.size(), 0);
        if (r > 0) {
            reply.append(buf, static_cast<size_t>(r));
            if (reply.find_first_of("\r\n") != std::string::npos) break; // the first line is all that counts
            continue;
        }
        if (r == 0) {
            ended = true;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            pollfd p{s, POLLIN, 0};
            ::poll(&p, 1, kMaxWaitMs);
            continue;
        }
        // Other read errors do not throw here; whatever has arrived is judged below, as it is when
        // the server closes the connection.
        break;
    }
    (void)ended;
    // Without a line end find_first_of gives npos, and the whole reply counts as the first line.
    const std::string firstLine = reply.substr(0, reply.find_first_of("\r\n"));
    // "HTTP/1.0 200 OK" passes. An empty reply throws, which is also how a set stop flag leaves
    // this method before any answer has come.
    if (firstLine.find("200") == std::string::npos)
        throw std::runtime_error(std::string("sendTitle") + " title response returned error. " + cut(firstLine));
}
