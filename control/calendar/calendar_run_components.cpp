/*
 * Passes the calendar's switches on to the running components: relay events go to the global relay
 * source, DJ and playlist events to managers that are looked up through their global pointers at
 * every call. No manager pointer is kept here, so a manager that a new run creates is used from
 * then on.
 */
#include "control/calendar/calendar_run_components.h"

#include <stdexcept>

#include "sources/dj/dj_manager.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/relay/source_relay.h"

namespace {

djManager &djs() {
    if (!gDjManager) throw std::runtime_error("DJ manager is not running");
    return *gDjManager;
}

playlistManager &playlists() {
    if (!gPlaylistManager) throw std::runtime_error("Playlist manager is not running");
    return *gPlaylistManager;
}

} // namespace

void calendarRunComponents::enableRelayEvent(const std::string &url, int priority) {
    gSourceRelay.enableRelayEvent(url, priority);
}

void calendarRunComponents::disableRelayEvent(const std::string &url, int priority) {
    gSourceRelay.disableRelayEvent(url, priority);
}

bool calendarRunComponents::enableDJ(const uniString::utf8 &name, bool archive) {
    return djs().enableDJ(name.hideAsString(), archive);
}

// Converts the name just as enableDJ does, so that both calls name the same DJ.
void calendarRunComponents::disableDJ(const uniString::utf8 &name) { djs().disableDJ(name.hideAsString()); }

bool calendarRunComponents::activatePlaylist(int calendarId, const uniString::utf8 &name, bool loopAtEnd,
                                             int priority, bool shuffle, int duration, time_t now) {
    return playlists().activatePlaylist(calendarId, name, loopAtEnd, priority, shuffle, duration, now);
}

// Throws too when no manager exists, so events must be switched off before it goes.
void calendarRunComponents::deactivateByCalendarID(int calendarId) { playlists().deactivateByCalendarID(calendarId); }

calendarRunComponents &runCalendarComponents() {
    static calendarRunComponents components;
    return components;
}
