/*
 * Turns a title-update request into metadata for the DJ on air. The handler parses the query,
 * builds the title, asks for the active DJ and compares the login and password with that DJ's own.
 * Only then does it look at the command and pass the title to the outputs. The title stays
 * percent-encoded throughout; only the password field is decoded here.
 */
#include "control/title_update.h"

#include <cstring>

#include "config/dj_info.h"
#include "foundation/logger.h"
#include "foundation/net/dj_web_server.h"
#include "foundation/url.h"
#include "foundation/utilities.h"
#include "metadata/metadata_item.h"
#include "metadata/source_id.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/source_questions.h"

namespace {

const char kTitleUpdated[] = "<html><body>Title Updated</body></html>";
const Vantor_logger::peerLineKind kTitleRequests{"[titleupdate] ", "title requests"};

} // namespace

// A null query gives empty fields, which the handler refuses for lack of a colon in the password.
// Unknown fields are ignored, and of a repeated field the last one counts.
titleUpdateQuery parseTitleUpdateQuery(const char *query) {
    titleUpdateQuery q;
    if (!query) return q;
    const std::string text(query);
    static const std::pair<const char *, std::string titleUpdateQuery::*> keys[] = {
        {"pass=", &titleUpdateQuery::pass},     {"mode=", &titleUpdateQuery::mode},
        {"song=", &titleUpdateQuery::song},     {"artist=", &titleUpdateQuery::artist},
        {"title=", &titleUpdateQuery::title}};
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        for (const auto &[key, field] : keys) {
            const size_t n = std::strlen(key);
            if (text.compare(start, n, key) == 0) {
                const size_t valueStart = start + n;
                // No key contains '&', so a matched key ends at or before end and the subtraction
                // cannot wrap. In "mode=updinfo&song=" the mode runs from 5 to 12; song starts at
                // 18, the end of the text, and becomes empty with hasSong set.
                q.*field = text.substr(valueStart, std::min(end - valueStart, titleUpdateQuery::kTitleFieldMax));
                if (field == &titleUpdateQuery::song) q.hasSong = true;
                break;
            }
        }
        start = end + 1;
    }
    return q;
}

// A given song= wins even when it is empty, whatever artist and title hold. Otherwise artist "A"
// and title "B" give "A%20-%20B".
std::string titleOfQuery(const titleUpdateQuery &q) {
    if (q.hasSong) return q.song;
    if (!q.artist.empty() && !q.title.empty()) return q.artist + "%20-%20" + q.title; // " - ", encoded as the rest
    return q.artist.empty() ? q.title : q.artist;
}

int titleUpdateHandler(const char *query, char *body, int *bodyLength, void *) {
    const titleUpdateQuery q = parseTitleUpdateQuery(query);
    const std::string song = titleOfQuery(q);
    // Anyone can send these requests: until the DJ's login is checked, their lines are
    // limited per address.
    const std::string peer = djWebServer_callerAddress();
    PEER_ILOG(peer, kTitleRequests, "[titleupdate] receiving DJ metadata \"" + song + "\"");

    DJInfo dj;
    std::string contentType, remoteAddress;
    unsigned remotePort = 0;
    if (!askSources().getActiveDJ(dj, contentType, remoteAddress, remotePort)) {
        PEER_WLOG(peer, kTitleRequests, "[titleupdate]  no DJ connected");
        return 0;
    }
    const std::string pass = urlDecodeLenient(q.pass).hideAsString();
    // Split at the first colon after decoding, so an encoded colon separates as well. A password
    // may contain colons but a login may not: "dj1:a:b" is login "dj1" with password "a:b".
    const size_t colon = pass.find(':');
    if (colon == std::string::npos) {
        PEER_WLOG(peer, kTitleRequests, "[titleupdate]  DJ password has bad format");
        return 0;
    }
    // Both compared in full, so the time taken tells nothing about either.
    const bool loginOk = constantTimeEquals(pass.substr(0, colon), dj.m_login);
    const bool passwordOk = constantTimeEquals(pass.substr(colon + 1), dj.m_password);
    if (!(loginOk && passwordOk)) {
        PEER_WLOG(peer, kTitleRequests, "[titleupdate]  invalid DJ login or password");
        return 0;
    }
    if (q.mode != "updinfo") {
        PEER_WLOG(peer, kTitleRequests, "[titleupdate]  invalid metadata command");
        return 0;
    }
    // An empty song= passes and sends an empty title; a request that names no title at all is
    // refused.
    if (!q.hasSong && song.empty()) {
        PEER_WLOG(peer, kTitleRequests, "[titleupdate]  invalid metadata command (no song, artist or title)");
        return 0;
    }
    metadataItem item;
    item.m_fileName = uniString::utf8(song);
    item.plainTitle() = true;
    ILOG("[titleupdate] relaying DJ metadata");
    // The source is named by the active DJ's configured login, not by text from the request.
    sourceAndEndpointManager::setSourceMetadata(item, sourceID::dj(uniString::utf8(dj.m_login)), false);

    const int length = static_cast<int>(sizeof kTitleUpdated - 1);
    // On entry bodyLength holds the room in body, on success the length of the reply, which is
    // copied without its terminating zero.
    if (!body || !bodyLength || *bodyLength < length) return 0;
    std::memcpy(body, kTitleUpdated, static_cast<size_t>(length));
    *bodyLength = length;
    return 1;
}
