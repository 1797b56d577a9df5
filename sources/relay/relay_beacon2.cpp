/*
 * Reads a framed stream step by step: timeSlice runs one state per call, searching for the sync
 * byte, collecting the header, then the body. A complete frame goes to handleFrame, which writes
 * audio to the shared relay ring and passes XML to handleMetadata for reassembly. m_buffer and
 * m_fill carry a partly read frame from one call to the next. Frames larger than the buffer are
 * read and thrown away so that the stream stays in step.
 */
#include "sources/relay/relay_beacon2.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/buffers.h"
#include "foundation/logger.h"
#include "metadata/metadata_item.h"
#include "metadata/source_id.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/vesper_frame.h"
#include "sources/relay/relay_beacon1.h"

namespace {
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
} // namespace

uint32_t relay_beacon2::bufferSizeFor(int maxMessageSize) {
    // Widened to 64 bits so that adding 7 cannot overflow for a huge announced size. A size of 0
    // gives 16384 and 20000 gives 20107.
    int64_t frame = int64_t(maxMessageSize) + 7;
    frame = std::min<int64_t>(std::max<int64_t>(frame, 16284), 65542);
    return static_cast<uint32_t>(frame + 100);
}

relay_beacon2::relay_beacon2(int maxMessageSize)
    : m_bufferSize(bufferSizeFor(maxMessageSize)), m_buffer(new uint8_t[m_bufferSize]) {
    if (gConfig.sourcerelaydebug()) DLOG("[SOURCERELAY] Creating Beacon 2 protocol object");
}

relay_beacon2::~relay_beacon2() {
    if (gConfig.sourcerelaydebug()) DLOG("[SOURCERELAY] Destroying Beacon 2 protocol object");
    if (gRelayStreamBuffer) gRelayStreamBuffer->clear();
    sourceAndEndpointManager::forgetSource(sourceID::relay());
}

relayAction relay_beacon2::timeSlice(int socket) {
    try {
        switch (m_state) {
        case 0: state_SyncSearch(socket); break;
        case 1: state_GetHeader(socket); break;
        case 2: state_GetBody(socket); break;
        default: return relayAction::fail("Unknown state in timeSlice");
        }
        return relayAction::waitRead();
    } catch (const std::exception &e) {
        return relayAction::fail(e.what());
    } catch (...) {
        return relayAction::fail("Unknown exception in timeSlice");
    }
}

void relay_beacon2::state_SyncSearch(int socket) {
    // Reads a single byte at a time, so that nothing behind the sync byte is consumed and the
    // header can continue from index 1.
    if (receive(socket, m_buffer.get(), 1) == 0) return;
    if (m_buffer[0] == kVespSync) {
        m_fill = 1;
        m_state = 1;
    } else {
        m_fill = 0;
        m_lines.log('W', "[SOURCERELAY] Sync search");
    }
}

void relay_beacon2::state_GetHeader(int socket) {
    m_fill += receive(socket, m_buffer.get() + m_fill, kVespHeaderSize - m_fill);
    if (m_fill < kVespHeaderSize) return;
    m_state = 2;
    // The 7 bytes around the payload are the six of the header and the one that follows the
    // payload.
    const uint32_t frame = vespHeaderLength(m_buffer.get()) + 7;
    if (frame > m_bufferSize) {
        // Cannot be held: its bytes are read in pieces and dropped; the stream goes on.
        m_skipRemaining = frame - m_fill;
        m_lines.log('W', "[SOURCERELAY] Frame of " + std::to_string(frame) + " bytes exceeds the buffer of " +
                             std::to_string(m_bufferSize) + " bytes; skipped");
    }
}

