/*
 * One atomic pointer picks who answers: the installed object, or the static defaults while it is
 * null.
 */
#include "outputs/source_questions.h"

#include <atomic>

namespace {

sourceQuestions sDefaults;
std::atomic<sourceQuestions *> sInstalled{nullptr};

} // namespace

void installSourceQuestions(sourceQuestions *questions) { sInstalled.store(questions); }

sourceQuestions &askSources() {
    sourceQuestions *q = sInstalled.load();
    return q ? *q : sDefaults;
}
