// The inputs' answers to the outputs' questions (outputs/source_questions.h). One object
// for the whole process, installed once at start-up by installSourceAnswers; each answer
// reads the run's component through its global pointer and gives the default while that
// component does not exist. The other inputs add their answers here as they are built.
#pragma once

#include "outputs/source_questions.h"

class sourceAnswers : public sourceQuestions {
public:
    // The playlist manager's head start; at once while there is no manager.
    void waitHeadStart() override;
    // The source relay's active flag (gSourceRelay).
    bool relayActive() override;
    // gCaptureActive.
    bool captureActive() override;
    // The DJ manager's DJ on air; false (the arguments untouched) when there is none.
    bool getActiveDJ(DJInfo &dj, std::string &contentType, std::string &remoteAddress,
                     unsigned &remotePort) override;
};

// Installs the process's sourceAnswers into the outputs (idempotent).
void installSourceAnswers();
