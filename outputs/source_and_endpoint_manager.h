// The outputs of a run and the timing of titles.
//
// startup builds, for every configured endpoint in order, its encoder thread, its title
// sink and its broadcaster (a Beacon endpoint: a title sender and a source stream on two
// threads; a Vesper endpoint: one broadcaster that is its own sink); shutdown, called
// once the stop flag is set, joins and deletes them all.
//
// During the run the manager keeps the latest title item of every input and hands the
// title of the input on air to every sink, with the wall-clock second at which that
// sink's listeners will hear the audio encoded up to now: the encoder's unsent bytes
// plus what the sink holds further on, at the configured bit rate, plus the crossfade
// when asked and the sink's own extra seconds; the encoder's measured rate once it has
// one. The due times handed to one sink never go backwards; each sink has its own.
//
// Lock order: setSourceMetadata, sourceStarted and forgetSource hold the manager's
// lock, and handing out asks the inputs which is on air (the DJ manager's and the
// relay's locks) under it. Code holding those locks must not call the manager; the
// sinks only queue what they get and never call back.
//
// The operations are static: one manager serves the whole process, across restarts.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "metadata/metadata_item.h"
#include "metadata/source_id.h"

struct endpointRecord;
class abstractEncoder;
class baseBroadcaster;
class metadataSink;
class outputThread;

// What the manager makes an endpoint from. The default builds the real encoders,
// Beacon and Vesper outputs; tests install their own.
class endpointFactory {
public:
    // The outputs of one endpoint. The manager owns the thread objects from the moment
    // they are returned; sink and broadcaster point into them.
    struct outputs {
        outputThread *vesp = nullptr;           // a Vesper endpoint's one thread...
        outputThread *beaconMetadata = nullptr; // ...or a Beacon endpoint's title sender
        outputThread *beaconStream = nullptr;   // and source stream
        metadataSink *sink = nullptr;
        baseBroadcaster *broadcaster = nullptr;
    };

    virtual ~endpointFactory() = default;
    // A registered, not yet started encoder thread, or null for an unknown encoder text.
    virtual abstractEncoder *makeEncoder(const endpointRecord &record) = 0;
    // The endpoint's outputs over the encoder's output buffer, not yet started.
    // Throws std::runtime_error for an endpoint it cannot serve.
    virtual outputs makeOutputs(const endpointRecord &record, abstractEncoder *encoder) = 0;
};

// The real encoders and outputs; a test's factory may build on it.
endpointFactory &defaultEndpointFactory();

// What starting the outputs would refuse in one endpoint's settings: the option key with
// the endpoint's index ("samplerate_0"), its value and why, naming the values that are
// taken; all empty when the endpoint can start. endpointName names it in the reason.
// An unknown encoder, a paced bit rate below 8, a Beacon endpoint on port 65535 (its
// stream uses the port after it) and what the encoder refuses are refused.
struct endpointRefusal {
    std::string key, value, reason;
};
endpointRefusal endpointSettingsRefusal(const endpointRecord &record, uint32_t index, const std::string &endpointName);

class sourceAndEndpointManager {
public:
    // Builds and starts every endpoint. Refuses (std::runtime_error, the endpoints
    // before it staying started) an endpoint that endpointSettingsRefusal refuses,
    // before anything of it is made.
    static void startup();
    static void shutdown();

    // The input on air: none once the stop flag is set, else capture, the DJ on air,
    // the relay, or the playlists, in that order. Takes no lock of the manager.
    static sourceID currentSource();
    // The stored item of the source is handed out when the source is not the one
    // whose title went out last.
    static void sourceStarted(const sourceID &source, bool addCrossfade);
    // Stores the item as the latest of its source and hands it out if the source is on
    // air.
    static void setSourceMetadata(const metadataItem &item, const sourceID &source, bool addCrossfade);
    static void forgetSource(const sourceID &source);

    static int broadcasterCount();
    // "broadcaster index N out of range" (std::runtime_error) past the end.
    static baseBroadcaster *broadcaster(unsigned index);
    // The names of the endpoints the last startup began with, in order, so that the
    // broadcasters keep their names while the configuration changes.
    static std::vector<std::string> startedEndpointNames();

    // The due time of a title whose audio listeners hear `seconds` after the wall-clock
    // moment `now` (seconds since the epoch, with their fraction): that moment to the
    // nearest second. The senders send at the start of the due second; cutting the
    // clock and the delay down to whole seconds each would send a title up to two
    // seconds before its song, as long as the whole live edge.
    static time_t titleDueTime(double now, double seconds);

    // ---- Test seams.
    // Null: the default factory again. The factory must outlive the endpoints it made.
    static void setEndpointFactoryForTesting(endpointFactory *factory);
    // The wall clock of due times (null: time(NULL)).
    static void setClockForTesting(time_t (*clock)());
};
