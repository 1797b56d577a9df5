/*
 * Feeds PCM to the AAC kit on two paths: a thread fed by the hub and a direct conversion for a
 * caller. On the thread path, run calls body, which sets the kit up and then, pass by pass, copies
 * PCM, encodes it, reports what was used and writes the result to the circular buffer. A failed
 * encode leads through a growing wait back to the setup. demand_process writes into the caller's
 * memory instead and needs setup to have opened the handle first. Both paths share the handle and
 * the work buffer, so they must not run at the same time on one object.
 */
#include "audio/encoders/aacenc.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/utilities.h"

namespace {

// Atomic because encoder threads may read the two limits while another thread sets them.
std::atomic<int> gBackoffFirstMs{100};
std::atomic<int> gBackoffMaxMs{5000};

// The two texts are joined without a separator, so what starts with its own space.
[[noreturn]] void fail(const char *op, const char *what) {
    throw std::runtime_error(std::string(op) + what);
}

// Sleeps ms milliseconds in slices short enough to see the stop flag in time; false
// when the stop flag ended the sleep.
bool sleepUnlessStopped(int ms) {
    while (ms > 0) {
        if (getStopFlag()) return false;
        int slice = std::min(ms, kEncoderWaitSliceMs);
        selectSleep(0, slice * 1000);
        ms -= slice;
    }
    // Asked once more so that a stop during the last slice still counts.
    return !getStopFlag();
}

} // namespace

void aacenc::setBackoffForTesting(int firstMs, int maxMs) {
    gBackoffFirstMs = firstMs;
    gBackoffMaxMs = maxMs;
}

aacenc::aacenc(bool registerAtHub, int sampleRate, int channels, int bitrate, int aacformat)
    : encoderBase(registerAtHub, sampleRate, channels),
      m_cell(new kitCell),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitrate(bitrate),
      m_aacformat(aacformat),
      m_circBuff(kEncoderOutputBufferSize),
      m_work(new uint8_t[kWorkBytes]) {
    m_circBuff.setFillLimit(leadBoundBytes(bitrate));
}

// The thread must have left body by now, because this closes the handle it encodes with.
aacenc::~aacenc() {
    if (m_cell->handle) {
        aacPlusEncClose(m_cell->handle);
        m_cell->handle = nullptr;
    }
}

void aacenc::setup() { aacSetup(); }

// Runs again after a failed encode. The handle is kept, but the accepted settings make the kit
// reopen its codec, which replaces the one that failed.
void aacenc::aacSetup() {
    // This only warns and names the bad setting; the kit calls below are what refuse it.
    std::string why = aacPlusEncSettingsError(m_sampleRate, m_channels, m_bitrate, m_aacformat);
    if (!why.empty()) WLOG("[AAC] " + why);
    if (!m_cell->handle) {
        if (m_sampleRate > 0 && m_channels > 0)
            m_cell->handle = aacPlusEncOpen(static_cast<uint32_t>(m_sampleRate), static_cast<uint32_t>(m_channels), 0, 1, 1);
        if (!m_cell->handle) throw std::runtime_error("Error opening aac encoder instance");
    }
    aacPlusEncOutputFormat format;
    format.bitRate = static_cast<uint32_t>(m_bitrate);
    // On success the kit fills the sample rate and modes into the record, so the next log line
    // shows the values in force.
    if (aacPlusEncSetOutputFormat(m_cell->handle, &format) != 0)
        throw std::runtime_error("aacSetup Could not set aacp output format " + aacOutputFormatText(format));
    ILOG("[AAC] encoder config: " + aacOutputFormatText(format));

    // The pointer leads into the instance's own record; handing it back has the kit check the edit
    // and schedule the reopening.
    aacPlusEncStreamType *type = aacPlusEncGetStreamType(m_cell->handle);
    if (!type) fail("aacSetup", " Error obtaining stream type pointer");
    type->bsFormat = m_aacformat;
    if (aacPlusEncSetStreamType(m_cell->handle, type) != 0) fail("aacSetup", " Error setting aacp stream type");
    ILOG("[AAC] encoder stream type: " + aacStreamTypeText(*type));

    aacPlusEncConfiguration *config = aacPlusEncGetConfiguration(m_cell->handle);
    if (!config) fail("aacSetup", " Error obtaining configuration pointer");
    config->qualityMode = aacQualityHighest;
    if (aacPlusEncSetConfiguration(m_cell->handle, config) != 0) fail("aacSetup", " Error setting encoder configuration");
    ILOG("[AAC] encoder configuration: " + aacConfigurationText(*config));

    // The size is not used. Asking for it makes the kit open its codec, so a failure to open
    // throws here and not at the first encode.
    uint32_t feed = 0;
    if (aacPlusEncGetOptimumFeedSize(m_cell->handle, &feed) != 0)
        fail("aacSetup", " Error getting optimum buffer feed size");
}

