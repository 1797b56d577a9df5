// The service's components whose life is one run or shorter: the admin server and its
// slot among the main loop's wait handles, the DJ title-update web server, the VU
// image front and the live sources' gains. Everything here runs on the main thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/threading.h"

class apiServer;
struct djWebServer;

// What the main loop waits on, in this order: the stop event, the four signal events,
// the admin server's request event, the main message queue. The position is the
// meaning of a wait result.
extern std::vector<Win32SyncObject *> waitHandles;

// The admin server's position in waitHandles; kNoAdminEventIndex until it is placed.
constexpr int kNoAdminEventIndex = 99999;
extern int gAdminEventIndex;

extern apiServer *gAdminServer;
extern djWebServer *gDjWebServer;

// The title-update server's reply buffer and connection limit.
constexpr int kDjWebServerBufferSize = 128000;
constexpr int kDjWebServerConnections = 16;

// Throws std::runtime_error "Error opening port N because the port is out of range"
// for a port outside 1 to 65535.
void checkListenPort(long long port);

// Why a listener could not be opened on the port now ("" when it could): the port is
// bound and listened on for a moment, as the listeners do, and let go again.
std::string listenPortProblem(long long port);

// Why setoptions must refuse the new listener ports it was given (option key -> new
// port, for adminport, flashpolicyserverport, djport and djport2; 0 opens nothing):
// "The option " + key + " cannot take " + port + ": " + the reason, for the first port
// that cannot be opened, or "" when all can. djport opens its port and the one after
// it. A DJ receiver's own port counts as free for the DJ keys, since the DJ receivers
// all let go of their ports before they start again.
std::string listenerPortRefusal(const std::map<std::string, long long> &newPorts);

// DJ receivers: the Beacon and Vesper DJ listeners and the title-update web server on
// djport. A failure is logged "[MAIN] " + text and leaves none of them running.
void startDjReceivers();
void stopDjReceivers();
void restartDjReceivers();

// The admin server on adminport. startAdminServer passes the constructor's exception
// on. restartAdminServer: on a new port the new server is built before the old one is
// deleted (a busy port leaves the old one serving); on the same port the old one goes
// first. Without a server the slot holds an event that is never set.
void startAdminServer();
void deleteAdminServer();
void stopAdminServer();
void restartAdminServer();

// The VU image front gVU from vuimagedirectory, vuimagesuffix and vuimagemimetype.
void createVuImages();
void reloadVuImages();
void deleteVuImages();

// Writes the configuration back to its file with the playlists and DJ accounts as the
// managers hold them (the admin API changes them there), or as configured while a
// manager is not running. Throws as config::writeConfig does.
void writeConfigWithManagers();

// djreplaygain and capturereplaygain onto the DJ and capture gain chains.
void applyDjReplayGain();
void applyCaptureReplayGain();

// The intro (kind 1) or backup (kind 0) file for the outputs; nothing while no
// special-file converter runs.
void postSpecialFileJob(const std::string &file, int kind);
