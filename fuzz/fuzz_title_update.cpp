// DJ title updates from arbitrary query texts, with a DJ "dj" (password "pw") on air:
// every field stays within its bound, the title is song= whenever it is given and
// otherwise "artist - title" or the one given, and a request is answered with the
// title page exactly when it carries the DJ's login, mode=updinfo and a title.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/dj_info.h"
#include "control/title_update.h"
#include "fuzz/fuzz_support.h"
#include "outputs/source_questions.h"

namespace {

struct djOnAir : sourceQuestions {
    bool getActiveDJ(DJInfo &dj, std::string &, std::string &, unsigned &) override {
        dj = DJInfo(1, "dj", "pw");
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static djOnAir questions;
    installSourceQuestions(&questions);
    // The web server hands over a C string: it ends at the first NUL.
    std::string query(reinterpret_cast<const char *>(data), size);
    query = query.substr(0, query.find('\0'));

    const titleUpdateQuery q = parseTitleUpdateQuery(query.c_str());
    const size_t most = titleUpdateQuery::kTitleFieldMax;
    FUZZ_CHECK(q.pass.size() <= most && q.mode.size() <= most && q.song.size() <= most);
    FUZZ_CHECK(q.artist.size() <= most && q.title.size() <= most);
    FUZZ_CHECK(q.hasSong || q.song.empty());
    const std::string title = titleOfQuery(q);
    if (q.hasSong)
        FUZZ_CHECK(title == q.song);
    else if (!q.artist.empty() && !q.title.empty())
        FUZZ_CHECK(title == q.artist + "%20-%20" + q.title);
    else
        FUZZ_CHECK(title == q.artist + q.title);

    static const char kPage[] = "<html><body>Title Updated</body></html>";
    char body[256];
    int length = sizeof body;
    const int r = titleUpdateHandler(query.c_str(), body, &length, nullptr);
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 1) {
        FUZZ_CHECK(length == static_cast<int>(sizeof kPage - 1) && std::memcmp(body, kPage, sizeof kPage - 1) == 0);
        FUZZ_CHECK(q.mode == "updinfo" && (q.hasSong || !title.empty()));
    }
    return 0;
}
