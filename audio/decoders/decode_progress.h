// The progress rule of file decoding, shared by every loop that drives a file decoder
// (the decode thread's playlist step, the replay-gain calculator, the special-file
// converter): each diskDecode call must bring PCM to the sink or the end of the file
// within a bounded number of calls. A decoder that keeps answering "more" without ever
// delivering would otherwise hold its thread for ever (and with the decode thread,
// every output).
//
// The caller keeps a running count of the PCM bytes its sink received and hands each
// call's result to judge:
//
//     fileDecodeProgress progress(path, deliveredBytes);
//     while (progress.judge(decoder->diskDecode())) ...
#pragma once

#include <cstdint>
#include <string>

class fileDecodeProgress {
public:
    // Calls in a row without PCM before a file is given up. A call that delivers
    // nothing still moves at least the next 64 KiB of the file into the codec, so this
    // passes 16 MiB of bytes that decode to nothing; stalled calls cost microseconds.
    static constexpr int kMaxCallsWithoutPcm = 256;

    // delivered: the caller's running count of PCM bytes its sink received; it must
    // outlive this object.
    fileDecodeProgress(const std::string &path, const uint64_t &delivered);

    // Judges one diskDecode call by its result and returns that result. Throws
    // std::runtime_error naming the file when kMaxCallsWithoutPcm calls in a row gave
    // neither PCM nor the end of the file.
    bool judge(bool more);

private:
    std::string m_path;
    const uint64_t &m_delivered;
    uint64_t m_seen;
    int m_callsWithoutPcm = 0;
};
