// The decode thread: the one consumer of every programme input. In an endless cycle it
// gives the playlist, a DJ, the sound card and a relayed stream a turn, in that order;
// the step of the input on air (sourceAndEndpointManager::currentSource, asked after
// every block) decodes it block by block through that input's gain chain into the PCM
// hub and returns as soon as another input takes the air. A playlist file interrupted
// by a live input resumes where it stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/threading.h"

class abstractDecoder;

// Skip the rest of the current playlist file; set by SIGWINCH, "/nextsong" and the API,
// taken (exchange with 0) by the playlist step.
extern std::atomic<int> gNextSongRequest;

// Waits of the decode thread, in milliseconds; tests shorten them.
struct decodeTimings {
    int emptyPlaylistWaitMs = 2000;  // between two looks at an empty playlist
    int emptyPlaylistSliceMs = 100;  // how often that wait checks the input on air
    int failureBackoffMs = 10000;    // playlist step's rest after 100 unplayable entries
    int idleCycleMs = 10;            // a cycle in which no step delivered a block
};
extern decodeTimings gDecodeTimings;

class decode {
public:
    decode() = default;
    virtual ~decode();
    decode(const decode &) = delete;
    decode &operator=(const decode &) = delete;

    // The thread body; returns 0 when the stop flag ends the cycle.
    int run();
    int operator()() { return run(); }

    // The playlist step, one call per cycle.
    void diskDecode();
    // Opens the next playable playlist file and makes it current. Returns without a
    // file only when the playlist stopped being on air while it waited for an entry;
    // throws after 100 unplayable entries in a row and when the stop flag ends the wait
    // of an empty playlist.
    void openNextFile();

    // The live inputs' steps; each returns at once while its input is not on air.
    void djStep();
    void captureStep();
    void relayStep();

private:
    void releasePlaylistInput();
    void releaseCurrentFile();
    static void releaseDecoder(abstractDecoder *&slot);
    // Counts one unplayable entry; throws at the 100th in a row.
    static void countFailure(int &failures);
    // After a block with no encoder at the hub: sleep the block's playing time, so that
    // a playlist does not race through its files.
    static void paceWithoutEncoders(int64_t bytes, int rate, int channels);
    // Sleeps in slices until ms have passed, the stop flag is set or the input on air is
    // no longer of that type; false when it was cut short.
    static bool sleepWhileOnAir(int ms, int sourceType);

    double m_previousTrackSeconds = 0;
    abstractDecoder *m_playlistDecoder = nullptr;
    abstractDecoder *m_djDecoder = nullptr;
    abstractDecoder *m_captureDecoder = nullptr;
    abstractDecoder *m_relayDecoder = nullptr;
    std::string m_currentPath;
    FILE *m_currentFile = nullptr;
    bool m_decoderOwnsFile = false;

    bool m_deliveredThisCycle = false;
    int64_t m_playlistRestUntilMs = 0;  // monotonic ms; 0: no rest
};

using decodeThread = Tthread<decode>;
