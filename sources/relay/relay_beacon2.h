// The Vesper relay: reads a second-generation stream of frames
//     0x5A, any byte, type (16-bit big-endian), payload length N (16-bit big-endian),
//     N payload bytes, any byte
// after its response headers. Audio frames (type 0x7000 and up) go into the relay ring;
// XML title documents (0x3901, 0x3902), sent in fragments of up to 32, are put
// together and handed to the outputs; other frames are skipped with a warning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sources/relay/relay_connection.h"
#include "sources/relay/relay_lines.h"

// One document being collected: its id and a slot per fragment.
struct metadataRecord {
    uint16_t m_id = 0;
    std::vector<std::unique_ptr<std::string>> m_fragments;
};

class relay_beacon2 : public microRelay {
public:
    // The server's announced largest message ("vesper-max-msg"; 0 when missing).
    explicit relay_beacon2(int maxMessageSize);
    // Empties the relay ring, drops the relay's stored title and the fragments.
    ~relay_beacon2() override;

    relayAction timeSlice(int socket) override;

    // min(max(m + 7, 16284), 65542) + 100: every frame (at most 65542 bytes) fits.
    static uint32_t bufferSizeFor(int maxMessageSize);
    uint32_t bufferSize() const { return m_bufferSize; }

private:
    void state_SyncSearch(int socket);
    void state_GetHeader(int socket);
    void state_GetBody(int socket);
    void handleFrame(uint16_t type, const uint8_t *payload, uint32_t length);
    void handleMetadata(uint16_t type, const uint8_t *payload, uint32_t length);

    int m_state = 0;
    uint32_t m_bufferSize;
    std::unique_ptr<uint8_t[]> m_buffer;
    uint32_t m_fill = 0;
    std::map<uint16_t, metadataRecord> m_records;
    // Bytes of a frame too long for the buffer still to be skipped.
    uint32_t m_skipRemaining = 0;
};
