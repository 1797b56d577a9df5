#include "audio/decoded_data_hub.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/vu_meter.h"
#include "audio/vu_meter_stream.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"

decodedDataHub *gDecodedDataHub = nullptr;
std::atomic<double> gTimeShift{0.0};

namespace {

int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Stores the shift the delivery has used up, unless the operator set a new one since
// it was read.
void writeBackShift(double seen, double remaining) {
    gTimeShift.compare_exchange_strong(seen, remaining);
}

} // namespace

encoderPcmBuffer::encoderPcmBuffer(uint32_t crossfadeSeconds, int sampleRate, int channels)
    : crossfader(crossfadeSeconds, sampleRate > 0 ? static_cast<uint32_t>(sampleRate) : 0u,
                 channels > 0 ? static_cast<uint32_t>(channels) : 0u),
      m_converter(44100, 2, sampleRate, channels), m_block(new uint8_t[kBlockBytes]),
      m_readPosition(m_block.get()) {}

decodedDataHub::decodedDataHub()
    : m_conversionScratch(new int16_t[kConversionScratchBytes / 2]),
      m_crossfadeScratch(new int16_t[kCrossfadeScratchBytes / 2]) {}

decodedDataHub::~decodedDataHub() = default;

void decodedDataHub::registerEncoder(encoderBase *encoder, int sampleRate, int channels) {
    if (!encoder) throw std::logic_error(std::string("registerEncoder") + " Attempt to register null encoder");
    // Made before the lock: it reads the configuration and allocates 12 MiB.
    const uint32_t seconds = gConfig.xfade();
    stackLock l(m_lock);
    if (m_encoders.count(encoder))
        throw std::logic_error(std::string("registerEncoder") + " Encoder is already registered");
    m_encoders.emplace(encoder, std::make_unique<encoderPcmBuffer>(seconds, sampleRate, channels));
}

void decodedDataHub::unregisterEncoder(encoderBase *encoder) {
    if (!encoder) throw std::logic_error(std::string("unregisterEncoder") + " Attempt to unregister null encoder");
    std::unique_ptr<encoderPcmBuffer> gone;
    {
        stackLock l(m_lock);
        auto it = m_encoders.find(encoder);
        if (it == m_encoders.end())
            throw std::logic_error(std::string("unregisterEncoder") + " Encoder is not registered");
        gone = std::move(it->second);
        m_encoders.erase(it);
        m_consumed.broadcast();
        m_data.broadcast();
    }
    // Freed outside the lock; its converter and crossfader log their totals.
    gone.reset();
}

bool decodedDataHub::isRegistered(encoderBase *encoder) {
    stackLock l(m_lock);
    return m_encoders.count(encoder) != 0;
}

size_t decodedDataHub::encoderCount() {
    stackLock l(m_lock);
    return m_encoders.size();
}

encoderPcmBuffer *decodedDataHub::find(encoderBase *encoder, const char *operation) {
    auto it = m_encoders.find(encoder);
    if (it == m_encoders.end()) throw std::logic_error(std::string(operation) + " could not find encoder");
    return it->second.get();
}

const int16_t *decodedDataHub::encoderDataPtr(encoderBase *encoder) {
    stackLock l(m_lock);
    return reinterpret_cast<const int16_t *>(find(encoder, "encoderDataPtr")->m_readPosition);
}

uint32_t decodedDataHub::encoderDataAvailable(encoderBase *encoder) {
    stackLock l(m_lock);
    return find(encoder, "encoderDataAvailable")->m_available;
}

void decodedDataHub::encoderDataConsumed(encoderBase *encoder, uint32_t bytes) {
    bool last = false;
    {
        stackLock l(m_lock);
        encoderPcmBuffer *b = find(encoder, "encoderDataConsumed");
        if (bytes > b->m_available)
            throw std::logic_error(std::string("encoderDataConsumed") + " attempt to consume more data than exists");
        b->m_available -= bytes;
        b->m_readPosition += bytes;
        // The decode thread waits for all of them: woken by the last.
        last = b->m_available == 0 && bytes != 0 && allConsumedLocked();
    }
    // Once the lock is free, so that the woken thread need not wait for it.
    if (last) m_consumed.broadcast();
}

uint32_t decodedDataHub::waitForEncoderData(encoderBase *encoder, int ms) {
    const int64_t deadline = ms < 0 ? 0 : monotonicMs() + ms;
    stackLock l(m_lock);
    for (;;) {
        const uint32_t available = find(encoder, "waitForEncoderData")->m_available;
        if (available != 0 || getStopFlag()) return available;
        if (ms < 0) {
            m_data.wait(m_lock);
            continue;
        }
        const int64_t left = deadline - monotonicMs();
        if (left <= 0) return 0;
        m_data.timedWait(m_lock, static_cast<int>(left));
    }
}

bool decodedDataHub::allConsumedLocked() const {
    for (const auto &e : m_encoders)
        if (e.second->m_available != 0) return false;
    return true;
}

