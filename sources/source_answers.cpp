#include "sources/source_answers.h"

#include "sources/capture.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/relay/source_relay.h"

void sourceAnswers::waitHeadStart() {
    if (playlistManager *m = gPlaylistManager) m->waitHeadStart();
}

bool sourceAnswers::captureActive() { return gCaptureActive; }

void installSourceAnswers() {
    static sourceAnswers answers;
    installSourceQuestions(&answers);
}

bool sourceAnswers::relayActive() { return gSourceRelay.isRelayActive(); }
