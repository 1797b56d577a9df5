// The DJs' title updates: "/admin.cgi?pass=login:password&mode=updinfo&song=..." on
// the small web server of djport, handed to the outputs as the title of the DJ on air.
#pragma once

#include <string>

// The callback page "/admin.cgi" (see djWebServerCallback): 1 with the reply page when
// the title was taken, 0 (a 404 answer) when it was refused.
int titleUpdateHandler(const char *query, char *body, int *bodyLength, void *arg);

// The three fields of a title-update query, each cut to kTitleFieldMax characters.
struct titleUpdateQuery {
    static constexpr size_t kTitleFieldMax = 256;
    std::string pass;
    std::string mode;
    std::string song;
};
titleUpdateQuery parseTitleUpdateQuery(const char *query);
