// An endpoint factory for setEndpointFactoryForTesting whose endpoints do nothing but
// keep the title items the manager hands their sinks, for tests of what reaches the
// outputs.
#pragma once

#include <mutex>
#include <vector>

#include "outputs/broadcaster.h"
#include "outputs/metadata_sink.h"
#include "outputs/output_thread.h"
#include "outputs/source_and_endpoint_manager.h"
#include "support/idle_outputs.h"

namespace testSupport {

class recordingSink : public metadataSink {
public:
    void pushMetadata(const metadataItem &item) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_items.push_back(item);
    }
    void pushMetadata(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime) override {
        pushMetadata(metadataItem(fileName, tags, dueTime));
    }
    metadataItem lastMetadata() override { return metadataItem(); }
    metadataDelay_t metadataDelay() override { return {0, 0.0}; }
    metadataDelay_t bufferDelay() override { return {0, 0.0}; }
    // Every item handed over so far, in order.
    std::vector<metadataItem> items() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_items;
    }

private:
    std::mutex m_lock;
    std::vector<metadataItem> m_items;
};

class recordingOutputs : public endpointFactory {
public:
    abstractEncoder *makeEncoder(const endpointRecord &) override { return new idleEncoder(65536); }
    outputs makeOutputs(const endpointRecord &, abstractEncoder *) override {
        auto *t = new endpointThread;
        last = t;
        outputs o;
        o.vesp = t;
        o.sink = &t->sink;
        o.broadcaster = &t->broadcaster;
        return o;
    }
    class idleBroadcaster : public baseBroadcaster {
    public:
        uniString::utf8 protocolName() const override { return "Test"; }
    };
    class endpointThread : public outputThread {
    public:
        void start() override {}
        int join() override { return 0; }
        recordingSink sink;
        idleBroadcaster broadcaster;
    };
    endpointThread *last = nullptr; // the endpoint made last (owned by the manager)
};

} // namespace testSupport
