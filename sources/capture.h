// Sound-card capture: a thread of its own reads 16-bit little-endian PCM from an audio
// device and stores it in gCaptureBuffer, from which the decode thread plays it. While
// gCaptureActive is set capture is the input on air, ahead of any DJ, relay or playlist.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <sys/types.h>

// The device calls capture makes. The default makes the system calls; tests install a
// device of their own with setCaptureDeviceForTesting.
class captureDeviceOps {
public:
    virtual ~captureDeviceOps() = default;
    virtual int open(const char *path, int flags);
    // The sound ioctls all take and answer one int.
    virtual int ioctl(int fd, unsigned long request, int *value);
    // Waits at most timeoutMs for data: >0 readable (or hung up or failed), 0 time-out,
    // -1 with errno on error.
    virtual int poll(int fd, int timeoutMs);
    virtual ssize_t read(int fd, void *buffer, size_t bytes);
    virtual int close(int fd);
};

// Null installs the system calls again. The object must outlive every capture thread.
void setCaptureDeviceForTesting(captureDeviceOps *ops);

// True while capture runs and is the input on air. Cleared by stop, by a failed start,
// by a read error or end of data on the device, and at the start of every run.
extern std::atomic<bool> gCaptureActive;

// The system's text for the current errno.
std::string systemErrorText();

class capture {
public:
    capture() = default;
    ~capture();
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;

    // (Re)starts capture; true when capture runs afterwards. Changed values stop the
    // running capture first; the same values leave it running.
    bool start(const std::string &device, const std::string &input, int sampleRate, int channels);
    // Stops capture if it runs.
    void stop();
    // True while a capture thread exists and goes on.
    bool running() const;

    class impl;

private:
    impl *m_impl = nullptr;
    std::string m_device;
    std::string m_input;
    int m_sampleRate = 44100;
    int m_channels = 2;
};

// The run's capture object; written only by the main thread while no reader runs.
extern capture *gCapture;

// How long capture waits for the device before it looks at its running flag again
// (ms); tests may shorten it.
extern int gCapturePollMs;
