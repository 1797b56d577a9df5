// The title sender of a Beacon endpoint: the endpoint's title sink, on its own thread
// (outputThreadOf<beaconMetadata>). The endpoint manager queues every title item with
// its due time; the thread waits for that second, turns the item into one title text
// by the displaymetadatapattern option and sends it to the server as a title-update
// request, one short HTTP/1.0 connection to the endpoint's port per title:
//
//   GET /admin.cgi?pass=PASSWORD&mode=updinfo&song=TITLE HTTP/1.0\r\n
//   User-Agent:Tidewave Title Update(Mozilla)\r\n\r\n
//
// A title that cannot be sent is tried again every 5 seconds until it is more than 300
// seconds late, when it is dropped. Nothing here ends the run.
#pragma once

#include <atomic>
#include <ctime>
#include <string>

#include "foundation/threading.h"
#include "foundation/unicode.h"
#include "outputs/broadcaster.h"
#include "outputs/metadata_sink.h"

class beaconMetadata : public metadataSink {
public:
    // A title later than this is dropped.
    static constexpr time_t kStaleSeconds = 300;
    // Connect, then send and read, each within this: 15 s (tests shorten it).
    static std::atomic<int> attemptMs;
    // Bytes of the server's answer read.
    static constexpr size_t kMaxReply = 1023;

    beaconMetadata(const uniString::utf8 &host, int port, const uniString::utf8 &password);

    void pushMetadata(const metadataItem &item) override;
    void pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) override;
    metadataItem lastMetadata() override;
    // {0, beaconmetadatafudgefactor}: the sender holds no audio, and its stream sends
    // each portion as it comes due, so a server has a song's first audio once the
    // encoder's ring has drained to it. (A fixed 28,000 bytes would send a title seven
    // seconds after its song on a 32 kbit/s output.)
    metadataDelay_t metadataDelay() override;
    metadataDelay_t bufferDelay() override { return {0, 0.0}; }

    int run();

    // Waits for the due time, then sends or drops the item; false when sending failed.
    bool waitToSend(const metadataItem &item);
    // The whole request for the item.
    std::string buildTitleUrl(const metadataItem &item);
    // Throws std::runtime_error ("sendTitle ...") unless the server answered "200".
    void sendTitle(const std::string &request);
    // The title by displaymetadatapattern from artist, album, title, year and genre.
    static uniString::utf8 expandTitlePattern(const uniString::utf8 &R, const uniString::utf8 &A,
                                              const uniString::utf8 &N, const uniString::utf8 &Y,
                                              const uniString::utf8 &G);
    // A title as it goes into the request: control bytes become blanks, then every
    // byte outside the unreserved set is percent-encoded. A bare title (already
    // encoded by its producer) keeps its escapes and "+", has any other byte encoded,
    // and an escape of a control byte becomes "%20", so that it stays one parameter.
    static std::string encodeTitle(const std::string &title, bool bare);

    // The wall clock of due times (null: time(NULL)).
    static void setClockForTesting(time_t (*clock)());

    // The endpoint's source stream, whose titles these are: a title is sent only while
    // it streams. Set before the thread starts; the stream outlives the thread.
    void followStream(const baseBroadcaster *stream) { m_stream.store(stream); }

private:
    metadataItem m_lastItem;
    Vantor_namespace::mutex m_lock;
    metadataQueue m_queue;
    const uniString::utf8 m_host;
    const int m_port;
    const uniString::utf8 m_password;
    std::atomic<const baseBroadcaster *> m_stream{nullptr};
};
