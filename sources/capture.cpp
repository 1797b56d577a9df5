/*
 * Records 16-bit PCM from an OSS sound device into the shared ring gCaptureBuffer.
 * capture::start() creates an impl, whose constructor opens and configures the device, and then
 * starts its thread; run() polls, reads and passes on whole sample frames while gCaptureActive is
 * set. When the device fails, the thread clears both its running flag and gCaptureActive and ends,
 * but the impl stays until the next start() or stop() removes it. Device calls go through a
 * replaceable captureDeviceOps.
 */
#include "sources/capture.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "audio/input_rings.h"
#include "config/dj_info.h"
#include "foundation/logger.h"
#include "foundation/net/socket_ops.h"
#include "foundation/threading.h"
#include "outputs/source_questions.h"
#include "sources/playlist/playlist_manager.h"

std::atomic<bool> gCaptureActive{false};
capture *gCapture = nullptr;
// Milliseconds. Since the thread looks at its running flag between polls, this is also about how
// long stop() may wait on a silent device.
int gCapturePollMs = 100;

int captureDeviceOps::open(const char *path, int flags) { return ::open(path, flags); }
int captureDeviceOps::ioctl(int fd, unsigned long request, int *value) { return ::ioctl(fd, request, value); }
// A positive result can also mean hang-up or error, because the returned events are not examined;
// the read that follows then reports what happened.
int captureDeviceOps::poll(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs);
}
ssize_t captureDeviceOps::read(int fd, void *buffer, size_t bytes) { return ::read(fd, buffer, bytes); }
int captureDeviceOps::close(int fd) { return ::close(fd); }

namespace {

captureDeviceOps gSystemDevice;
// Read once, when an impl is constructed, so a replacement affects later captures and not one
// already open.
std::atomic<captureDeviceOps *> gDevice{&gSystemDevice};

constexpr size_t kReadBytes = 4096;

bool djOnAir() {
    DJInfo dj;
    std::string type, address;
    unsigned port = 0;
    return askSources().getActiveDJ(dj, type, address, port);
}

}  // namespace

// Null restores the system device. Only the pointer is stored, so the object must outlive every
// capture that picked it up.
void setCaptureDeviceForTesting(captureDeviceOps *ops) { gDevice = ops ? ops : &gSystemDevice; }

// Reads errno, so it has to be called before anything else that could overwrite the value.
std::string systemErrorText() { return socketOps::errorText(errno); }

// Owns the open descriptor and the thread that reads it. A constructed object is fully configured;
// all set-up problems surface as exceptions from the constructor.
class capture::impl : public Tthread<vthread_stub> {
public:
    impl(const std::string &device, const std::string &input, int sampleRate, int channels, int bitsPerSample)
        : m_device(device), m_input(input), m_sampleRate(sampleRate), m_channels(channels),
          m_bitsPerSample(bitsPerSample), m_ops(gDevice.load()) {
        ILOG("[captureUnix] Opening audio device " + m_device);
        if (m_channels < 1 || m_channels > 2)
            throw std::runtime_error("Audio device does not support " + std::to_string(m_channels) + " channels ");
        if (m_sampleRate < 8000 || m_sampleRate > 96000)
            throw std::runtime_error("Audio device does not support sample rate " + std::to_string(m_sampleRate));
        // Non-blocking so that a FIFO without writer or a busy device cannot hang the
        // caller; the thread waits by poll anyway.
        m_fd = m_ops->open(m_device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) throw std::runtime_error("Error opening audio device " + m_device + " " + systemErrorText());
        try {
            // OSS writes the setting it really chose back into v, and may succeed with a different
            // one. Hence each request is followed by a comparison: a device answering 44099 for
            // 44100 is refused. Format, channels and speed are set in the order OSS expects.
            int v = AFMT_S16_LE;
            if (m_ops->ioctl(m_fd, SNDCTL_DSP_SETFMT, &v) < 0)
                throw std::runtime_error("Error setting format to 16 bit little endian " + systemErrorText());
            if (v != AFMT_S16_LE) throw std::runtime_error("Audio card does not support 16 bit little endian data");
            v = m_channels;
            if (m_ops->ioctl(m_fd, SNDCTL_DSP_CHANNELS, &v) < 0)
                throw std::runtime_error("Error setting audio card to " + std::to_string(m_channels) + " channels " +
                                         systemErrorText());
            if (v != m_channels)
                throw std::runtime_error("Audio device does not support " + std::to_string(m_channels) + " channels ");
            v = m_sampleRate;
            if (m_ops->ioctl(m_fd, SNDCTL_DSP_SPEED, &v) < 0)
                throw std::runtime_error("Error setting sample rate " + systemErrorText());
            if (v != m_sampleRate)
                throw std::runtime_error("Audio device does not support sample rate " + std::to_string(m_sampleRate));
            const int fl = fcntl(m_fd, F_GETFL);
            if (fl >= 0) fcntl(m_fd, F_SETFL, fl & ~O_NONBLOCK);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor has to be closed here.
            m_ops->close(m_fd);
            m_fd = -1;
            throw;
        }
        // Set here and not in run(), so that isRunning() is already true before the thread gets
        // going.
        m_running = true;
    }

    // The thread has to be finished before the descriptor is closed, otherwise it could poll or
    // read a closed or reused number.
    ~impl() override {
        clearRunning();
        join();
        if (m_fd != -1) m_ops->close(m_fd);
    }