bool decodedDataHub::allConsumed() {
    stackLock l(m_lock);
    return allConsumedLocked();
}

void decodedDataHub::waitUntilConsumed() {
    stackLock l(m_lock);
    for (;;) {
        if (allConsumedLocked()) return;
        if (getStopFlag()) return;
        m_consumed.wait(m_lock);
    }
}

uint32_t decodedDataHub::largestHandOff(int sampleRate, int channels, bool behindGathered) {
    uint32_t most = UINT32_MAX;
    // A format no converter takes is left to the distribution to refuse.
    if (sampleRate <= 0 || channels < 1 || channels > 2) return most;
    stackLock l(m_lock);
    for (const auto &e : m_encoders) {
        const encoderPcmBuffer &b = *e.second;
        const resampler &r = b.m_converter;
        const uint32_t room = behindGathered ? b.m_capacity - b.m_gathered : b.m_capacity;
        most = std::min(most, resampler::inputBytesFitting(sampleRate, channels, r.outRate(), r.outChannels(), room));
    }
    return most;
}

bool decodedDataHub::handOverLocked() {
    bool any = false;
    for (auto &e : m_encoders) {
        encoderPcmBuffer &b = *e.second;
        if (b.m_gathered == 0) continue;
        b.m_available = b.m_gathered;
        b.m_readPosition = b.m_block.get();
        b.m_gathered = 0;
        any = true;
    }
    m_gatheredSeconds = 0;
    return any;
}

void decodedDataHub::handOverGathered() {
    bool any = false;
    {
        stackLock l(m_lock);
        any = handOverLocked();
    }
    if (any) m_data.broadcast();
}

void decodedDataHub::startCrossfade() {
    if (!m_crossfade.load()) return;
    stackLock l(m_lock);
    for (auto &e : m_encoders) e.second->start();
}

void decodedDataHub::_setDecodedData(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    // The meters show the block as decoded, before conversion; their locks come before
    // the hub's.
    int left = 0, right = 0;
    vuLevel(channels, samples, bytes / 2, left, right);
    if (VUPush *vu = gVU.load()) vu->setLevels(left, right);
    vuMeterStream::pushLevels(left, channels == 2 ? right : -1);

    if (distributeLocked(sampleRate, channels, samples, bytes))
        // Once the lock is free, so that the woken encoders need not wait for it.
        m_data.broadcast();
}

bool decodedDataHub::distributeLocked(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    stackLock l(m_lock);
    for (auto &e : m_encoders) e.second->m_converter.setInputFormat(sampleRate, channels);
    const bool fade = m_crossfade.load();
    // The crossfader never makes more than it takes, so a piece whose conversion fits
    // the scratch it writes to fits both.
    const uint32_t room = fade ? kCrossfadeScratchBytes : kConversionScratchBytes;
    // Refused before any encoder is served, so that all of them keep the same audio.
    for (auto &e : m_encoders) {
        const encoderPcmBuffer &b = *e.second;
        const resampler &r = b.m_converter;
        const uint64_t most = r.maxOutputBytes(bytes);
        // Made only for a refusal: this runs for every block.
        auto formats = [&] {
            return tos(bytes) + " bytes at " + tos(sampleRate) + "/" + tos(channels) + " for " + tos(r.outRate()) +
                   "/" + tos(r.outChannels());
        };
        // What is pending is replaced; what was gathered stays in front.
        const uint32_t gathered = b.m_available != 0 ? 0 : b.m_gathered;
        if (most > b.m_capacity - gathered)
            throw std::runtime_error(std::string("_setDecodedData") + " data overrun: " + formats() + " make up to " +
                                     tos(most) + " bytes, the block holds " + tos(b.m_capacity) +
                                     (gathered ? ", " + tos(gathered) + " of them gathered" : std::string()));
        if (bytes >= 2u * static_cast<uint32_t>(channels) && r.inputBytesFitting(room) == 0)
            throw std::runtime_error(std::string("_setDecodedData") + " data overrun: " + formats() +
                                     ", not one frame's conversion fits the " + tos(room) + "-byte scratch");
    }
    for (auto &e : m_encoders) distribute(*e.second, room, fade, samples, bytes);
    if (sampleRate > 0 && channels > 0)
        m_gatheredSeconds += static_cast<double>(bytes) / (2.0 * channels * sampleRate);
    return m_gatheredSeconds * 1000.0 >= kHandOffMs && handOverLocked();
}

