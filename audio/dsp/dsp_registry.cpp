/*
 * Keeps five chains of audio processors and the scratch buffers they run on, and sends PCM through
 * a chain into the hub. A sink function goes through runChainIntoHub to runDspChain, which works
 * on two pooled buffers and hands the result to a pcmSink. The gain setters change the first
 * processor of a chain under the lock that runChainIntoHub holds for a whole block, so a gain
 * changes between blocks, not inside one. createDsps must have filled the chains before a gain
 * setter is called, or the setter throws.
 */
#include "audio/dsp/dsp_registry.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_gain.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"

dspRegistry *gDspRegistry = nullptr;

namespace {

// Gains come from tags and options: one that is not finite or beyond any sensible
// level would turn the audio into noise or silence.
constexpr double kMaxUsableGainDb = 60.0;

bool usableGain(double dB) { return std::isfinite(dB) && std::fabs(dB) <= kMaxUsableGainDb; }

// Takes the accessor instead of the chain, so that the registry is checked for null before it is
// used. The lock is held through the sink, so the hub is entered with the registry locked; code
// that needs both must keep that order.
void runChainIntoHub(dspRegistry::chain &(dspRegistry::*which)(), int sampleRate, int channels,
                     const int16_t *samples, uint32_t bytes) {
    dspRegistry *r = gDspRegistry;
    if (!r) throw std::logic_error("runDspChain no DSP registry exists");
    stackLock l(r->lock());
    runDspChain(*r, (r->*which)(), sampleRate, channels, samples, bytes, hubPcmSink());
}

// One counter per thread, raised by the dj and relay sinks and not reset here, so a caller
// compares two readings taken on the same thread.
thread_local uint64_t tLivePcmBytes = 0;

} // namespace

uint64_t livePcmBytesDelivered() { return tLivePcmBytes; }

pcmSink hubPcmSink() {
    return [](int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
        // Looked up at each call, so a sink may be made before the hub exists.
        decodedDataHub *hub = gDecodedDataHub;
        if (!hub) throw std::logic_error("setDecodedData no PCM hub exists");
        hub->setDecodedData(sampleRate, channels, samples, bytes);
    };
}

dspRegistry::dspRegistry() {
    for (int i = 0; i < 2; ++i) m_pool.emplace(kInitialBufferBytes, new uint8_t[kInitialBufferBytes]);
}

dspRegistry::~dspRegistry() {
    stackLock l(m_lock);
    for (chain *c : {&m_playlist, &m_dj, &m_relay, &m_capture, &m_specialFile}) {
        for (dspInterface *d : *c) delete d;
        c->clear();
    }
    for (auto &b : m_pool) delete[] b.second;
    m_pool.clear();
}

void dspRegistry::createDsps() {
    stackLock l(m_lock);
    // Appends at the back while the setters look at the front, which is the same place in an empty
    // chain. A second call would add a gain that they do not reach.
    for (chain *c : {&m_playlist, &m_dj, &m_relay, &m_capture, &m_specialFile}) c->push_back(new dsp_gain);
}

void dspRegistry::liveGain(chain &c, double dB, const char *operation, const char *what) {
    stackLock l(m_lock);
    if (c.empty()) throw std::logic_error(std::string(operation) + " " + what + " gain dsp does not exist");
    dsp_gain *g = dynamic_cast<dsp_gain *>(c.front());
    if (!g) throw std::logic_error(std::string(operation) + " " + what + " gain dsp does not exist. cast failed");
    if (!usableGain(dB)) {
        WLOG(std::string("[") + operation + "] ignoring unusable gain of " + tos(dB) + " dB");
        // Falls to 0, and thereby off, rather than leaving the previous gain in force.
        dB = 0;
    }
    if (dB == 0) g->setGain(false, 0);
    else g->setGain(true, dB);
}

void dspRegistry::djReplayGain(double dB) { liveGain(m_dj, dB, "djReplayGain", "dj"); }
void dspRegistry::captureReplayGain(double dB) { liveGain(m_capture, dB, "captureReplayGain", "capture"); }
void dspRegistry::relayReplayGain(double dB) { liveGain(m_relay, dB, "relayReplayGain", "relay"); }

// Both callers hold m_lock. The tag's gain wins if it is to be applied and usable, else the
// default, else none: a gain of 80 with a default of -6 sets -6.
void dspRegistry::replayGain(chain &c, bool apply, double gain, double defaultGain) {
    if (c.empty()) throw std::logic_error(std::string("replayGain") + " gain dsp does not exist");
    dsp_gain *g = dynamic_cast<dsp_gain *>(c.front());
    if (!g) throw std::logic_error(std::string("replayGain") + " gain dsp does not exist. cast failed");
    const bool debug = gConfig.gaindebug();
    if (apply && !usableGain(gain)) {
        WLOG("[replayGain] ignoring unusable gain of " + tos(gain) + " dB");
        apply = false;
    }
    if (!apply && !usableGain(defaultGain)) {
        WLOG("[replayGain] ignoring unusable default gain of " + tos(defaultGain) + " dB");
        defaultGain = 0;
    }
    if (apply) {
        if (debug) DLOG("[replayGain] found in file. Set to " + tos(gain));
        g->setGain(true, gain);
    } else if (defaultGain == 0) {
        if (debug) DLOG("[replayGain] no gain adjust");
        g->setGain(false, 0);
    } else {
        if (debug) DLOG("[replayGain] using default value of " + tos(defaultGain));
        g->setGain(true, defaultGain);
    }
}