    void clearRunning() { m_running = false; }
    bool isRunning() const { return m_running; }

    int run() override {
        // The extra 4 bytes make room for the carried part of a frame, at most 3 bytes with 16-bit
        // stereo, in front of a full read.
        std::vector<uint8_t> buf(kReadBytes + 4);
        const size_t frame = static_cast<size_t>(m_channels) * (m_bitsPerSample / 8);
        size_t carry = 0;  // bytes of a partial frame kept from the last read
        uint64_t lostBytes = 0;
        int64_t lastLossLog = -1;
        while (m_running) {
            const int r = m_ops->poll(m_fd, gCapturePollMs);
            if (r == 0) continue;
            if (r < 0) {
                if (errno == EINTR) continue;
                fail("[captureUnix] " + systemErrorText());
                break;
            }
            const ssize_t n = m_ops->read(m_fd, buf.data() + carry, kReadBytes);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                fail("[captureUnix] " + systemErrorText());
                break;
            }
            // For instance a FIFO whose writers have all closed it; this ends the capture just
            // like an error.
            if (n == 0) {
                fail("[captureUnix] End of data from audio device " + m_device);
                break;
            }
            // In stereo a frame is 4 bytes: a first read of 10 bytes gives whole = 8 and leaves 2,
            // which are moved to the front and completed by the next read.
            const size_t have = carry + static_cast<size_t>(n);
            const size_t whole = have - have % frame;
            // While capture is inactive the data is still read and dropped, so the device does not
            // back up with old sound.
            if (gCaptureActive && gCaptureBuffer && whole > 0) {
                // Only this thread writes the ring, so its room can only grow after the look.
                const size_t room = gCaptureBuffer->lockedSpace() / frame * frame;
                // Room was rounded down to whole frames, so a nearly full ring loses complete
                // frames and the channels cannot swap places.
                const size_t put = whole < room ? whole : room;
                const uint32_t taken = gCaptureBuffer->write(buf.data(), static_cast<uint32_t>(put));
                // Whatever did not fit is discarded, not retried. The DJ question is asked only
                // after a loss, and a loss while a DJ is on air is not counted.
                if (taken < whole && !djOnAir()) {
                    lostBytes += whole - taken;
                    const int64_t now = monotonicSeconds();
                    // At most about one warning a second; losses in between add up and appear in
                    // the next one.
                    if (lastLossLog < 0 || now - lastLossLog >= 1) {
                        WLOG("[captureUnix] Processing delay. Audio lost " + std::to_string(lostBytes) + " bytes");
                        lostBytes = 0;
                        lastLossLog = now;
                    }
                }
            }
            // Done even when nothing was written, so frame alignment survives. Copying forwards is
            // correct because the target never lies behind the source.
            carry = have - whole;
            for (size_t i = 0; i < carry; ++i) buf[i] = buf[whole + i];
        }
        return 0;
    }

private:
    static int64_t monotonicSeconds() {
        // The monotonic clock is unaffected by changes to the system time, which could otherwise
        // silence or flood the loss warning.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec;
    }
    // The programme falls back to the next input and the status shows capture off.
    void fail(const std::string &line) {
        ELOG(line);
        // The thread cannot delete its own impl, so it just marks itself as ended and leaves the
        // clean-up to start() or stop().
        m_running = false;
        gCaptureActive = false;
    }

    std::string m_device;
    std::string m_input;
    int m_sampleRate;
    int m_channels;
    int m_bitsPerSample;
    std::atomic<bool> m_running{false};
    int m_fd = -1;
    // Not owned. Kept per object so that the descriptor is closed through the same operations that
    // opened it.
    captureDeviceOps *m_ops;
};

capture::~capture() { stop(); }

bool capture::running() const { return m_impl && m_impl->isRunning(); }

// Calling this again with unchanged settings while the thread runs does nothing and returns true.
// Any changed setting stops the old capture first, which closes the device before it is opened
// again.
bool capture::start(const std::string &device, const std::string &input, int sampleRate, int channels) {
    if (device != m_device || input != m_input || sampleRate != m_sampleRate || channels != m_channels) stop();
    m_device = device;
    m_input = input;
    m_sampleRate = sampleRate;
    m_channels = channels;
    // A thread that ended on a read error or end of data counts as stopped.
    if (m_impl && !m_impl->isRunning()) stop();
    if (m_impl) return true;
    try {
        m_impl = new impl(device, input, sampleRate, channels, 16);
        // Set before the thread runs, so that a thread ending at once clears it after.
        gCaptureActive = true;
        m_impl->start();
        // A decode thread waiting for an empty playlist serves the sound card at once.
        if (gPlaylistManager) gPlaylistManager->wakeEntryWait();
        return true;
    } catch (const std::exception &e) {
        ELOG(std::string("[captureUnix] ") + e.what());
    } catch (...) {
        ELOG("[captureUnix] Unknown exception");
    }
    gCaptureActive = false;
    // m_impl is still null if the constructor threw, and deleting null does nothing; if starting
    // the thread failed, this closes the device.
    delete m_impl;
    m_impl = nullptr;
    return false;
}

// Does nothing without an impl, so repeated calls are harmless. gCaptureActive is cleared first so
// that the ring stops being fed while the thread winds down, and the join returns once its current
// poll or read is over.
void capture::stop() {
    if (!m_impl) return;
    gCaptureActive = false;
    m_impl->clearRunning();
    m_impl->join();
    delete m_impl;
    m_impl = nullptr;
}