unsigned aacenc::demand_process(const int16_t *pcm, unsigned bytes, uint8_t *out, unsigned outCapacity) {
    if (outCapacity == 0) fail("demand_process", " output buffer overflow");
    // The kit takes whole frames only; leftover bytes would never be consumed and the loop below
    // would not end.
    if (m_channels > 0 && bytes % (2u * static_cast<unsigned>(m_channels)) != 0)
        fail("demand_process", " partial sample frame");
    unsigned total = 0;
    unsigned remaining = outCapacity;
    // No input means the end of the stream: the kit encodes its partial frame, and repeated calls
    // fetch the queued rest until one writes nothing. Afterwards it refuses PCM until setup runs
    // again.
    if (bytes == 0) {
        for (;;) {
            uint32_t consumed = 0, written = remaining;
            int r = aacPlusEncEncode(m_cell->handle, m_work.get(), 0, &consumed, out, &written, 0, 0, 0);
            if (written > remaining) fail("demand_process", " buffer overflow");
            // A failing flush is reported even when it wrote nothing.
            if (r > 1) fail("demand_process", " encoding failure");
            if (written == 0) return total;
            total += written;
            remaining -= written;
            // A full buffer cannot show whether more is queued, so out needs at least one byte
            // beyond the flushed data.
            if (remaining == 0) fail("demand_process", " output buffer overflow");
            out += written;
        }
    }
    const uint8_t *src = reinterpret_cast<const uint8_t *>(pcm);
    unsigned left = bytes;
    for (;;) {
        // 61440 bytes are 15 AAC frames of stereo or 30 of mono.
        uint32_t n = std::min<uint32_t>(left, kWorkBytes);
        std::memcpy(m_work.get(), src, n);
        uint32_t consumed = 0, written = remaining;
        int r = aacPlusEncEncode(m_cell->handle, m_work.get(), n, &consumed, out, &written, 0, 0, 0);
        if (r != 0) fail("demand_process", " encoding failure");
        if (written > remaining) fail("demand_process", " buffer overflow");
        total += written;
        // The kit may take less than n once its queued output reaches the capacity; the rest is
        // offered on the next turn.
        left -= std::min(consumed, left);
        if (left == 0) return total;
        remaining -= written;
        if (remaining == 0) fail("demand_process", " output buffer overflow");
        out += written;
        src += consumed;
    }
}

// Catches everything, since an exception leaving a thread's body would end the program, and leaves
// the hub whichever way body ended.
int aacenc::run() {
    try {
        body();
    } catch (const std::exception &e) {
        ELOG(e.what());
    } catch (...) {
        ELOG("operator() Unknown exception");
    }
    leaveHub();
    ILOG("[AAC] Exiting encoder thread");
    return 0;
}

void aacenc::body() {
    std::unique_ptr<uint8_t[]> block(new uint8_t[kOutputBlockBytes]);
    int backoffMs = 0;
    for (;;) {
        if (getStopFlag()) return;
        // A throw from the setup is not retried: it ends the thread through run.
        aacSetup();
        ILOG("[AAC] aac setup complete");
        bool failed = false;
        while (!getStopFlag()) {
            uint32_t available = 0;
            int cycles = 0;
            if (!waitForPcm(available, cycles)) return;
            const uint32_t n = std::min(available, kWorkBytes);
            std::memcpy(m_work.get(), pcmData(), n);
            // The kit is offered 8192 bytes of the larger block; output beyond that stays in its
            // queue for the next pass.
            uint32_t consumed = 0, written = kPassCapacity;
            int r = aacPlusEncEncode(m_cell->handle, m_work.get(), n, &consumed, block.get(), &written, 0, 0, 0);
            m_cell->lastResult = static_cast<unsigned>(r);
            if (r != 0) {
                ELOG("[AAC] OOPS!!! can't encode");
                failed = true;
                break;
            }
            // Cleared by a successful encode and not by a successful setup, so repeated failures
            // keep lengthening the wait.
            backoffMs = 0;
            if (written > kOutputBlockBytes) fail("operator()", " buffer overflow");
            m_bytesIn += consumed;
            pcmConsumed(std::min(consumed, n));
            m_bytesOut += written;
            updateMeasuredBitrate(m_circBuff, m_bytesIn, m_bytesOut, m_sampleRate, m_channels);
            if (written > 0) {
                // Room for the whole block is awaited first, which is why a short write counts as
                // an internal error.
                if (!waitForRoom(m_circBuff, written, cycles)) return;
                if (m_circBuff.write(block.get(), written) != written)
                    fail("operator()", " internal error, m_circBuff.write(buf,length) != length");
            }
        }
        if (!failed) return;
        // Retrying at once would log a line per try at full CPU for ever; wait, longer
        // each time, and give up once the longest wait did not help.
        const int first = gBackoffFirstMs.load(), most = gBackoffMaxMs.load();
        if (backoffMs >= most) {
            ELOG("[AAC] Encoding keeps failing, encoder thread ends");
            return;
        }
        // With 100 and 5000 the waits are 100, 200, 400, 800, 1600, 3200 and 5000 ms; the eighth
        // failure in a row ends the thread.
        backoffMs = backoffMs == 0 ? first : std::min(backoffMs * 2, most);
        if (!sleepUnlessStopped(backoffMs)) return;
    }
}
