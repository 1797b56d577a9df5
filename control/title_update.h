// The DJs' title updates: "/admin.cgi?pass=login:password&mode=updinfo&song=..." (or
// "&artist=...&title=...") on the small web server of djport, handed to the outputs as
// the title of the DJ on air.
#pragma once

#include <string>

// The callback page "/admin.cgi" (see djWebServerCallback): 1 with the reply page when
// the title was taken, 0 (a 404 answer) when it was refused.
int titleUpdateHandler(const char *query, char *body, int *bodyLength, void *arg);

// The fields of a title-update query, each cut to kTitleFieldMax characters. Source
// clients built on the common streaming library send "artist=" and "title=" in place
// of "song=".
struct titleUpdateQuery {
    static constexpr size_t kTitleFieldMax = 256;
    std::string pass;
    std::string mode;
    std::string song;
    std::string artist;
    std::string title;
    bool hasSong = false; // "song=" was given (empty or not)
};
titleUpdateQuery parseTitleUpdateQuery(const char *query);

// The title a query asks for, still percent-encoded: song= as it came when given;
// otherwise "artist - title", or the one of them that is not empty; "" for none.
std::string titleOfQuery(const titleUpdateQuery &q);
