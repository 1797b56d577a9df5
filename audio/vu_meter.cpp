/*
 * Averages PCM blocks into levels and pushes the image that matches the latest level to one HTTP
 * client per channel. VUPush replaces, feeds and ends its two pushers under its own lock; a
 * pusher's images are read in its constructor, before its thread starts. In run the thread drains
 * m_out, waits a part interval, then picks an image and queues the next part. It holds m_lock all
 * the while except in its condition waits, and there setClient and stop get in. Levels bypass that
 * lock through an atomic.
 */
#include "audio/vu_meter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/logger.h"
#include "foundation/net/socket_ops.h"
#include "foundation/utilities.h"

std::atomic<VUPush *> gVU{nullptr};
// Read again at each full-socket check, so a new value also holds for a client already stalled.
std::atomic<int> gVuPushStallMs{10000};

// Ends after one header line, without the blank line: the CRLF that opens kBoundaryLine supplies
// it before the first part, and after an image that same CRLF closes the image's bytes.
const char *const VUPush::kResponseHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frameseam\r\n";
const char *const VUPush::kBoundaryLine = "\r\n--frameseam\r\n";

namespace {

constexpr int kPartIntervalMs = 100;
constexpr int kIdleMs = 1000;
// Longest single timed wait, so idle looks at getStopFlag at least this often.
constexpr int kStopCheckMs = 100;
constexpr size_t kMaxMimeTypeBytes = 100;

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The mean is divided by 29491.2, which is 0.9 * 32768, and turned into 25 * ln(x) + 100, cut to a
// whole number. A mean of 2949 gives 42, one of 29491 gives 99, and the largest possible, 32768,
// gives 102; means of 562 and below end at 0.
int levelOf(uint64_t mean) {
    const double x = static_cast<double>(mean) / 29491.2;
    // Silence stops here: log(0) is minus infinity, and converting that to int is undefined.
    if (!(x > 0)) return 0;
    const int level = static_cast<int>((10.0 * std::log(x) + 40.0) * 100.0 / 40.0);
    return level < 0 ? 0 : level;
}

// Settings are outside text in the log: printable ASCII as it is, the rest as \xNN.
std::string escaped(const std::string &s) {
    std::string out;
    for (unsigned char c : s.substr(0, 512)) {
        // The backslash is escaped as well, so a literal \x41 in a setting cannot be mistaken for
        // an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Backslash, x, two hex digits and the NUL.
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

// The MIME type goes into the part header as it stands, so a CR or LF in it would add header
// lines.
bool printableAscii(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

// 1: loaded into out; 0: the file is missing (the numbering ends); -1: unusable.
int loadImage(const std::string &path, std::string &out) {
    // Non-blocking, so a FIFO in the folder cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A failed open of whatever cause, not just a missing file, ends the numbering.
    if (fd < 0) return 0;
    struct stat st{};
    int result = -1;
    // The size is checked before the string is allocated, and a FIFO, device or directory is
    // turned away unread.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= VUPush::kMaxImageBytes) {
        out.assign(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::read(fd, &out[got], out.size() - got);
            // A file that shrinks meanwhile, or a failed read, leaves got short, and the result
            // stays -1.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == out.size()) result = 1;
    }
    ::close(fd);
    return result;
}

} // namespace

void vuLevel(int channels, const int16_t *samples, uint32_t count, int &left, int &right) {
    left = right = 0;
    if (count == 0) return;
    if (channels == 1) {
        uint64_t sum = 0;
        // Widened to int first: abs(-32768) is 32768, which int16_t cannot hold. The 64-bit sum
        // has room for the largest count.
        for (uint32_t i = 0; i < count; ++i) sum += static_cast<uint64_t>(std::abs(int{samples[i]}));
        left = levelOf(sum / count);
        return;
    }
    // An odd last value is left out: 5 values make 2 frames.
    const uint32_t frames = count / 2;
    if (frames == 0) return;
    uint64_t l = 0, r = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        l += static_cast<uint64_t>(std::abs(int{samples[2 * i]}));
        r += static_cast<uint64_t>(std::abs(int{samples[2 * i + 1]}));
    }
    left = levelOf(l / frames);
    right = levelOf(r / frames);
}

// ---- the front

VUPush::VUPush(const std::string &directory, const std::string &suffix, const std::string &mimeType) {
    stackLock l(*this);
    createPushers(directory, suffix, mimeType);
}

VUPush::~VUPush() {
    stackLock l(*this);
    stopPushers();
}

// The front's lock keeps the pushers from being deleted meanwhile; setLevel itself is just an
// atomic store.
void VUPush::setLevels(int left, int right) {
    stackLock l(*this);
    if (m_left) m_left->setLevel(left < 0 ? 0 : left);
    if (m_right) m_right->setLevel(right < 0 ? 0 : right);
}

void VUPush::addClient(impl *pusher, int socket) {
    if (pusher) pusher->setClient(socket);
    else if (socket != -1) socketOps::close(socket); // nobody would ever serve or close it
}

void VUPush::addLeftClient(int socket) {
    stackLock l(*this);
    addClient(m_left, socket);
}

void VUPush::addRightClient(int socket) {
    stackLock l(*this);
    addClient(m_right, socket);
}

// Client -1 closes the connection but leaves the threads running, ready for the next client.
void VUPush::notifyPushers() {
    stackLock l(*this);
    if (m_left) m_left->setClient(-1);
    if (m_right) m_right->setClient(-1);
}

void VUPush::reloadImages(const std::string &directory, const std::string &suffix, const std::string &mimeType) {
    stackLock l(*this);
    createPushers(directory, suffix, mimeType);
}

// The caller holds the front's lock. The old pushers end first, taking their clients with them;
// each new one reads its own copy of the images.
void VUPush::createPushers(const std::string &directory, const std::string &suffix, const std::string &mimeType) {
    stopPushers();
    m_left = new impl(directory, suffix, mimeType);
    m_left->start();
    m_right = new impl(directory, suffix, mimeType);
    m_right->start();
}

// The joins wait with the front's lock held, which works because a pusher's run does not ask for
// that lock.
void VUPush::stopPushers() {
    for (impl **p : {&m_left, &m_right}) {
        if (!*p) continue;
        (*p)->stop();
        (*p)->join();
        delete *p;
        *p = nullptr;
    }
}

size_t VUPush::imageCount() {
    stackLock l(*this);
    return m_left ? m_left->imageCount() : 0;
}

// ---- a pusher

VUPush::impl::impl(const std::string &directory, const std::string &suffix, const std::string &mimeType)
    : m_mimeType(mimeType), m_partHeader("Content-Type: " + mimeType + "\r\n\r\n") {
    size_t largest = 0;
    // A slash or two dots could lead out of the image folder. A refused suffix or type leaves
    // m_images empty, and the pusher runs all the same.
    if (suffix.find('/') != std::string::npos || suffix.find("..") != std::string::npos) {
        ELOG("[VUPUSH] Bad image suffix " + escaped(suffix));
    } else if (!printableAscii(mimeType) || mimeType.size() > kMaxMimeTypeBytes) {
        ELOG("[VUPUSH] Bad image MIME type " + escaped(mimeType));
    } else {
        for (int n = 0; n <= kMaxImageNumber; ++n) {
            const std::string path = directory + "vuimage_" + tos(n) + "." + suffix;
            std::string image;
            const int r = loadImage(path, image);
            if (r == 0) break;
            // An unusable file takes no slot: if vuimage_1 is bad, vuimage_2 becomes m_images[1].
            if (r < 0) {
                ELOG("[VUPUSH] Bad file " + escaped(path));
                continue;
            }
            largest = std::max(largest, image.size());
            m_images.push_back(std::move(image));
        }
        ILOG("[VUPUSH] " + tos(m_images.size()) + " VU images loaded");
    }
    // Room for a whole part, so no image is ever cut, and for the response header.
    const size_t part = std::strlen(kBoundaryLine) + m_partHeader.size() + largest;
    m_out = std::make_unique<linearBuffer<nullLock>>(
        static_cast<uint32_t>(std::max(part, std::strlen(kResponseHeader))));
}

VUPush::impl::~impl() {
    stop();
    join();
    // run closes its client when it ends; this is for one handed over after the thread had left on
    // the stop flag.
    if (m_client != -1) socketOps::close(m_client);
}

void VUPush::impl::stop() {
    stackLock l(m_lock);
    m_running = false;
    m_wake.broadcast();
}

// m_out may still hold part of an image for the old client, so it is emptied and starts again with
// the response header. The new generation tells idle that the client changed even when the
// descriptor number is the same, and the stall clock restarts.
void VUPush::impl::setClient(int socket) {
    stackLock l(m_lock);
    if (m_client != -1) socketOps::close(m_client);
    m_client = socket;
    ++m_clientGeneration;
    m_out->reset();
    m_out->writeString(kResponseHeader, false);
    m_lastProgressMs = nowMs();
    m_wake.broadcast();
}

// Called with m_lock held; each timedWait releases it while it sleeps. The deadline is fixed at
// the start, so early wake-ups do not lengthen the wait.
bool VUPush::impl::idle(int ms) {
    const uint64_t generation = m_clientGeneration;
    const int64_t deadline = nowMs() + ms;
    for (;;) {
        if (!m_running || getStopFlag() || m_clientGeneration != generation) return false;
        const int64_t left = deadline - nowMs();
        if (left <= 0) return true;
        m_wake.timedWait(m_lock, static_cast<int>(std::min<int64_t>(left, kStopCheckMs)));
    }
}

int VUPush::impl::run() {
    stackLock l(m_lock);
    while (m_running && !getStopFlag()) {
        if (m_client == -1) {
            // Nothing to serve and nothing to close: sleep until a client or the stop
            // comes, so an idle meter costs no wake-ups.
            const uint64_t generation = m_clientGeneration;
            while (m_running && m_clientGeneration == generation) m_wake.wait(m_lock);
            continue;
        }
        // Without images the client stays connected but gets no byte, not even the response
        // header, which is sent further down.
        if (m_images.empty()) {
            idle(kIdleMs);
            continue;
        }
        if (m_out->pending()) {
            const int r = m_out->sendTo(m_client);
            if (r > 0) {
                m_lastProgressMs = nowMs();
                continue;
            }
            // 0 means that the socket took nothing. Time counts from the last progress, so a slow
            // client that takes some bytes now and then is kept.
            if (r == 0 && nowMs() - m_lastProgressMs < gVuPushStallMs.load()) {
                // The socket is full: wait for room, a little at a time.
                pollfd p{m_client, POLLOUT, 0};
                ::poll(&p, 1, kPartIntervalMs);
                continue;
            }
            // Both a failed send and a client stalled for gVuPushStallMs end here.
            ILOG("[VUPUSH] Socket error");
            socketOps::close(m_client);
            m_client = -1;
            continue;
        }
        m_out->reset();
        // False can mean that setClient has just queued the header for a new client, so no part
        // may be appended now; the next round sends the header.
        if (!idle(kPartIntervalMs) || m_client == -1) continue;
        const int level = m_level.load();
        // A level beyond the last image shows the last one: with 10 images, level 57 gives index
        // 9.
        const size_t index = std::min<size_t>(static_cast<size_t>(level < 0 ? 0 : level), m_images.size() - 1);
        const std::string &image = m_images[index];
        m_out->write(kBoundaryLine, static_cast<uint32_t>(std::strlen(kBoundaryLine)), false);
        m_out->write(m_partHeader.data(), static_cast<uint32_t>(m_partHeader.size()), false);
        m_out->write(image.data(), static_cast<uint32_t>(image.size()), false);
        // The stall clock starts with the part, so the wait before it does not count.
        m_lastProgressMs = nowMs();
    }
    if (m_client != -1) {
        socketOps::close(m_client);
        m_client = -1;
    }
    return 0;
}
