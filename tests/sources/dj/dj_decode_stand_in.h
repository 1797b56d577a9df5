// The decode thread's side of a DJ show for the DJ listener tests: a hub consumer that
// keeps the PCM as an encoder would receive it, and a stand-in for the decode thread's
// DJ step that decodes the ring with the decoder for the DJ's content type.
#pragma once

#include <stdio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/decoders/abstract_decoder.h"
#include "metadata/source_id.h"
#include "outputs/source_and_endpoint_manager.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_test_support.h"

namespace djTest {

inline std::string quoted(const std::string &s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

inline std::string runCommand(const std::string &command) {
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Registers at the hub like an encoder; keeps the PCM and the time of its first block
// after mark().
class hubConsumer {
public:
    hubConsumer() {
        gDecodedDataHub->registerEncoder(self(), 44100, 2);
        m_thread = std::thread([this] {
            while (!m_stop) {
                const uint32_t n = gDecodedDataHub->waitForEncoderData(self(), 50);
                if (!n) continue;
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_pcm.append(reinterpret_cast<const char *>(gDecodedDataHub->encoderDataPtr(self())), n);
                    if (m_marked && !m_sawMarked) {
                        m_sawMarked = true;
                        m_markedAt = Clock::now();
                    }
                }
                gDecodedDataHub->encoderDataConsumed(self(), n);
            }
        });
    }
    ~hubConsumer() {
        m_stop = true;
        m_thread.join();
        gDecodedDataHub->unregisterEncoder(self());
    }
    std::string pcm() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_pcm;
    }
    // The next block to arrive is the first of the DJ being marked.
    void mark() {
        std::lock_guard<std::mutex> g(m_lock);
        m_marked = true;
        m_sawMarked = false;
    }
    bool firstMarkedBlock(Clock::time_point &at) {
        std::lock_guard<std::mutex> g(m_lock);
        at = m_markedAt;
        return m_sawMarked;
    }
    void unmark() {
        std::lock_guard<std::mutex> g(m_lock);
        m_marked = false;
    }

private:
    encoderBase *self() { return reinterpret_cast<encoderBase *>(this); }
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::string m_pcm;
    bool m_marked = false;
    bool m_sawMarked = false;
    Clock::time_point m_markedAt;
    std::thread m_thread;
};

// The decode thread's DJ step, run in a loop on its own thread: with the gate closed,
// a decoder for the DJ's content type decodes while the DJ is on air, is drained, and
// the gate opens again. onDecoder(login) runs when a decoder is made.
class djStepStandIn {
public:
    explicit djStepStandIn(djManager &m, std::function<void(const std::string &)> onDecoder = nullptr)
        : m_manager(m), m_onDecoder(std::move(onDecoder)) {
        m_thread = std::thread([this] { loop(); });
    }
    ~djStepStandIn() {
        m_stop = true;
        m_thread.join();
    }
    int played() const { return m_played; }
    const std::vector<std::string> &errors() const { return m_errors; }

private:
    void loop() {
        while (!m_stop) {
            m_manager.disallowTransition();
            DJInfo dj;
            std::string type, address;
            unsigned port = 0;
            if (m_manager.getActiveDJ(dj, type, address, port) && !type.empty()) {
                try {
                    std::unique_ptr<abstractDecoder> d(make(type));
                    if (!d) throw std::runtime_error("No DJ decoder for type " + type);
                    if (m_onDecoder) m_onDecoder(dj.m_login);
                    while (!m_stop && sourceAndEndpointManager::currentSource().type() == sourceID::typeDJ) {
                        d->djDecode();
                        gDecodedDataHub->waitUntilConsumed();
                    }
                    while (d->djFinalize()) gDecodedDataHub->waitUntilConsumed();
                    gDecodedDataHub->handOverGathered(); // as the decode thread does at a DJ's end
                    gDecodedDataHub->waitUntilConsumed();
                    ++m_played;
                } catch (const std::exception &e) {
                    m_errors.push_back(e.what());
                }
                m_manager.allowTransition();
                continue;
            }
            m_manager.allowTransition();
            // Here the real thread would play the playlist for a block.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    djManager &m_manager;
    std::function<void(const std::string &)> m_onDecoder;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_played{0};
    std::vector<std::string> m_errors;
    std::thread m_thread;
};

} // namespace djTest