void relay_beacon2::state_GetBody(int socket) {
    if (m_skipRemaining > 0) {
        // Each piece overwrites the buffer from the start, header included; m_skipRemaining alone
        // knows how much is left.
        m_skipRemaining -= receive(socket, m_buffer.get(), std::min(m_skipRemaining, m_bufferSize));
        if (m_skipRemaining == 0) {
            m_fill = 0;
            m_state = 0;
        }
        return;
    }
    // The header stays at the front of the buffer while the body is collected, so the length can
    // be read again on each call.
    const uint32_t n = vespHeaderLength(m_buffer.get());
    m_fill += receive(socket, m_buffer.get() + m_fill, n + 7 - m_fill);
    // Also waits for the byte after the payload, even when the payload is empty; otherwise the
    // next sync search would begin on it.
    if (m_fill < n + 7) return;
    m_fill = 0;
    m_state = 0;
    // The payload pointer leads into m_buffer and holds only until the next receive, so handlers
    // must copy what they keep.
    handleFrame(vespHeaderType(m_buffer.get()), m_buffer.get() + kVespHeaderSize, n);
}

void relay_beacon2::handleFrame(uint16_t type, const uint8_t *payload, uint32_t length) {
    if (vespIsAudioType(type)) {
        if (!dropsAudio()) relayWriteAudio(payload, length, m_lines);
    } else if (type == vespType::METADATAXML || type == vespType::METADATAXMLNEW) {
        handleMetadata(type, payload, length);
    } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", type);
        m_lines.log('W', std::string("[SOURCERELAY] Unsupported packet type ") + hex);
    }
}

void relay_beacon2::handleMetadata(uint16_t type, const uint8_t *payload, uint32_t length) {
    if (length < kVespChunkHeaderSize) {
        m_lines.log('E', "[SOURCERELAY] Metadata packet size is too small");
        return;
    }
    // Each type has its own record, so fragments of the two kinds may alternate without disturbing
    // each other.
    metadataRecord &rec = m_records[type];
    const uint16_t id = be16(payload), span = be16(payload + 2), index = be16(payload + 4);
    // Caps the number of slots a packet can make the record allocate. Fragment indexes count from
    // 1.
    if (span == 0 || span > 32) {
        m_lines.log('E', "[SOURCERELAY] Metadata has out of range span " + std::to_string(span));
        return;
    }
    if (index == 0 || index > 32) {
        m_lines.log('E', "[SOURCERELAY] Metadata index is out of range " + std::to_string(index));
        return;
    }
    if (index > span) {
        m_lines.log('E', "[SOURCERELAY] Metadata index is greater than span " + std::to_string(span) + "/" +
                             std::to_string(index));
        return;
    }
    // Starts afresh when the span or id changes, or when the slot is already filled. A finished
    // document keeps its slots, so a repeat is collected anew: after 1/2 and 2/2, another 1/2
    // clears both and waits for 2/2. The size tests come first so that the slot access stays in
    // range.
    if (rec.m_fragments.size() != span || rec.m_id != id || index > rec.m_fragments.size() ||
        rec.m_fragments[index - 1])
        rec.m_fragments.clear();
    rec.m_id = id;
    rec.m_fragments.resize(span);
    // Strips zero bytes from the end of the text, stopping at the six-byte fragment header so that
    // the length below cannot go negative.
    uint32_t end = length;
    while (end > 6 && payload[end - 1] == 0) --end;
    rec.m_fragments[index - 1] =
        std::make_unique<std::string>(reinterpret_cast<const char *>(payload + 6), end - 6);
    std::string xml;
    for (const auto &f : rec.m_fragments) {
        // A slot is still empty, so the document waits for more packets. Fragments may arrive in
        // any order, since they are joined by slot.
        if (!f) return;
        xml += *f;
    }
    m_lines.log('I', "[SOURCERELAY] Relaying metadata." + relayRemoteText(xml));
    metadataItem item;
    item.m_xml = uniString::utf8(xml);
    if (type == vespType::METADATAXML)
        item.fromMetadataXml() = true;
    else
        item.fromMetadataXmlNew() = true;
    sourceAndEndpointManager::setSourceMetadata(item, sourceID::relay(), false);
}