// The enhancement is added to a tag's gain, not to the default: -7 with 2 gives -5.
void dspRegistry::playlistReplayGain(bool haveTag, double trackGain) {
    stackLock l(m_lock);
    if (haveTag)
        replayGain(m_playlist, gConfig.applyreplaygain(), trackGain + gConfig.enhancereplaygain(),
                   gConfig.defaultreplaygain());
    else
        replayGain(m_playlist, false, 0, gConfig.defaultreplaygain());
}

void dspRegistry::specialFileReplayGain(bool haveTag, double trackGain) {
    stackLock l(m_lock);
    if (haveTag)
        replayGain(m_specialFile, gConfig.applyreplaygain(), trackGain + gConfig.enhancereplaygain(),
                   gConfig.defaultreplaygain());
    else
        replayGain(m_specialFile, false, 0, gConfig.defaultreplaygain());
}

// Takes the smallest pooled block that is large enough, or allocates one. The block leaves the
// pool, so the borrower must return it. With blocks of 4096 and 16384, a request for 5000 gets the
// 16384 one.
dspRegistry::workBuffer dspRegistry::takeBuffer(uint32_t size) {
    auto it = m_pool.lower_bound(size);
    if (it != m_pool.end()) {
        workBuffer b{it->first, it->second};
        m_pool.erase(it);
        return b;
    }
    return workBuffer{size, new uint8_t[size]};
}

void dspRegistry::returnBuffer(workBuffer b) {
    if (!b.block) return;
    try {
        m_pool.emplace(b.size, b.block);
    } catch (...) {
        // The pool did not take the block, so nothing else would free it.
        delete[] b.block;
        throw;
    }
}

void dspRegistry::trimBuffers() {
    while (m_pool.size() > kMaxPooledBuffers) {
        // Smallest first, since larger blocks can serve more requests.
        delete[] m_pool.begin()->second;
        m_pool.erase(m_pool.begin());
    }
}

std::list<uint32_t> dspRegistry::pooledSizes() const {
    std::list<uint32_t> sizes;
    for (const auto &b : m_pool) sizes.push_back(b.first);
    return sizes;
}

// The pool functions take no lock themselves, so a caller sharing the registry between threads
// must hold its lock.
void runDspChain(dspRegistry &registry, dspRegistry::chain &c, int sampleRate, int channels,
                 const int16_t *samples, uint32_t bytes, const pcmSink &sink) {
    bool any = false;
    for (dspInterface *d : c)
        if (d && d->isActive()) {
            any = true;
            break;
        }
    if (!any) {
        sink(sampleRate, channels, samples, bytes);
        return;
    }

    // Both work buffers go back to the pool also when a processor or the sink throws.
    struct buffers {
        dspRegistry &r;
        dspRegistry::workBuffer a, b;
        // Swallows exceptions, since one leaving a destructor would end the program.
        ~buffers() {
            try {
                r.returnBuffer(a);
                r.returnBuffer(b);
                r.trimBuffers();
            } catch (...) {
            }
        }
    } w{registry, {}, {}};
    w.a = registry.takeBuffer(bytes);
    w.b = registry.takeBuffer(bytes);
    // Processors may write in place while the caller's samples are const, hence the copy.
    if (bytes) std::memcpy(w.a.block, samples, bytes);

    int rate = sampleRate, ch = channels;
    for (dspInterface *d : c) {
        if (!d || !d->isActive()) continue;
        int16_t *a = reinterpret_cast<int16_t *>(w.a.block);
        if (d->canConvertInPlace(rate, ch, bytes)) {
            bytes = d->convertInPlace(rate, ch, a, bytes);
        } else {
            int r = rate, cc = ch;
            uint32_t n = 0;
            const uint32_t need = d->convert(rate, ch, a, bytes, &r, &cc, nullptr, &n);
            if (need > w.b.size) {
                dspRegistry::workBuffer old = w.b;
                // Emptied first: if returnBuffer throws, it has already freed the block, and the
                // destructor must not return it again.
                w.b = dspRegistry::workBuffer{};
                registry.returnBuffer(old);
                w.b = registry.takeBuffer(need);
            }
            d->convert(rate, ch, a, bytes, &r, &cc, reinterpret_cast<int16_t *>(w.b.block), &n);
            rate = r;
            ch = cc;
            bytes = n;
            // The converted block becomes the next processor's input, which is why the pointer a
            // is taken anew in each pass.
            std::swap(w.a, w.b);
        }
    }
    // The sink must be done with the samples when it returns, as the block then goes back to the
    // pool.
    sink(rate, ch, reinterpret_cast<const int16_t *>(w.a.block), bytes);
}

void playlistPcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    runChainIntoHub(&dspRegistry::playlistChain, sampleRate, channels, samples, bytes);
}

void djPcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    // Counts the bytes as they arrive, before the chain can change their length.
    tLivePcmBytes += bytes;
    runChainIntoHub(&dspRegistry::djChain, sampleRate, channels, samples, bytes);
}

void relayPcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    tLivePcmBytes += bytes;
    runChainIntoHub(&dspRegistry::relayChain, sampleRate, channels, samples, bytes);
}
