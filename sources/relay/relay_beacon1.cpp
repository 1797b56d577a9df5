/*
 * Takes a stream apart in which audio blocks of fixed length alternate with short metadata blocks.
 * timeSlice runs one step per call: state 0 reads audio, 1 the length byte, 2 the metadata text,
 * after which it returns to 0. Without an interval it stays in state 0. Audio goes to the shared
 * relay ring, which the destructor empties, and titles go to the source manager in URL-encoded
 * form.
 */
#include "sources/relay/relay_beacon1.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/buffers.h"
#include "foundation/logger.h"
#include "foundation/unicode.h"
#include "metadata/metadata_item.h"
#include "metadata/source_id.h"
#include "outputs/source_and_endpoint_manager.h"

std::string relayUrlEncode(const std::string &text) {
    std::string out;
    // Room for the worst case, in which each byte becomes three characters.
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c == '\'' || c == '"') {
            out += "%60";
        } else if (c == '<') {
            out += "%28";
        } else if (c == '>') {
            out += "%29";
        } else {
            // Holds '%', two digits and the NUL. Two digits suffice because c is unsigned: byte
            // 0xE9 gives %E9, where a negative char would print more.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

void relayWriteAudio(const uint8_t *data, uint32_t length, relayLineLimiter &lines) {
    if (length == 0 || !gRelayStreamBuffer) return;
    if (gRelayStreamBuffer->write(data, length) < length) {
        if (sourceAndEndpointManager::currentSource() == sourceID::relay())
            lines.log('E', "[SOURCERELAY] Data arriving too fast. Some has been lost");
        gRelayStreamBuffer->clear();
    }
}

relay_beacon1::relay_beacon1(int metadataInterval)
    : m_metadataInterval(metadataInterval == 0 ? -1 : metadataInterval), m_bufferSize(4081) {
    if (m_metadataInterval != -1) {
        m_bytesToNextBlock = static_cast<uint32_t>(m_metadataInterval);
        // state_GetData may ask for a whole audio block at once, so the buffer grows with the
        // interval: 16000 gives 16000 bytes, while 1000 keeps 4081.
        if (m_metadataInterval > 4081) m_bufferSize = static_cast<uint32_t>(m_metadataInterval);
    }
    // The longest metadata block is 255 x 16 = 4080 bytes, so it and the NUL written behind it fit
    // even the smallest buffer.
    m_buffer.reset(new uint8_t[m_bufferSize + 1]);
    if (gConfig.sourcerelaydebug()) DLOG("[SOURCERELAY] Creating Beacon 1 protocol object");
}

relay_beacon1::~relay_beacon1() {
    if (gConfig.sourcerelaydebug()) DLOG("[SOURCERELAY] Destroying Beacon 1 protocol object");
    if (gRelayStreamBuffer) gRelayStreamBuffer->clear();
    sourceAndEndpointManager::forgetSource(sourceID::relay());
}

relayAction relay_beacon1::timeSlice(int socket) {
    try {
        switch (m_state) {
        case 0: state_GetData(socket); break;
        case 1: state_GetMetadataLength(socket); break;
        case 2: state_GetMetadata(socket); break;
        default: return relayAction::fail("Unknown state in timeSlice");
        }
        return relayAction::waitRead();
    } catch (const std::exception &e) {
        return relayAction::fail(e.what());
    } catch (...) {
        return relayAction::fail("Unknown exception in timeSlice");
    }
}

void relay_beacon1::state_GetData(int socket) {
    m_fill = 0;
    uint32_t got;
    if (m_metadataInterval == -1) {
        got = receive(socket, m_buffer.get(), m_bufferSize);
    } else {
        // Guards the read below, which may fill m_bytesToNextBlock bytes.
        if (m_bytesToNextBlock > m_bufferSize)
            throw std::logic_error("state_GetData Internal error. buffer too small for block " +
                                   std::to_string(m_bytesToNextBlock) + " " + std::to_string(m_bufferSize));
        got = receive(socket, m_buffer.get(), m_bytesToNextBlock);
        // The count carries over between calls: with an interval of 8192, receiving 5000 bytes
        // leaves 3192 to read before the length byte is due.
        m_bytesToNextBlock -= got;
        if (m_bytesToNextBlock == 0) m_state = 1;
    }
    // Tested only after reading, so that dropped audio still counts towards the block and the
    // metadata is found in its place.
    if (!dropsAudio()) relayWriteAudio(m_buffer.get(), got, m_lines);
}

void relay_beacon1::state_GetMetadataLength(int socket) {
    uint8_t len = 0;
    // Nothing has arrived, so the state stays 1 and the next slice tries again.
    if (receive(socket, &len, 1) == 0) return;
    m_fill = 0;
    // A length byte of 3 announces 48 bytes. Zero means no metadata this time, and the next audio
    // block follows at once.
    m_metadataLength = uint32_t(len) * 16;
    if (m_metadataLength > 0) {
        m_state = 2;
    } else {
        m_state = 0;
        m_bytesToNextBlock = static_cast<uint32_t>(m_metadataInterval);
    }
}

void relay_beacon1::state_GetMetadata(int socket) {
    uint32_t got = receive(socket, m_buffer.get() + m_fill, m_metadataLength - m_fill);
    m_fill += got;
    // A block may arrive over several slices; m_fill keeps the position until it is complete.
    if (m_fill < m_metadataLength) return;
    m_buffer[m_metadataLength] = 0;
    // Set before the text is examined, so that the early return for a block without a title still
    // continues with audio.
    m_state = 0;
    m_bytesToNextBlock = static_cast<uint32_t>(m_metadataInterval);

    const std::string block(reinterpret_cast<const char *>(m_buffer.get())); // up to the first NUL
    static const std::string kKey = "StreamTitle='";
    size_t start = block.find(kKey);
    if (start == std::string::npos) return;
    start += kKey.size();
    // Searching for the quote together with the semicolon keeps apostrophes inside titles:
    // StreamTitle='It's on'; gives It's on. If the pair is missing, the rest of the block is
    // taken.
    size_t end = block.find("';", start);
    std::string title = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string encoded = relayUrlEncode(uniString::toLatin1(uniString::utf8(title), false));

    metadataItem item;
    item.m_fileName = uniString::utf8(encoded);
    item.plainTitle() = true;
    m_lines.log('I', "[SOURCERELAY] Relaying metadata (" + relayRemoteText(encoded) + ")");
    sourceAndEndpointManager::setSourceMetadata(item, sourceID::relay(), false);
}
