#include "sources/source_answers.h"

#include "sources/playlist/playlist_manager.h"

void sourceAnswers::waitHeadStart() {
    if (playlistManager *m = gPlaylistManager) m->waitHeadStart();
}

void installSourceAnswers() {
    static sourceAnswers answers;
    installSourceQuestions(&answers);
}
