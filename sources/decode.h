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
class sourceID;

// Skip the rest of the current playlist file; set by SIGWINCH, "/nextsong" and the API,
// taken (exchange with 0) by the playlist step.
extern std::atomic<int> gNextSongRequest;

// A DJ or relay on air that delivers no audio for this long leaves the air (the DJ as
// if its connection had dropped, the relay connection as failed) and the playlist plays:
// well inside a streaming server's usual 10 s source time-out, so listeners stay on.
constexpr int kLiveSilenceMs = 5000;

// Waits of the decode thread, in milliseconds; tests shorten them.
struct decodeTimings {
    int emptyPlaylistWaitMs = 2000;  // between two looks at an empty playlist (woken earlier by news)
    int failureBackoffMs = 10000;    // playlist step's rest after 100 unplayable entries
    int idleCycleMs = 10;            // a cycle in which no step delivered a block
    int liveRetryMs = 1000;          // before a live input that failed at once is tried again
    int liveRetrySliceMs = 100;      // how often that wait checks the input on air
    int liveRepeatLineMs = 60000;    // the same failure line of a live step, at most this often
    int liveSilenceMs = kLiveSilenceMs;  // a DJ or relay on air without audio this long leaves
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

    // The live inputs' steps: each plays its input while it is on air, drains its
    // decoder when the input goes off air (not once the stop flag is set) and deletes
    // it. They never throw; a failure is logged and the input is tried again in a later
    // cycle while it stays active.
    void djStep();
    void captureStep();
    void relayStep();

    // One row of the live inputs' table in decode.cpp: decoder operations and title.
    struct liveKind;

private:
    // The failure line of a live step whose attempts fail before their first block:
    // logged when it is new, then the same line at most once a minute.
    struct liveFailureLine {
        std::string m_line;
        int64_t m_loggedAtMs = 0;
        void report(const std::string &line);
        void forget() { m_line.clear(); }
    };

    // How long the DJ or relay on air has gone without audio in its show (a grant or an
    // activation, told apart also under the same login or URL). A DJ whose stream is not
    // set up yet (its type unknown) is given the DJ set-up deadline from its grant; the
    // silence bound counts from the moment its type is known, for a relay from its
    // activation. It runs across steps (attempts that fail at once) and starts again
    // with another show, with the set-up done, or with audio.
    struct silenceWatch {
        bool m_on = false;
        std::string m_who;       // the input watched (a DJ's login, a relay's URL)
        uint64_t m_show = 0;     // its grant or activation
        bool m_setUp = false;    // its type is known
        int m_boundMs = 0;       // how long it may go without audio
        int64_t m_sinceMs = 0;   // monotonic ms of its last audio, or of the watch's start
        bool m_sawData = false;  // bytes waited in its ring meanwhile
        void watch(const std::string &who, uint64_t show, bool setUp, int boundMs);
        void heard();
        void stop() { m_on = false; }
        // Milliseconds until it has been silent too long (0: it has); -1 when off.
        int64_t leftMs() const;
    };

    // The common part of the live steps, between the handshake's two halves: makes the
    // decoder for typeText in slot, plays while the input of that kind is on air,
    // drains and deletes it; with a watch, an input silent too long leaves the air
    // instead. False when the attempt failed before its first decoder call, so that the
    // caller rests before the next one.
    bool playLive(const liveKind &kind, abstractDecoder *&slot, const std::string &typeText,
                  liveFailureLine &failures, silenceWatch *silence = nullptr);
    // When the watched input has been silent too long: logs it with the reason, makes it
    // leave the air and stops the watch; true then.
    static bool leaveIfSilent(const liveKind &kind, silenceWatch &watch);
    // Watches the show of who while the input of source is active and on air; otherwise
    // stops.
    static void watchOnAir(silenceWatch &watch, bool active, const sourceID &source, const std::string &who,
                           uint64_t show, bool setUp, int boundMs, const liveKind &kind);
    // After an attempt that failed at once: sleeps until the retry time, the stop flag,
    // another input on air or the moment the watched input has been silent too long.
    static void restAfterFailedAttempt(const sourceID &source, const silenceWatch *silence = nullptr);

    void releasePlaylistInput();
    void releaseCurrentFile();
    static void releaseDecoder(abstractDecoder *&slot);
    // Counts one unplayable entry; throws at the 100th in a row.
    static void countFailure(int &failures);
    // Waits for the playlist manager's news while the playlist is empty: the wait's
    // length passed, news came (look again at once), or another input is on air.
    enum class emptyWait { timeUp, woken, offAir };
    static emptyWait waitForEntry();
    // After a block with no encoder at the hub: sleep the block's playing time, so that
    // a playlist does not race through its files.
    static void paceWithoutEncoders(int64_t bytes, int rate, int channels);
    // Sleeps in slices of sliceMs until ms have passed, the stop flag is set or
    // onAir() says no; false when it was cut short.
    template <class OnAir>
    static bool sleepWhileOnAir(int ms, int sliceMs, OnAir onAir);

    double m_previousTrackSeconds = 0;
    abstractDecoder *m_playlistDecoder = nullptr;
    abstractDecoder *m_djDecoder = nullptr;
    abstractDecoder *m_captureDecoder = nullptr;
    abstractDecoder *m_relayDecoder = nullptr;
    std::string m_currentPath;
    FILE *m_currentFile = nullptr;
    bool m_decoderOwnsFile = false;

    liveFailureLine m_djFailures;
    liveFailureLine m_captureFailures;
    liveFailureLine m_relayFailures;
    silenceWatch m_djSilence;
    silenceWatch m_relaySilence;
    bool m_deliveredThisCycle = false;
    int64_t m_playlistRestUntilMs = 0;  // monotonic ms; 0: no rest
};

using decodeThread = Tthread<decode>;
