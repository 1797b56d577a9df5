/*
 * Turns a stalled decoder into an exception by comparing the caller's running byte count with its
 * value at the last progress.
 */
#include "audio/decoders/decode_progress.h"

#include <stdexcept>

#include "foundation/utilities.h"

fileDecodeProgress::fileDecodeProgress(const std::string &path, const uint64_t &delivered)
    : m_path(path), m_delivered(delivered), m_seen(delivered) {}

bool fileDecodeProgress::judge(bool more) {
    // m_delivered refers to the caller's counter, so it already includes this call's PCM. The end
    // of the file is no stall, even without PCM.
    if (!more || m_delivered != m_seen) {
        m_seen = m_delivered;
        m_callsWithoutPcm = 0;
        return more;
    }
    if (++m_callsWithoutPcm >= kMaxCallsWithoutPcm)
        throw std::runtime_error(namingFile("Decoder made no progress: " + std::to_string(kMaxCallsWithoutPcm) +
                                                " calls in a row without audio or end of file",
                                            m_path));
    return more;
}
