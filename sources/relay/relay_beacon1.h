// The ICY relay: reads a first-generation stream after its response headers. Audio goes
// into the relay ring; with a metadata interval M, every M audio bytes are followed by
// a length byte L and L x 16 bytes of metadata text whose StreamTitle becomes the
// relay's plain title.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sources/relay/relay_connection.h"
#include "sources/relay/relay_lines.h"

// ASCII letters and digits stay; ' and " become %60, < %28, > %29; every other byte
// '%' and two upper-case hex digits.
std::string relayUrlEncode(const std::string &text);

class relay_beacon1 : public microRelay {
public:
    // metadataInterval 0 (header missing) means none, as -1 does. The caller has
    // refused intervals above the relay's limit.
    explicit relay_beacon1(int metadataInterval);
    // Empties the relay ring and drops the relay's stored title.
    ~relay_beacon1() override;

    relayAction timeSlice(int socket) override;

    uint32_t bufferSize() const { return m_bufferSize; }

private:
    void state_GetData(int socket);
    void state_GetMetadataLength(int socket);
    void state_GetMetadata(int socket);

    uint32_t m_bytesToNextBlock = 0;
    int m_metadataInterval;
    int m_state = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    uint32_t m_bufferSize;
    uint32_t m_fill = 0;
    uint32_t m_metadataLength = 0;
};

// Shared by both protocol objects: writes audio to the relay ring; when it does not
// all fit the ring is emptied, with an error line only while the relay is on air.
void relayWriteAudio(const uint8_t *data, uint32_t length, relayLineLimiter &lines);
