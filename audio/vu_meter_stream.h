// The VU level stream: a client of "/vu.bin" gets "misc/bq-vu" records, one every
// period milliseconds: byte 0xA5, the left level, and the right level when the
// programme is stereo. Each client has its own stream thread; the PCM hub hands the
// levels of every block to all of them (pushLevels). The service enables the streams
// just before its main loop (vuEnable) and ends them all at the end of the run
// (vuShutdown); requests outside that time are closed without a byte.
//
// Lock order: gVuStreamLock, then gVuFinishedLock or a stream's lock. A stream thread
// never takes gVuStreamLock, so stopAll can wait for the threads while holding it.
#pragma once

#include <atomic>
#include <set>
#include <vector>

#include "foundation/buffers.h"
#include "foundation/threading.h"

struct vuMeterStream {
    class impl;

    static constexpr int kMinPeriodMs = 10;
    static constexpr int kMaxPeriodMs = 10000;
    static constexpr size_t kMaxStreams = 32; // the path needs no login
    static const char kResponseHeader[];      // 45 bytes

    // Takes over the (non-blocking) connection: starts a stream with the period
    // clamped to 10 to 10,000 ms, or closes the connection without a byte when the
    // streams are disabled, 32 already run, or the stream cannot be started.
    static void start(int period, int socket);
    // right: -1 unless the block had two channels.
    static void pushLevels(int left, int right);
    static void stopAll();
    static void reapFinished();
    static void streamFinished(impl *stream);
    // The periods of the streams that run, in no particular order.
    static std::vector<int> periods();
};

class vuMeterStream::impl : public Tthread<vthread_stub> {
public:
    // Owns socket from now on; throws std::runtime_error when no wake-up descriptor
    // can be made (socket then still the caller's).
    impl(int period, int socket);
    ~impl() override;

    int run() override;
    void setLevels(int left, int right);
    void stop();
    int period() const { return m_period; }

private:
    // Sleeps until deadline (monotonic ms); false when stopped or the client went away.
    bool sleepUntil(int64_t deadline);

    Vantor_namespace::mutex m_lock;
    const int m_period;
    int m_client;
    linearBuffer<nullLock> m_out{1024};
    std::atomic<bool> m_running{true};
    int m_left = -1;
    int m_right = -1;
    int m_wakeFd = -1;
};

extern Vantor_namespace::mutex gVuStreamLock;
extern Vantor_namespace::mutex gVuFinishedLock;
extern std::set<vuMeterStream::impl *> gVuStreams;
extern std::set<vuMeterStream::impl *> gVuFinishedStreams;
extern bool gVuEnabled;

void vuEnable();
void vuShutdown();
