// A capture device for tests: its data comes from a pipe the test writes, its ioctl
// answers can be set, and its reads can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "sources/capture.h"

namespace captureTest {

// A device whose data comes from a pipe the test writes; its ioctl answers can be set.
class pipeDevice : public captureDeviceOps {
public:
    // Closes just the write ends; a read end is closed by whoever opened the device.
    ~pipeDevice() override {
        for (int fd : m_writeEnds) ::close(fd);
    }
    // Each open makes a new pipe and hands out its read end. The flags are recorded for the test
    // but not applied to the pipe, so a read on it can block.
    int open(const char *, int flags) override {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        std::lock_guard<std::mutex> l(m_lock);
        m_writeEnds.push_back(fds[1]);
        m_flags = flags;
        ++m_opens;
        return fds[0];
    }
    // Leaving *value untouched means that the device accepts the request; a set answer replaces
    // it, as a driver does with its own choice.
    int ioctl(int, unsigned long request, int *value) override {
        if (request == SNDCTL_DSP_SETFMT && formatAnswer >= 0) *value = formatAnswer;
        if (request == SNDCTL_DSP_CHANNELS && channelsAnswer >= 0) *value = channelsAnswer;
        if (request == SNDCTL_DSP_SPEED && rateAnswer >= 0) *value = rateAnswer;
        return 0;
    }
    int poll(int fd, int timeoutMs) override {
        // Ready at once, so the failing read is reached although the pipe is empty.
        if (failReads) return 1;
        return captureDeviceOps::poll(fd, timeoutMs);
    }
    ssize_t read(int fd, void *buffer, size_t bytes) override {
        if (failReads) {
            errno = EIO;
            return -1;
        }
        return captureDeviceOps::read(fd, buffer, bytes < maxRead ? bytes : maxRead);
    }
    int close(int fd) override {
        std::lock_guard<std::mutex> l(m_lock);
        ++m_closes;
        return ::close(fd);
    }

    void feed(const std::string &bytes) {
        // Needs a device that was opened and not hung up. The data goes to the newest pipe, and
        // the write is done outside the lock so that a full pipe cannot hold up close().
        int fd;
        {
            std::lock_guard<std::mutex> l(m_lock);
            fd = m_writeEnds.back();
        }
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void hangUp() {
        std::lock_guard<std::mutex> l(m_lock);
        for (int fd : m_writeEnds) ::close(fd);
        // Emptied so that the destructor does not close these descriptors a second time.
        m_writeEnds.clear();
    }
    int opens() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_opens;
    }
    int closes() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_closes;
    }
    int flags() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_flags;
    }

    int formatAnswer = -1, channelsAnswer = -1, rateAnswer = -1;
    size_t maxRead = 1 << 20;
    // Atomic because the test changes it while the capture thread is reading.
    std::atomic<bool> failReads{false};

private:
    std::mutex m_lock;
    std::vector<int> m_writeEnds;
    int m_opens = 0, m_closes = 0, m_flags = 0;
};

}  // namespace captureTest