void decodedDataHub::distribute(encoderPcmBuffer &b, uint32_t room, bool fade, const int16_t *samples,
                                uint32_t bytes) {
    const uint32_t piece = b.m_converter.inputBytesFitting(room);
    const uint8_t *in = reinterpret_cast<const uint8_t *>(samples);
    if (b.m_available != 0) {
        // A delivery that did not wait: the block it replaces is gone.
        b.m_available = 0;
        b.m_gathered = 0;
    }
    uint32_t filled = b.m_gathered;
    for (uint32_t offset = 0; offset < bytes;) {
        // The last piece keeps a partial frame, which pass-through copies as it is (no
        // piece at all fits only when the block holds less than one frame).
        const uint32_t left = bytes - offset;
        const uint32_t n = piece == 0 || left <= piece ? left : piece;
        uint32_t made = b.m_converter.process(reinterpret_cast<const int16_t *>(in + offset), n,
                                              m_conversionScratch.get(), kConversionScratchBytes);
        const int16_t *source = m_conversionScratch.get();
        if (fade) {
            made = b.process(m_conversionScratch.get(), made, m_crossfadeScratch.get(), kCrossfadeScratchBytes);
            source = m_crossfadeScratch.get();
        }
        std::memcpy(b.m_block.get() + filled, source, made);
        filled += made;
        offset += n;
    }
    b.m_gathered = filled;
}

void decodedDataHub::setDecodedData(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    const double seen = gTimeShift.load();
    if (seen == 0.0) {
        // A block whose conversion some encoder's block cannot hold beside what it
        // gathered first sees that go out; one that no block holds goes out in several
        // hand-offs, each waited for like any delivery.
        if (bytes > largestHandOff(sampleRate, channels, true)) {
            handOverGathered();
            waitUntilConsumed();
        }
        const uint32_t piece = largestHandOff(sampleRate, channels, false);
        if (bytes <= piece || piece == 0) {
            _setDecodedData(sampleRate, channels, samples, bytes);
            return;
        }
        const uint8_t *data = reinterpret_cast<const uint8_t *>(samples);
        for (uint32_t offset = 0; offset < bytes && !getStopFlag();) {
            const uint32_t n = std::min(bytes - offset, piece);
            _setDecodedData(sampleRate, channels, reinterpret_cast<const int16_t *>(data + offset), n);
            offset += n;
            if (offset < bytes) waitUntilConsumed();
        }
        return;
    }
    if (sampleRate <= 0 || channels <= 0) {
        // No time to measure a shift in: deliver as it is (the converters refuse it).
        _setDecodedData(sampleRate, channels, samples, bytes);
        return;
    }

    const uint64_t frameBytes = uint64_t{2} * static_cast<uint64_t>(channels);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(samples);
    uint64_t blockBytes = bytes; // bytes of the block still to go out
    uint64_t silenceBytes = 0;   // zeros to go out behind it
    double shift = seen;

    if (shift > 0) {
        const double seconds = std::min(shift, kMaxTimeShiftSeconds);
        const uint64_t frames = static_cast<uint64_t>(seconds * sampleRate);
        uint64_t amount = frames * frameBytes;
        if (amount != 0) amount &= ~uint64_t{3};
        if (amount == 0) {
            shift = 0;
        } else {
            const uint64_t drop = std::min<uint64_t>(amount, blockBytes);
            data += drop;
            blockBytes -= drop;
            shift = seconds - static_cast<double>((drop / 2) / static_cast<uint64_t>(channels)) / sampleRate;
        }
        writeBackShift(seen, shift);
    } else if (shift < 0) {
        const double seconds = std::min(-shift, kMaxTimeShiftSeconds);
        const uint64_t frames = static_cast<uint64_t>(seconds * sampleRate);
        const uint64_t amount = (frames * frameBytes) & ~uint64_t{3};
        silenceBytes = amount;
        shift = 0;
        writeBackShift(seen, shift);
    }
    // A shift that is not a number is left as it is; the block goes out in pieces.

    // One second at a time, with a wait between pieces. The silence is built from the
    // block's tail and one zeroed second, never as one buffer of the whole length.
    uint64_t piece = static_cast<uint64_t>(sampleRate) * frameBytes;
    if (piece > 0x7fffffffu) piece = 0x7fffffffu / frameBytes * frameBytes; // rates beyond any card
    std::vector<uint8_t> second; // zeros, with the block's tail in front while it carries one
    uint64_t remaining = blockBytes + silenceBytes;
    uint64_t offset = 0;
    while (remaining != 0 && !getStopFlag()) {
        DLOG("setDecodedData = " + tos(shift) + " amt=" + tos(remaining));
        const uint64_t n = std::min(remaining, piece);
        if (offset + n <= blockBytes) {
            _setDecodedData(sampleRate, channels, reinterpret_cast<const int16_t *>(data + offset),
                            static_cast<uint32_t>(n));
        } else {
            if (second.empty()) second.assign(piece, 0);
            const uint64_t tail = offset < blockBytes ? blockBytes - offset : 0;
            if (tail) std::memcpy(second.data(), data + offset, tail);
            _setDecodedData(sampleRate, channels, reinterpret_cast<const int16_t *>(second.data()),
                            static_cast<uint32_t>(n));
            if (tail) std::memset(second.data(), 0, tail);
        }
        remaining -= n;
        offset += n;
        if (remaining != 0) waitUntilConsumed();
    }
}
