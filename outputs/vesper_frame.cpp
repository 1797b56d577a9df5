/*
 * Builds and reads the frames, text replies and metadata chunks of the Vesper protocol, and
 * enciphers credentials with XTEA. Outgoing data passes through vespFormMessage, which puts the
 * header before the payload and a zero byte after it; a title document is first cut by
 * vespMetadataChunks, whose results are payloads still to be framed. On the way in,
 * vespStrictBytesWanted tells a receiver how much to read, vespParseReply turns a complete frame
 * into fields, and vespChunkAssembler joins chunk payloads, holding partial documents between
 * calls. Malformed input is reported by std::runtime_error.
 */
#include "outputs/vesper_frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "foundation/utilities.h"

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void putBe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}
// Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of 0x80
// or more shifted by 24 would run into the sign bit.
uint32_t be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

constexpr uint32_t kXteaDelta = 0x9E3779B9;

} // namespace

const char *vespMessageTypeName(vespMessageType type) {
    switch (type) {
    case vespType::AUTHENTICATIONREQUEST: return "AUTHENTICATIONREQUEST";
    case vespType::BROADCASTSETUP: return "BROADCASTSETUP";
    case vespType::NEGOTIATEBUFFERSIZE: return "NEGOTIATEBUFFERSIZE";
    case vespType::STANDBY: return "STANDBY";
    case vespType::TERMINATE: return "TERMINATE";
    case vespType::FLUSHCACHEDMETADATA: return "FLUSHCACHEDMETADATA";
    case vespType::LISTENERAUTHENTICATION: return "LISTENERAUTHENTICATION";
    case vespType::MAX_PAYLOAD_SIZE: return "MAX_PAYLOAD_SIZE";
    case vespType::CIPHER: return "CIPHER";
    case vespType::MSGMIMETYPE: return "MSGMIMETYPE";
    case vespType::FILETRANSFERBEGIN: return "FILETRANSFERBEGIN";
    case vespType::FILETRANSFERDATA: return "FILETRANSFERDATA";
    case vespType::ICYNAME: return "ICYNAME";
    case vespType::ICYGENRE: return "ICYGENRE";
    case vespType::ICYURL: return "ICYURL";
    case vespType::ICYPUB: return "ICYPUB";
    case vespType::METADATAXML: return "METADATAXML";
    case vespType::METADATAXMLNEW: return "METADATAXMLNEW";
    case vespType::MP3_DATA: return "MP3_DATA";
    case vespType::VLB_DATA: return "VLB_DATA";
    case vespType::AACP_DATA: return "AACP_DATA";
    default: return "";
    }
}

void vespWriteHeader(uint8_t out[kVespHeaderSize], vespMessageType type, uint16_t length) {
    out[0] = kVespSync;
    out[1] = 0;
    putBe16(out + 2, type);
    putBe16(out + 4, length);
}

std::string vespFormMessage(vespMessageType type, const void *payload, size_t length) {
    // Must come before the cast to uint16_t below, which would silently cut a larger length down
    // to its low 16 bits and make the header disagree with the payload.
    if (length > kVespMaxPayload)
        throw std::runtime_error(std::string("formMessage") + " message payload " + tos(length) + " is too big");
    uint8_t header[kVespHeaderSize];
    vespWriteHeader(header, type, static_cast<uint16_t>(length));
    std::string frame(reinterpret_cast<const char *>(header), kVespHeaderSize);
    // With length 0 the payload pointer is not touched, so it may be null; the frame is then seven
    // bytes, header and terminator.
    if (length) frame.append(static_cast<const char *>(payload), length);
    frame.push_back('\0');
    return frame;
}

std::string vespFormMessage(vespMessageType type, const std::string &payload) {
    return vespFormMessage(type, payload.data(), payload.size());
}

// Both header readers index straight into the buffer, so the caller must already hold six bytes.
vespMessageType vespHeaderType(const uint8_t *header) { return be16(header + 2); }
uint32_t vespHeaderLength(const uint8_t *header) { return be16(header + 4); }

// Meant to be called again after every receive. For a 10-byte payload: held 0 gives 6, held 6
// gives 17 - 6 = 11, and held 17 checks the terminator and gives 0. Asking for the header alone
// first is what keeps a reader from taking bytes of the following frame.
uint32_t vespStrictBytesWanted(const uint8_t *frame, uint32_t held) {
    // Nothing in the frame is looked at until the whole header is held, so a wrong sync byte is
    // reported only then.
    if (held < kVespHeaderSize) return kVespHeaderSize - held;
    if (frame[0] != kVespSync) throw std::runtime_error("Bad packet. no sync byte");
    const uint32_t length = vespHeaderLength(frame);
    if (length > kVespMaxPayload) throw std::runtime_error("Payload is larger than allowed maximum");
    const uint32_t total = length + 7;
    if (held < total) return total - held;
    if (frame[total - 1] != 0) throw std::runtime_error("Packet is not null terminated");
    return 0;
}

