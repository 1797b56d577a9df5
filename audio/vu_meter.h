// The VU meter's levels and its image push.
//
// vuLevel turns a block of PCM into a level of 0 to 102 per channel; the PCM hub runs
// it on every block it receives, before conversion, and hands the levels to the image
// front (gVU) and to the level streams (vu_meter_stream.h).
//
// VUPush, the image front, owns one pusher thread per channel. A client of
// "/vumeterleft" or "/vumeterright" gets an endless "multipart/x-mixed-replace"
// response whose parts are the image of the channel's latest level, about ten a
// second, from the files directory + "vuimage_" + n + "." + suffix (n = 0, 1, ...).
// One client per channel: a new one replaces the old, whose connection is closed.
//
// Lock order: the front's lock, then a pusher's. A pusher holds its own lock while it
// sends (the connection is non-blocking) and waits on a condition variable between
// parts, so a new client or a stop wakes it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffers.h"
#include "foundation/threading.h"

// count: the number of 16-bit values. Mono: right is 0. Otherwise the block is taken
// as two interleaved channels over its whole frames (fewer than 2 values: 0 and 0).
void vuLevel(int channels, const int16_t *samples, uint32_t count, int &left, int &right);

class VUPush : public Vantor_namespace::mutex {
public:
    class impl;

    static constexpr int kMaxImageNumber = 102;       // no level shows a higher one
    static constexpr long kMaxImageBytes = 256 * 1024; // a larger file is refused
    static const char *const kResponseHeader;
    static const char *const kBoundaryLine;

    // Loads the images into both pushers and starts their threads.
    VUPush(const std::string &directory, const std::string &suffix, const std::string &mimeType);
    ~VUPush();

    // Each pusher's level; a negative one as 0. Never waits for a send.
    void setLevels(int left, int right);
    // The connection (non-blocking) belongs to the VU meter from now on; closed when
    // that pusher does not exist.
    void addLeftClient(int socket);
    void addRightClient(int socket);
    // Disconnects both clients (after the admin server restarted).
    void notifyPushers();
    // Rebuilds both pushers with new image settings; their clients are disconnected.
    void reloadImages(const std::string &directory, const std::string &suffix, const std::string &mimeType);

    void createPushers(const std::string &directory, const std::string &suffix, const std::string &mimeType);
    void stopPushers();

    // Images each pusher holds (0 without pushers).
    size_t imageCount();

private:
    void addClient(impl *pusher, int socket);

    impl *m_left = nullptr;
    impl *m_right = nullptr;
};

class VUPush::impl : public Tthread<vthread_stub> {
public:
    impl(const std::string &directory, const std::string &suffix, const std::string &mimeType);
    ~impl() override;

    int run() override;
    void setLevel(int level) { m_level.store(level); }
    // Closes the current client, takes socket (-1: none) and queues the response header.
    void setClient(int socket);
    void stop();
    size_t imageCount() const { return m_images.size(); }

private:
    // Waits up to ms for a new client or a stop; false when one came (or the stop flag).
    bool idle(int ms);

    Vantor_namespace::mutex m_lock;
    conditionVariable m_wake;
    bool m_running = true;
    int m_client = -1;
    uint64_t m_clientGeneration = 0;
    std::vector<std::string> m_images;
    std::string m_mimeType;
    std::string m_partHeader;
    std::atomic<int> m_level{0};
    std::unique_ptr<linearBuffer<nullLock>> m_out;
    int64_t m_lastProgressMs = 0;
};

// The run's image front, null outside a run; created and deleted by the service.
extern std::atomic<VUPush *> gVU;

// How long a pusher waits for a client that takes no bytes before dropping it.
extern std::atomic<int> gVuPushStallMs;
