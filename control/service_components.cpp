/*
 * Starts, stops and restarts the run's network listeners and the VU images, each held in a global
 * pointer that is null while it does not exist. The start functions read gConfig when they are
 * called, so a changed option takes effect at the next start or restart. The admin server is also
 * tied to the main loop: its request event sits in waitHandles, at a position that stays the same
 * across restarts. The port checks try new ports while the old listeners still hold theirs. The
 * rest hands current settings to running components and writes the configuration back.
 */
#include "control/service_components.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "audio/dsp/dsp_registry.h"
#include "audio/vu_meter.h"
#include "config/config.h"
#include "control/api/api_server.h"
#include "control/title_update.h"
#include "foundation/logger.h"
#include "foundation/net/dj_web_server.h"
#include "foundation/utilities.h"
#include "outputs/special_file_converter.h"
#include "sources/dj/dj_cipher.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol.h"
#include "sources/dj/dj_protocol_beacon.h"
#include "sources/dj/dj_protocol_vesp.h"
#include "sources/playlist/playlist_manager.h"

std::vector<Win32SyncObject *> waitHandles;
int gAdminEventIndex = kNoAdminEventIndex;
apiServer *gAdminServer = nullptr;
djWebServer *gDjWebServer = nullptr;

namespace {

// Fills the admin slot while no admin server exists; nothing sets it.
event sNoAdminServerEvent(true);

// The first call of a run appends the event and remembers its position; later calls overwrite that
// entry, so the handles behind it do not move. After the five handles set at the run's start the
// index becomes 5, which the main loop recognises as wait result 6.
void placeAdminEvent(Win32SyncObject *e) {
    if (gAdminEventIndex == kNoAdminEventIndex) {
        gAdminEventIndex = static_cast<int>(waitHandles.size());
        waitHandles.push_back(e);
    } else if (gAdminEventIndex >= 0 && gAdminEventIndex < static_cast<int>(waitHandles.size())) {
        waitHandles[static_cast<size_t>(gAdminEventIndex)] = e;
    } else {
        ELOG("[MAIN] Admin server restart error. Event index is creater than the control array");
    }
}

// The deleted server's event must never be waited on again.
void emptyAdminSlot() {
    if (gAdminEventIndex >= 0 && gAdminEventIndex < static_cast<int>(waitHandles.size()))
        waitHandles[static_cast<size_t>(gAdminEventIndex)] = &sNoAdminServerEvent;
}

} // namespace

// Takes a long long so that a value too large for a port is seen before it is narrowed: djport
// 65535 leads to a check of 65536, which as a uint16_t would be 0.
void checkListenPort(long long port) {
    if (port < 1 || port > 65535)
        throw std::runtime_error("Error opening port " + std::to_string(port) + " because the port is out of range");
}

std::string listenPortProblem(long long port) {
    if (port < 1 || port > 65535) return "outside 1 to 65535";
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::strerror(errno);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    std::string why;
    // The error text is taken before close, which may change errno. Binding to INADDR_ANY makes a
    // listener on a single local address count as a conflict too.
    if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(s, 1) != 0)
        why = std::strerror(errno);
    ::close(s);
    return why;
}

// Must run while gConfig still holds the old ports, since those are what the running DJ receivers
// occupy. With all receivers up on djport 8000, a move to 8001 needs 8001 and 8002: the first is
// skipped as released, only the second is tried.
std::string listenerPortRefusal(const std::map<std::string, long long> &newPorts) {
    std::set<long long> released; // held by the DJ receivers, which restart as a whole
    if (newPorts.count("djport") || newPorts.count("djport2")) {
        const long long djport = gConfig.djport();
        if (gDjWebServer) released.insert(djport);
        if (gBeaconDjListener) released.insert(djport + 1);
        if (gVespDjListener) released.insert(gConfig.djport2());
    }
    for (const auto &[key, port] : newPorts) {
        if (port == 0) continue;
        const bool dj = key == "djport" || key == "djport2";
        std::vector<std::pair<long long, std::string>> opened = {{port, ""}};
        // The second port is checked like the first, so djport 65535 is refused because 65536 is
        // out of range.
        if (key == "djport") opened.emplace_back(port + 1, " (the Beacon DJ port, djport + 1)");
        for (const auto &[p, what] : opened) {
            // Only the DJ keys may skip a released port. For adminport or flashpolicyserverport it
            // is tried, and refused while a DJ receiver holds it.
            if (dj && released.count(p)) continue;
            const std::string why = listenPortProblem(p);
            if (!why.empty())
                return "The option " + key + " cannot take " + tos(port) + ": port " + tos(p) + what +
                       " cannot be opened (" + why + ")";
        }
    }
    return std::string();
}

namespace {

// The Vesper DJ port gives its cipher key to every client that asks: a key that is also
// an output's source password gives that password away.
void warnAboutCipherKey(long long port) {
    const std::string key = djCipherKey(gConfig);
    std::string outputs;
    // Outputs without a password are passed over, so an empty key never matches one; the names of
    // the others are joined with commas for a single warning.
    for (const endpointRecord &r : gConfig.getEndpointList())
        if (!r.m_password.empty() && r.m_password == key) outputs += (outputs.empty() ? "" : ", ") + r.m_name;
    if (!outputs.empty())
        WLOG("[MAIN] The Vesper DJ port " + std::to_string(port) +
             " tells its cipher key to any client, and djcipher is the source password of " + outputs +
             "; set djcipher to a text of its own");
}

} // namespace