vespReply vespParseReply(const uint8_t *frame, size_t length) {
    if (length < kVespHeaderSize) throw std::runtime_error("Vesper response message is too short");
    const uint32_t payloadLength = vespHeaderLength(frame);
    // The 7 is the six header bytes plus the terminator. This check must precede the terminator
    // test, which reads at an offset taken from the header.
    if (length < static_cast<size_t>(payloadLength) + 7)
        throw std::runtime_error("Vesper response message is shorter than header indicates");
    if (frame[kVespHeaderSize + payloadLength] != 0)
        throw std::runtime_error("Vesper response message is not null terminated");
    vespReply r;
    r.type = vespHeaderType(frame);
    r.fields = vespSplitFields(vespPayloadText(frame + kVespHeaderSize, payloadLength));
    return r;
}

// memchr is skipped for an empty payload, and the search is bounded by length, so the payload
// needs no terminator of its own.
std::string vespPayloadText(const uint8_t *payload, size_t length) {
    const void *nul = length ? std::memchr(payload, 0, length) : nullptr;
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - payload) : length;
    return std::string(reinterpret_cast<const char *>(payload), n);
}

// "ACK:128" is cut into "ACK" and "128" and then gets an empty field, while "ACK:128:" gets its
// empty field from the cut after the last colon. Both forms thus give the same three fields, and
// the result has at least one field even for an empty text.
std::vector<std::string> vespSplitFields(const std::string &text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
        fields.push_back(text.substr(start, colon - start));
    // After a trailing colon, start equals the text size; substr accepts that position and returns
    // an empty string.
    fields.push_back(text.substr(start));
    // A text that does not end with ':' still has an empty last field.
    if (!text.empty() && text.back() != ':') fields.emplace_back();
    return fields;
}

void vespWriteChunkHeader(uint8_t out[kVespChunkHeaderSize], const vespChunkHeader &h) {
    putBe16(out, h.id);
    putBe16(out + 2, h.span);
    putBe16(out + 4, h.index);
}

