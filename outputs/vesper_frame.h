// The Vesper wire format, shared by everything that speaks it: the broadcaster that
// streams to a server, the DJ listener and the relay that read it. Free-standing on
// purpose: no state beyond the chunk assembler, no sockets, no logging.
//
// A frame is
//     0x5A, 0x00, type (16-bit big-endian), payload length L (16-bit big-endian),
//     L payload bytes, 0x00
// so L + 7 bytes, at most 16384 (L at most 16377). Replies to set-up requests carry
// fields separated by ':' (first "ACK" or "NAK", then a reason or a value). Title
// documents travel in metadata chunks of up to 32 per document, each with a six-byte
// header (document id, span, index; 16-bit big-endian).
//
// The readers throw std::runtime_error with the texts the peers and logs rely on;
// nothing here trusts a length it has not checked against what is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/unicode.h"

using vespMessageType = uint16_t;

namespace vespType {
constexpr vespMessageType AUTHENTICATIONREQUEST = 0x1001;
constexpr vespMessageType BROADCASTSETUP = 0x1002;
constexpr vespMessageType NEGOTIATEBUFFERSIZE = 0x1003;
constexpr vespMessageType STANDBY = 0x1004;
constexpr vespMessageType TERMINATE = 0x1005;
constexpr vespMessageType FLUSHCACHEDMETADATA = 0x1006;
constexpr vespMessageType LISTENERAUTHENTICATION = 0x1007;
constexpr vespMessageType MAX_PAYLOAD_SIZE = 0x1008;
constexpr vespMessageType CIPHER = 0x1009;
constexpr vespMessageType MSGMIMETYPE = 0x1040;
constexpr vespMessageType FILETRANSFERBEGIN = 0x1050;
constexpr vespMessageType FILETRANSFERDATA = 0x1051;
constexpr vespMessageType ICYNAME = 0x1100;
constexpr vespMessageType ICYGENRE = 0x1101;
constexpr vespMessageType ICYURL = 0x1102;
constexpr vespMessageType ICYPUB = 0x1103;
constexpr vespMessageType METADATAXML = 0x3901;
constexpr vespMessageType METADATAXMLNEW = 0x3902;
constexpr vespMessageType MP3_DATA = 0x7000;
constexpr vespMessageType VLB_DATA = 0x8000;
constexpr vespMessageType AACP_DATA = 0x8003;
} // namespace vespType

// The name of a known type ("AUTHENTICATIONREQUEST", "MP3_DATA", ...), "" for others.
const char *vespMessageTypeName(vespMessageType type);
// Every type of 0x7000 or above carries audio.
inline bool vespIsAudioType(vespMessageType type) { return type >= 0x7000; }

constexpr uint8_t kVespSync = 0x5A;
constexpr uint32_t kVespHeaderSize = 6;
constexpr uint32_t kVespMaxPayload = 16377;
constexpr uint32_t kVespMaxFrame = kVespMaxPayload + 7; // 16384
constexpr uint32_t kVespChunkHeaderSize = 6;
constexpr uint32_t kVespMaxChunks = 32;

// Writing. The six header bytes of a frame of `type` with `length` payload bytes (the
// caller has checked the length).
void vespWriteHeader(uint8_t out[kVespHeaderSize], vespMessageType type, uint16_t length);
// A whole frame. A payload above 16377 bytes throws "formMessage message payload N is
// too big".
std::string vespFormMessage(vespMessageType type, const void *payload, size_t length);
std::string vespFormMessage(vespMessageType type, const std::string &payload);

// Reading a header: type and payload length of the six bytes at `header`.
vespMessageType vespHeaderType(const uint8_t *header);
uint32_t vespHeaderLength(const uint8_t *header);

// The strict reader, one step at a time: with `held` bytes of a frame at `frame`, how
// many more to receive (never beyond this frame), 0 when the frame is complete.
// Throws "Bad packet. no sync byte", "Payload is larger than allowed maximum" (decided
// from the header alone, before any payload is asked for) or "Packet is not null
// terminated".
uint32_t vespStrictBytesWanted(const uint8_t *frame, uint32_t held);

// A reply, as a request's sender reads it.
struct vespReply {
    vespMessageType type = 0;
    std::vector<std::string> fields;
};
// Checks a received frame of `length` bytes and splits its payload: "Vesper response
// message is too short", "Vesper response message is shorter than header indicates",
// "Vesper response message is not null terminated".
vespReply vespParseReply(const uint8_t *frame, size_t length);
// A text payload: the bytes up to the first NUL, or all of them.
std::string vespPayloadText(const uint8_t *payload, size_t length);
// The text cut at every ':'; when it does not end with ':' an empty field follows, so
// "ACK" gives {"ACK", ""}, "NAK:Parse error" {"NAK", "Parse error", ""}, "" {""}.
std::vector<std::string> vespSplitFields(const std::string &text);

// Metadata chunks.
struct vespChunkHeader {
    uint16_t id = 0;
    uint16_t span = 0;
    uint16_t index = 0;
};
void vespWriteChunkHeader(uint8_t out[kVespChunkHeaderSize], const vespChunkHeader &h);
// The chunk payloads (header and data) of a document for a negotiated maximum payload:
// ceil(D / (P - 6)) chunks, id 1, in index order. Empty when the document does not fit
// in 32 chunks, is empty, or P leaves no room for data.
std::vector<std::string> vespMetadataChunks(const std::string &document, uint32_t maxPayload);

// Collects the chunks of one document as a reader receives them.
class vespChunkAssembler {
public:
    // Takes one chunk payload; true when it completed a document (then in document()).
    // Throws "Metadata packet size is too small", "Metadata has out of range span S",
    // "Metadata index is out of range I", "Metadata index is greater than span I"
    // and keeps what it held. A chunk whose id or span differs from those held starts
    // the document afresh; NUL bytes at the end of a chunk's data are dropped; a
    // repeated index replaces the earlier chunk.
    bool add(const uint8_t *payload, size_t length);
    // The last completed document.
    const std::string &document() const { return m_document; }
    void reset();

private:
    bool m_started = false;
    uint16_t m_id = 0;
    uint16_t m_span = 0;
    uint32_t m_held = 0;
    std::vector<std::string> m_parts;
    std::vector<bool> m_have;
    std::string m_document;
};

// Encoder type (lower case) to audio message type and to MIME type.
const std::map<uniString::utf8, uint16_t> &vespAudioTypeByEncoder();
const std::map<uniString::utf8, std::string> &vespMimeTypeByEncoder();

// FILETRANSFERBEGIN: "intro:" (fileType 1) or "backup:" (any other) and the length in
// decimal; length 0 asks the server to clear that file.
std::string vespFileTransferBeginPayload(int fileType, uint64_t length);

// XTEA, 64-bit block, 128-bit key, `cycles` cycles (32 in the protocol).
void xteaEncipher(uint32_t v[2], const uint32_t key[4], unsigned cycles);
void xteaDecipher(uint32_t v[2], const uint32_t key[4], unsigned cycles);
// The XTEA key of a cipher key text: its first 16 bytes (zero bytes appended to a
// shorter text) as four big-endian words.
void vespKeyWords(const uint8_t *keyText, size_t length, uint32_t key[4]);
// A credential as Vesper 2.1 sends it: the key text padded with zero bytes to 16 (only
// the first 16 count) is the key; the text, padded with zero bytes to a multiple of 8,
// is enciphered block by block, each block written as 16 lowercase hex digits. An
// empty text gives "".
std::string vespEncodeCredential(const std::vector<uint8_t> &keyText, const std::string &text);
