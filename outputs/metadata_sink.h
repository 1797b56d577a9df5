// The interface of everything that sends titles (the Beacon title sender, the Vesper
// broadcaster), and the blocking queue in which each of them keeps its title items.
//
// The source-and-endpoint manager asks a sink how far its titles trail the audio
// (metadataDelay) and hands it every item with its due time (pushMetadata), holding
// the manager's lock: a sink only queues the item and never calls back.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <utility>

#include "foundation/threading.h"
#include "foundation/unicode.h"
#include "metadata/metadata.h"
#include "metadata/metadata_item.h"

// {bytes held between the encoder and the listener, a fixed extra delay in seconds}.
using metadataDelay_t = std::pair<uint32_t, double>;

class metadataSink {
public:
    virtual ~metadataSink() = default;

    // Queues a copy for sending at its due time.
    virtual void pushMetadata(const metadataItem &item) = 0;
    // The same for an item built from a file name, its tags and a due time.
    virtual void pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) = 0;
    // A copy of the item the sink keeps as its last one.
    virtual metadataItem lastMetadata() = 0;
    // What the sink holds between the encoder and the listener.
    virtual metadataDelay_t metadataDelay() = 0;
    // What its send buffer alone holds.
    virtual metadataDelay_t bufferDelay() = 0;
};

// Milliseconds from now until the item is due on the wall clock: its millisecond
// moment when it has one, else the start of its due second; 0 once it is due.
int64_t msUntilTitleDue(const metadataItem &item);

// First in, first out; any number of producers, one consumer per sink.
class metadataQueue {
public:
    metadataQueue() = default;
    metadataQueue(const metadataQueue &) = delete;
    metadataQueue &operator=(const metadataQueue &) = delete;

    void push(const metadataItem &item);
    // Blocks until an item is there, then takes the front one.
    metadataItem waitAndPop();
    bool empty() const;
    // Waits at most ms milliseconds (-1: until an item comes or the stop flag is set)
    // for an item to be there; whether one is. Setting the stop flag ends the wait.
    bool waitForItem(int ms);
    // Copies the front item into out; false (out untouched) when empty.
    bool peek(metadataItem &out) const;
    // Drops the front item, if any.
    void pop();

private:
    std::deque<metadataItem> m_items;
    mutable Vantor_namespace::mutex m_lock;
    conditionVariable m_cond;
    stopFlagWaker m_stopWaker{m_lock, m_cond};
};