void startDjReceivers() {
    try {
        const long long djport = gConfig.djport();
        const long long djport2 = gConfig.djport2();
        if (djport2 != 0) {
            checkListenPort(djport2);
            gVespDjListener = new Tthread<djConnection<djProtocolVesp> >(static_cast<int>(djport2));
            ILOG("[MAIN] Beacon 2 receiver thread starting");
            gVespDjListener->start();
            warnAboutCipherKey(djport2);
        }
        // With djport 0 neither the Beacon listener nor the web server starts, but a Vesper
        // listener started above keeps running.
        if (djport == 0) return;
        checkListenPort(djport + 1);
        gBeaconDjListener = new Tthread<djConnection<djProtocolBeacon> >(static_cast<int>(djport + 1));
        ILOG("[MAIN] Broadcast Receiver thread starting");
        gBeaconDjListener->start();
        checkListenPort(djport);
        gDjWebServer = djWebServer_start(static_cast<uint16_t>(djport), kDjWebServerConnections, "", "",
                                         kDjWebServerBufferSize);
        if (!gDjWebServer) throw std::runtime_error("Unable to create dj web server for metadata updates!");
        if (djWebServer_addCallbackPage(gDjWebServer, "/admin.cgi", "text/html", nullptr, &titleUpdateHandler) != 1)
            throw std::runtime_error("Unable to create dj web server for metadata updates!");
    } catch (const std::exception &e) {
        // Undoes a partial start: a failure at the web server also ends the listeners already
        // started. This works at any point because stopDjReceivers skips what is still null.
        stopDjReceivers();
        ELOG(std::string("[MAIN] ") + e.what());
    }
}

// Each listener is told to stop and joined before it is deleted, so its thread no longer uses the
// object. The pointers are cleared because listenerPortRefusal reads them to tell which ports are
// held, and so that a second call does nothing.
void stopDjReceivers() {
    if (gDjWebServer) {
        djWebServer_stop(gDjWebServer);
        gDjWebServer = nullptr;
    }
    if (gBeaconDjListener) {
        gBeaconDjListener->stop();
        gBeaconDjListener->join();
        delete gBeaconDjListener;
        gBeaconDjListener = nullptr;
    }
    if (gVespDjListener) {
        gVespDjListener->stop();
        gVespDjListener->join();
        delete gVespDjListener;
        gVespDjListener = nullptr;
    }
}

// The stop has to finish first, since the new listeners may need the same ports, or one that
// another receiver held.
void restartDjReceivers() {
    stopDjReceivers();
    startDjReceivers();
}

void startAdminServer() {
    gAdminServer = new apiServer(static_cast<int>(gConfig.adminport()));
    placeAdminEvent(gAdminServer->requestEvent());
}

// The slot is emptied before the delete, as the event in it belongs to the server. The index is
// kept, so a restart finds its position again.
void deleteAdminServer() {
    emptyAdminSlot();
    delete gAdminServer;
    gAdminServer = nullptr;
}

void stopAdminServer() {
    deleteAdminServer();
    // The next run builds waitHandles anew, so its first placement must append instead of writing
    // to a remembered position.
    gAdminEventIndex = kNoAdminEventIndex;
}

void restartAdminServer() {
    const int port = static_cast<int>(gConfig.adminport());
    if (gAdminServer && gAdminServer->configuredPort() != port) {
        // The new one first: when its port cannot be had the old one goes on serving.
        auto fresh = std::make_unique<apiServer>(port);
        // This acts on gAdminServer, so it has to come before the new server is stored there.
        deleteAdminServer();
        gAdminServer = fresh.release();
        placeAdminEvent(gAdminServer->requestEvent());
        return;
    }
    // Also reached when no server exists, for example after an earlier restart failed. If the
    // constructor throws here, the slot keeps the event that is never set, and the main loop goes
    // on without an admin server.
    deleteAdminServer();
    startAdminServer();
}

void createVuImages() {
    gVU = new VUPush(gConfig.vuimagedirectory(), gConfig.vuimagesuffix(), gConfig.vuimagemimetype());
}

void reloadVuImages() {
    if (VUPush *v = gVU.load())
        v->reloadImages(gConfig.vuimagedirectory(), gConfig.vuimagesuffix(), gConfig.vuimagemimetype());
}

void deleteVuImages() {
    // The pointer is swapped out before the delete, so whoever loads gVU afterwards gets null and
    // not a deleted object.
    delete gVU.exchange(nullptr);
}

void writeConfigWithManagers() {
    // Copied first: the configuration is locked while it writes, the managers are not.
    const config::playlistTable playlists =
        gPlaylistManager ? config::playlistTable(gPlaylistManager->getRegistry()) : gConfig.playlistTableFromConfig();
    const config::djTable djs = gDjManager ? gDjManager->getDJTable() : gConfig.djTableFromConfig();
    gConfig.writeConfig(playlists, djs);
}

void applyDjReplayGain() {
    if (gDspRegistry) gDspRegistry->djReplayGain(gConfig.djreplaygain());
}

void applyCaptureReplayGain() {
    if (gDspRegistry) gDspRegistry->captureReplayGain(gConfig.capturereplaygain());
}

void postSpecialFileJob(const std::string &file, int kind) {
    if (specialFileConverterThread *c = gSpecialFileConverterThread) c->post(specialFileJob(uniString::utf8(file), kind));
}
