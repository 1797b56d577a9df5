/*
 * Passes the outputs' questions on to the inputs, reading each manager pointer once so that the
 * null test and the call use the same value.
 */
#include "sources/source_answers.h"

#include "sources/capture.h"
#include "sources/dj/dj_manager.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/relay/source_relay.h"

void sourceAnswers::waitHeadStart() {
    if (playlistManager *m = gPlaylistManager) m->waitHeadStart();
}

bool sourceAnswers::captureActive() { return gCaptureActive; }
bool sourceAnswers::getActiveDJ(DJInfo &dj, std::string &contentType, std::string &remoteAddress,
                                unsigned &remotePort) {
    djManager *m = gDjManager;
    if (!m) return false;
    // Locals take whatever a call that ends in false may have written.
    DJInfo d;
    std::string type, address;
    unsigned port = 0;
    if (!m->getActiveDJ(d, type, address, port)) return false;
    dj = d;
    contentType = type;
    remoteAddress = address;
    remotePort = port;
    return true;
}

void installSourceAnswers() {
    // Static, so the address handed over stays valid after the return.
    static sourceAnswers answers;
    installSourceQuestions(&answers);
}

bool sourceAnswers::relayActive() { return gSourceRelay.isRelayActive(); }
