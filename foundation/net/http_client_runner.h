// The worker thread of the HTTP client, which time-slices any number of client
// connections and between passes sleeps on their sockets and its own wake-up descriptor
// until one is ready or the nearest time-out of a connection, and the URL-text form of
// the synchronous calls.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/net/http_client.h"
#include "foundation/threading.h"

// The short waits of a runner, in microseconds, used while a connection still has work
// after its slices of a pass or asks to be polled (a continue callback of the caller's
// own): they back off while nothing happens.
struct httpClient_RunnerWaits {
    uint32_t maximumWait = 1000;
    uint32_t initialWait = 100; // after any pass in which a socket became ready
    uint32_t waitStep = 100;    // added after each pass that ended in a time-out

    httpClient_RunnerWaits() = default;
    httpClient_RunnerWaits(uint32_t maximum, uint32_t initial, uint32_t step)
        : maximumWait(maximum), initialWait(initial), waitStep(step) {}
};

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    // Starts the thread at once.
    explicit httpClient_Runner(const httpClient_RunnerWaits &waits = httpClient_RunnerWaits());
    // Stops and joins the thread, then lets go of the connections.
    ~httpClient_Runner() override;
    httpClient_Runner(const httpClient_Runner &) = delete;
    httpClient_Runner &operator=(const httpClient_Runner &) = delete;

    // A new connection to the server, already being time-sliced.
    refPtr<httpClient_ConnectionMachine> createConnection(const httpClient_Address &server);
    // Gives the connection a fresh socket and time-slices it from the next pass on.
    void addConnection(const refPtr<httpClient_ConnectionMachine> &connection);
    // Closes the connection's socket and stops time-slicing it. Throws std::logic_error
    // when the runner does not hold that connection.
    void removeConnection(const refPtr<httpClient_ConnectionMachine> &connection);

    // The wait after a pass: one step longer (at most the maximum) when the last wait
    // timed out, the initial wait otherwise.
    static uint32_t nextWait(uint32_t currentWait, bool timedOut, const httpClient_RunnerWaits &waits);

    // Any thread: ends the runner's current sleep (or the next one, when it is not
    // asleep). Never blocks.
    void wakeUp();

    int run() override;

private:
    void waitForSockets(const std::vector<socketOps::tSOCKET> &readSockets,
                        const std::vector<socketOps::tSOCKET> &writeSockets, const sliceSummary &summary);

    int m_wakeFd = -1; // eventfd, readable while a wake-up is pending
    Vantor_namespace::mutex m_stopGuard;
    bool m_stop = false;
    const httpClient_RunnerWaits m_waits;
    timeval m_currentWait{};
    std::vector<refPtr<httpClient_ConnectionMachine>> m_connections;
    Vantor_namespace::mutex m_listLock; // held by the runner thread for a whole pass
    Vantor_namespace::mutex m_gate;     // taken before the list lock by every other thread
};

// GET of a URL text "http://host[:port][/path[?query]]". Throws "Not an http url",
// "Address is blank" and whatever the synchronous exchange throws.
void httpClient_get(const std::string &url, int &status, std::string &body);