std::vector<std::string> vespMetadataChunks(const std::string &document, uint32_t maxPayload) {
    std::vector<std::string> chunks;
    if (maxPayload > kVespMaxPayload) maxPayload = kVespMaxPayload;
    // Also protects the next two lines: a smaller maxPayload would wrap the unsigned subtraction,
    // and an equal one would divide by zero.
    if (document.empty() || maxPayload <= kVespChunkHeaderSize) return chunks;
    const size_t room = maxPayload - kVespChunkHeaderSize;
    // Division rounded up. With maxPayload 16377, room is 16371, so a document of 20000 bytes
    // gives 36370 / 16371 = 2 chunks, carrying 16371 and 3629 bytes.
    const size_t count = (document.size() + room - 1) / room;
    // A document that is too long is refused as a whole, not truncated. The limit also keeps count
    // well inside the 16-bit span field.
    if (count > kVespMaxChunks) return chunks;
    for (size_t i = 0; i < count; ++i) {
        uint8_t header[kVespChunkHeaderSize];
        vespWriteChunkHeader(header, {1, static_cast<uint16_t>(count), static_cast<uint16_t>(i + 1)});
        std::string chunk(reinterpret_cast<const char *>(header), kVespChunkHeaderSize);
        // append stops at the end of the document, so the last chunk may be shorter than room.
        chunk.append(document, i * room, room);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// All checks run before any member changes, which is why a rejected chunk leaves a half-collected
// document intact. Chunks may arrive in any order: with span 3, indexes 3, 1, 2 return false,
// false, true, and the parts are still joined as 1, 2, 3.
bool vespChunkAssembler::add(const uint8_t *payload, size_t length) {
    if (length < kVespChunkHeaderSize) throw std::runtime_error("Metadata packet size is too small");
    const uint16_t id = be16(payload), span = be16(payload + 2), index = be16(payload + 4);
    if (span < 1 || span > kVespMaxChunks) throw std::runtime_error("Metadata has out of range span " + tos(span));
    if (index < 1 || index > kVespMaxChunks) throw std::runtime_error("Metadata index is out of range " + tos(index));
    if (index > span) throw std::runtime_error("Metadata index is greater than span " + tos(index));

    // Starting over drops the parts collected so far but leaves m_document alone, so the previous
    // complete document stays readable until the next one is finished.
    if (!m_started || id != m_id || span != m_span) {
        m_started = true;
        m_id = id;
        m_span = span;
        m_held = 0;
        m_parts.assign(span, std::string());
        m_have.assign(span, false);
    }
    // Data consisting only of NUL bytes shrinks to an empty part, which still counts as received.
    size_t n = length - kVespChunkHeaderSize;
    const uint8_t *data = payload + kVespChunkHeaderSize;
    while (n > 0 && data[n - 1] == 0) --n;
    m_parts[index - 1].assign(reinterpret_cast<const char *>(data), n);
    // Counting an index once is what makes m_held reliable: a repeated chunk must not complete the
    // document while another index is still absent.
    if (!m_have[index - 1]) {
        m_have[index - 1] = true;
        ++m_held;
    }
    if (m_held < m_span) return false;

    m_document.clear();
    for (const std::string &p : m_parts) m_document += p;
    // The next chunk begins a new document, even one with the same id and span.
    m_started = false;
    m_parts.clear();
    m_have.clear();
    m_held = 0;
    return true;
}

// Unlike the restart inside add(), this also forgets the last completed document.
void vespChunkAssembler::reset() {
    m_started = false;
    m_id = m_span = 0;
    m_held = 0;
    m_parts.clear();
    m_have.clear();
    m_document.clear();
}

// The map is built on the first call and lives until the program ends, so callers may keep the
// reference. "aac" and "aacp" share one message type here, though their MIME types in the next
// function differ.
const std::map<uniString::utf8, uint16_t> &vespAudioTypeByEncoder() {
    static const std::map<uniString::utf8, uint16_t> m{{"mp3", vespType::MP3_DATA},
                                                         {"mpeg", vespType::MP3_DATA},
                                                         {"aacp", vespType::AACP_DATA},
                                                         {"aac", vespType::AACP_DATA},
                                                         {"vlb", vespType::VLB_DATA}};
    return m;
}

const std::map<uniString::utf8, std::string> &vespMimeTypeByEncoder() {
    static const std::map<uniString::utf8, std::string> m{{"mp3", "audio/mpeg"},
                                                            {"mpeg", "audio/mpeg"},
                                                            {"aacp", "audio/aacp"},
                                                            {"aac", "audio/aac"},
                                                            {"vlb", "audio/vlb"}};
    return m;
}

std::string vespFileTransferBeginPayload(int fileType, uint64_t length) {
    return std::string(fileType == 1 ? "intro:" : "backup:") + tos(length);
}

// Works in place on the two halves of a block, with arithmetic modulo 2^32. The sum moves between
// the two half-steps, so they pick key words differently: in the first cycle sum is 0 and v0 uses
// key[0], then sum is 0x9E3779B9, whose bits 11 and 12 select key[3] for v1.
void xteaEncipher(uint32_t v[2], const uint32_t key[4], unsigned cycles) {
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += kXteaDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void xteaDecipher(uint32_t v[2], const uint32_t key[4], unsigned cycles) {
    // Starts from the sum that enciphering ended with, reduced modulo 2^32, and then undoes the
    // half-steps in reverse order. The same number of cycles must be used in both directions.
    uint32_t v0 = v[0], v1 = v[1], sum = static_cast<uint32_t>(kXteaDelta * cycles);
    for (unsigned i = 0; i < cycles; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kXteaDelta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

// The text "abc" gives key[0] = 0x61626300 and zero in the other three words. The length test
// avoids handing memcpy a null pointer when the key text is empty.
void vespKeyWords(const uint8_t *keyText, size_t length, uint32_t key[4]) {
    uint8_t keyBytes[16] = {};
    if (length) std::memcpy(keyBytes, keyText, std::min<size_t>(length, 16));
    for (int i = 0; i < 4; ++i) key[i] = be32(keyBytes + 4 * i);
}

std::string vespEncodeCredential(const std::vector<uint8_t> &keyText, const std::string &text) {
    uint32_t key[4];
    vespKeyWords(keyText.data(), keyText.size(), key);

    std::string out;
    // Rounds up to whole blocks of 16 digits: 9 characters need 2 blocks, so 32 digits.
    out.reserve((text.size() + 7) / 8 * 16);
    for (size_t at = 0; at < text.size(); at += 8) {
        uint8_t block[8] = {};
        // The last block copies just the bytes that remain; the rest of the block keeps the zeros
        // it was initialised with.
        std::memcpy(block, text.data() + at, std::min<size_t>(8, text.size() - at));
        uint32_t v[2] = {be32(block), be32(block + 4)};
        xteaEncipher(v, key, 32);
        char hex[17];
        // The fixed width keeps leading zeros, so a block cannot come out shorter than 16 digits.
        // snprintf also writes a terminator, hence 17 bytes in hex and 16 appended.
        std::snprintf(hex, sizeof hex, "%08x%08x", v[0], v[1]);
        out.append(hex, 16);
    }
    return out;
}
