// The source relay: pulls the remote stream of the highest-priority enabled relay
// source over HTTP and makes it one of the program's inputs. Its audio goes into the
// relay ring for the decode thread, its titles to the outputs.
//
// The calendar enables and disables sources (URL and priority); the relay thread works
// on the first of them (highest priority; equal ones in the order enabled), retrying it
// about a second after every failure for as long as it stays first. A new connection
// becomes active only while the decode thread is detached from the relay feed. After a
// connection of a source failed for its audio (silent, too slow, nothing playable), the
// source's next connections take the air only once they have streamed at their rate for
// kProvingMs; until then what they send is dropped and the playlist keeps the air.
//
// Lock order: the decoder lock, then the state lock; neither is held while the relay
// calls the source-and-endpoint manager.
#pragma once

#include <cstdint>
#include <string>

class sourceRelay {
public:
    class impl;

    sourceRelay() = default;
    ~sourceRelay() = default; // the impl goes only through stop()
    sourceRelay(const sourceRelay &) = delete;
    sourceRelay &operator=(const sourceRelay &) = delete;

    // Creates the relay thread and starts it; once, at start-up.
    void start();
    // Stops the thread (woken from any wait), joins it and deletes it.
    void stop();

    // Adds a source before the first one of lower priority. Throws "Url is empty" and
    // changes nothing then; any other URL is taken (a bad port fails its connections).
    void enableRelayEvent(const std::string &url, int priority);
    // Removes the first equal source (URL text and priority), or warns
    // "[SOURCERELAY] Could not disable relay event " + description.
    void disableRelayEvent(const std::string &url, int priority);

    bool isRelayActive() const;
    // The last activation's content type, bit rate and enabled URL; the active flag.
    bool getRelayInfo(std::string &contentType, uint32_t &bitrate, std::string &url) const;
    // The number of the last activation (unique in the process; 0 before the first):
    // the decode thread tells one connection on air from the next by it, also of the
    // same URL. It changes only while the decode thread is detached.
    uint64_t activation() const;

    // The decode thread's relay step begins / ends.
    void decoderAttached();
    void decoderDetached();
    // The decode thread found the active connection unplayable (reason says why): the
    // relay reads as inactive at once, and the relay thread ends the connection as a
    // failure, with its usual retry.
    void failConnection(const std::string &reason);

    // A response's whole header block is due within this long of the request however it
    // trickles in: a server answers at once, and a trickle would hold the relay for ever.
    static constexpr int kHeadDeadlineMs = 10000;
    // Once its buffered audio has run out, a streaming connection must deliver
    // relayMinimumBytes in every window of this length (relayRateJudge): well inside a
    // streaming server's usual 10 s source time-out.
    static constexpr int kRateWindowMs = 5000;
    // A source whose connection failed for its audio takes the air again only with a
    // connection that has streamed this long at its rate: two rate windows and more, so
    // that a server giving a burst and then a trickle never gets back on air.
    static constexpr int kProvingMs = 10000;

    // The longest wait for the peer (15 s), the pause between polls and after a failure
    // (1 s), the header deadline, the rate window and the proving span. Only tests
    // shorten them; they apply to waits begun afterwards.
    static void setTimingsForTesting(int waitMs, int pauseMs, int headMs = kHeadDeadlineMs,
                                     int rateWindowMs = kRateWindowMs, int provingMs = kProvingMs);

private:
    impl *m_impl = nullptr;
};

extern sourceRelay gSourceRelay;
