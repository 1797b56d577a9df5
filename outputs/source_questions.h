// What the outputs ask of the inputs: is the sound card capturing, which DJ is on air,
// is a relayed stream on air, and has the replay-gain calculator had its head start.
//
// The inputs live in a higher layer, so they answer through this interface, which they
// install once at start-up (installSourceQuestions) and keep alive for the rest of the
// process. Until then the defaults answer: nothing live, head start given.
#pragma once

#include <string>

#include "config/dj_info.h"

class sourceQuestions {
public:
    virtual ~sourceQuestions() = default;

    // True while sound-card capture runs.
    virtual bool captureActive() { return false; }
    // Copies the account and connection data of the DJ on air (under the DJ manager's
    // own lock); false when no DJ is on air, the outputs then left untouched.
    virtual bool getActiveDJ(DJInfo &dj, std::string &contentType, std::string &remoteAddress,
                             unsigned &remotePort) {
        (void)dj;
        (void)contentType;
        (void)remoteAddress;
        (void)remotePort;
        return false;
    }
    // True while a relayed stream is on air.
    virtual bool relayActive() { return false; }
    // Blocks until the replay-gain calculator has had its head start; every later call
    // returns at once. It must also return once the global stop flag is set.
    virtual void waitHeadStart() {}
};

// Installs the inputs' answers (null: the defaults again). The object must outlive
// every thread that asks; the outputs never delete it.
void installSourceQuestions(sourceQuestions *questions);
// The installed answers, or the defaults.
sourceQuestions &askSources();
