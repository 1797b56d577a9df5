/*
 * Turns the tag bytes of an open audio file into entries of a metadata object. readId3Tags tries
 * the ID3v2 path first: it checks the tag header, reads one frame's header and data at a time,
 * lets processFrame pick the field layout and decodeId3Text cut the data into strings for
 * createMetaValue. The ID3v1 path slices one fixed block and stores its fields under frame ids as
 * well. The reads share the FILE position, so header, extra bytes and data must be read in that
 * order. Frame data is read whole before decoding, which lets the loop go on after a frame that
 * throws.
 */
#include "metadata/id3_reader.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/url.h"

namespace {

using uniString::utf8;

// Tells whether a date part can be cut by position: exactly four ASCII digits, so "1999" passes
// while "99" and an empty text do not.
bool fourDigits(const utf8 &s) {
    if (s.size() != 4) return false;
    for (unsigned char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads the frame data field by field. pos/rem: the read position and the bytes left.
class fieldReader {
public:
    // Keeps a reference to d, so the vector must outlive the reader and stay unchanged while
    // fields are read.
    explicit fieldReader(const std::vector<unsigned char> &d) : m_d(d), m_rem(d.size()) {}

    size_t remaining() const { return m_rem; }

    // Makes no bounds check of its own: the caller must know that bytes are left, as the loops in
    // decodeId3Text and counter do.
    unsigned char byte() {
        const unsigned char c = m_d[m_pos];
        consume(1);
        return c;
    }

    // An 8-bit text up to its zero byte; all that is left when there is none.
    utf8 latin1() {
        const size_t n = zeroByteAt();
        uniString::utf32 u;
        uniString::latin1ToUtf32(m_d.data() + m_pos, n, u);
        // Steps over the zero byte too, but not past the end: "AB" without a zero byte gives n = 2
        // and m_rem = 2, so 2 bytes are taken, not 3.
        consume(std::min(n + 1, m_rem));
        return uniString::toUtf8(u, false);
    }

    utf8 utf8Text() {
        const size_t n = zeroByteAt();
        uniString::utf32 u;
        uniString::utf8ToUtf32(m_d.data() + m_pos, n, u, false);
        consume(std::min(n + 1, m_rem));
        return uniString::toUtf8(u, false);
    }

    // UTF-16 up to a zero unit; littleEndian is the order until a mark says otherwise.
    utf8 utf16Text(bool littleEndian) {
        // An odd last byte makes no unit. With 5 bytes left there are 2 units, and if neither is
        // zero all 5 bytes are consumed, so the stray byte cannot keep a repeating field going.
        const size_t units = m_rem / 2;
        std::vector<uint16_t> text;
        size_t n = 0;
        bool terminated = false;
        for (; n < units; ++n) {
            const uint16_t u = uint16_t(m_d[m_pos + 2 * n]) | uint16_t(m_d[m_pos + 2 * n + 1]) << 8;
            if (u == 0) {
                terminated = true;
                break;
            }
            text.push_back(u);
        }
        uniString::utf32 out;
        // The units were assembled as little-endian values; on this (little-endian)
        // host that is host order.
        uniString::utf16ToUtf32(text.data(), text.size(), out, littleEndian, false);
        // A zero unit at index n costs 2 * (n + 1) bytes: two units of text and the terminator
        // take 6.
        consume(terminated ? 2 * (n + 1) : m_rem);
        return uniString::toUtf8(out, false);
    }

    // A byte outside "0" to "z" gives an empty text instead of an error. The three bytes are
    // consumed either way and the empty text still takes its place in the list, so the fields
    // after it keep their positions.
    utf8 language() {
        if (m_rem < 3) throw std::runtime_error("not enough data");
        utf8 r;
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            const unsigned char c = m_d[m_pos + i];
            if (c < '0' || c > 'z') ok = false;
            r += c;
        }
        consume(3);
        return ok ? r : utf8();
    }

    // Takes all the bytes left, so it can only end a layout. The bytes 01 02 give 1 * 256 + 2 =
    // 258; beyond eight bytes the highest ones are shifted out of the 64 bits.
    utf8 counter() {
        uint64_t v = 0;
        while (m_rem) v = (v << 8) | byte();
        return utf8(std::to_string(v));
    }

    utf8 base64() {
        std::string out;
        base64Encode(m_d.data() + m_pos, m_rem, out);
        consume(m_rem);
        return utf8(out);
    }

private:
    size_t zeroByteAt() const {
        const void *z = std::memchr(m_d.data() + m_pos, 0, m_rem);
        return z ? static_cast<const unsigned char *>(z) - (m_d.data() + m_pos) : m_rem;
    }
    // n must not exceed m_rem, which is unsigned and would wrap round to a huge count. m_pos +
    // m_rem stays equal to the size of the data.
    void consume(size_t n) {
        m_pos += n;
        m_rem -= n;
    }

    const std::vector<unsigned char> &m_d;
    size_t m_pos = 0;
    size_t m_rem;
};

void putText(metadata &tags, const std::string &id, const utf8 &text) {
    tags.put(id, createMetaValue(frameKindMap(), id, {text}));
}

// Each version's date frames made from the other's, so that readers of either find them.
void fillInDates(metadata &tags) {
    // The parts are cut by position, hence the digit checks. TYER 1999, TDAT 2512 and TIME 1830
    // give 1999-12-25T18:30:00. Without a usable TDAT the result is the bare year and TIME is not
    // looked at, since a time needs a day before it.
    if (!tags.contains("TDRC") && tags.contains("TYER")) {
        utf8 y = tags.getText("TYER");
        if (fourDigits(y)) {
            const utf8 date = tags.getText("TDAT"); // DDMM
            if (fourDigits(date)) {
                y += utf8("-") + date.substr(2, 2) + utf8("-") + date.substr(0, 2);
                const utf8 time = tags.getText("TIME"); // HHMM
                if (fourDigits(time)) y += utf8("T") + time.substr(0, 2) + utf8(":") + time.substr(2, 2) + utf8(":00");
            }
            putText(tags, "TDRC", y);
        }
    }
    // Only the year is carried over, so a TDRC of 2004-05-06 gives a TYER of 2004.
    if (!tags.contains("TYER") && tags.contains("TDRC")) {
        const utf8 d = tags.getText("TDRC");
        if (d.size() >= 4 && fourDigits(d.substr(0, 4))) putText(tags, "TYER", d.substr(0, 4));
    }
    if (!tags.contains("TDOR") && tags.contains("TORY")) {
        const utf8 o = tags.getText("TORY");
        if (fourDigits(o)) putText(tags, "TDOR", o);
    }
}

// Refuses a frame by throwing, which the caller turns into a warning. The value is built before
// put is called, so one that fails to parse stores nothing. A text frame holding just its encoding
// byte gives an empty list and is passed over without a warning.
void processFrame(const id3FrameHeader &fh, const std::vector<unsigned char> &data, metadata &tags) {
    const std::string id(fh.id);
    const frameFieldSpec spec = frameFieldSpecFor(id);
    if (fh.compressed()) throw std::runtime_error("cannot handle compressed frame");
    if (fh.encrypted()) throw std::runtime_error("cannot handle encrypted frame");
    if (!spec) throw std::runtime_error("not supported");
    std::vector<utf8> list;
    decodeId3Text(list, data, spec);
    if (!list.empty()) tags.put(id, createMetaValue(frameKindMap(), id, list));
}

} // namespace

// The table is searched before the first-letter rules, because WXXX and WFED start with an
// encoding byte and would be misread by the plain "u+" of the other W frames.
frameFieldSpec frameFieldSpecFor(const std::string &id) {
    static const struct {
        const char *id;
        frameFieldSpec spec;
    } table[] = {
        {"PRIV", "u b"},   {"PCNT", "y"},         {"GEOB", "e u s s b"}, {"UFID", "u b"},
        {"POPM", "u c y"}, {"IPLS", "e s+"},      {"WXXX", "e s u"},     {"WFED", "e s+"},
        {"COMM", "e l s s"}, {"USLT", "e l s s"}, {"APIC", "e u c s b"}, {"MCDI", "b"},
    };
    if (!frameIdIsElementName(id)) return nullptr;
    for (const auto &row : table)
        if (id == row.id) return row.spec;
    if (id[0] == 'T') return "e s+";
    if (id[0] == 'W') return "u+";
    return nullptr;
}

// Walks the layout and the data side by side and stops when either ends. With "e s+" and the bytes
// 00 41 00 42, e sets encoding 0, s takes "A" with its zero byte, and the repeat takes "B". Empty
// texts are dropped at the end only; one in the middle holds its place for readers that go by
// position.
std::vector<utf8> &decodeId3Text(std::vector<utf8> &list, const std::vector<unsigned char> &data,
                                 frameFieldSpec spec) {
    fieldReader r(data);
    int encoding = 0;
    for (size_t i = 0; spec[i] && r.remaining() > 0;) {
        char letter = spec[i];
        if (letter == ' ') {
            ++i;
            continue;
        }
        if (letter == '+') {
            // The nearest letter before, again; the '+' stays until the data ends.
            size_t j = i;
            while (j > 0 && (spec[j - 1] == ' ' || spec[j - 1] == '+')) --j;
            // A "+" with no letter before it has nothing to repeat; going on would read before the
            // start of spec.
            if (j == 0) break;
            letter = spec[j - 1];
        } else {
            ++i;
        }
        // While data is left, each known letter consumes at least one byte or throws. The "+"
        // relies on this to come to an end.
        switch (letter) {
        case 'e':
            encoding = r.byte();
            break;
        case 'u':
            list.push_back(r.latin1());
            break;
        case 's':
            switch (encoding) {
            case 0:
                list.push_back(r.latin1());
                break;
            case 1:
                list.push_back(r.utf16Text(true));
                break;
            case 2:
                list.push_back(r.utf16Text(false));
                break;
            case 3:
                list.push_back(r.utf8Text());
                break;
            default:
                throw std::runtime_error("unknown encoding " + std::to_string(encoding));
            }
            break;
        case 'l':
            list.push_back(r.language());
            break;
        case 'c':
            list.push_back(utf8(std::to_string(r.byte())));
            break;
        case 'y':
            list.push_back(r.counter());
            break;
        case 'b':
            list.push_back(r.base64());
            break;
        default:
            throw std::logic_error("decodeId3Text unknown field letter");
        }
    }
    while (!list.empty() && list.back().empty()) list.pop_back();
    return list;
}

bool parseId3v2Tag(const std::string &path, FILE *f, unsigned int &tagSize, unsigned int &tagOffset,
                   metadata &tags) {
    try {
        if (fseeko(f, 0, SEEK_SET) != 0) return false;
        id3TagHeader h;
        readId3v2Header(h, f);
        if (!id3HeaderCheck(h)) return false;
        // The size field leaves out the ten header bytes: a size of 1000 means a tag of 1010
        // bytes.
        tagSize = h.tagSize() + 10;
        tagOffset = 0;
        if (h.unsync()) {
            ELOG("[ID3V2] Unsync not yet supported. File " + path);
            return false;
        }
        const int version = h.majorVersion();
        if (version != 3 && version != 4) {
            ELOG("[ID3V2] version " + std::to_string(version) + " not supported" + namingFile("", path));
            return false;
        }

        uint64_t remaining = h.frameAreaSize();
        while (remaining != 0) {
            id3FrameHeader fh;
            fh.version = version;
            readFrameHeader(fh, f);
            if (fh.padding()) break;
            // frameSize already counts the extra header bytes, so just the ten fixed ones are
            // added. The sum is 64-bit because a version 3 size near 4 GiB would wrap in 32 bits.
            const uint64_t total = uint64_t(fh.frameSize()) + 10;
            if (total > remaining) return false;
            // Must be new for each frame: readFrameData leaves the buffer as it is for zero bytes,
            // and an earlier frame's data would be decoded again.
            std::vector<unsigned char> data;
            readFrameData(data, f, fh.dataSize());
            // Only the decoding is guarded here. An exception from the two reads above goes to the
            // outer handlers, because the start of the next frame is then unknown.
            try {
                processFrame(fh, data, tags);
            } catch (const std::exception &e) {
                WLOG(std::string(fh.id) + " tag " + e.what() + " in file " + path);
            }
            remaining -= total;
        }
        fillInDates(tags);
        return true;
    } catch (const std::exception &e) {
        ELOG("[ID3V2] Very badly formed data in file " + path + " " + e.what());
    } catch (...) {
        ELOG("[ID3V2] Very badly formed data in file " + path + " Unknown exception");
    }
    return false;
}

bool readId3v1Tag(FILE *f, unsigned int &tagSize, unsigned int &tagOffset, metadata &tags) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    const off_t length = ftello(f);
    if (length < 128 || fseeko(f, length - 128, SEEK_SET) != 0) return false;
    tagSize = 128;
    tagOffset = static_cast<unsigned int>(length - 128);

    unsigned char t[128];
    if (fread(t, 1, sizeof t, f) != sizeof t || std::memcmp(t, "TAG", 3) != 0) return false;

    // Fields end at their first zero byte. Old taggers wrote whatever 8-bit code the
    // machine used; text that is not UTF-8 is taken as ISO-8859-1.
    auto field = [&](size_t at, size_t n) {
        const void *z = std::memchr(t + at, 0, n);
        const size_t len = z ? static_cast<const unsigned char *>(z) - (t + at) : n;
        const utf8 raw(t + at, len);
        try {
            // The check picks the encoding: its exception leads to the ISO-8859-1 conversion,
            // while plain ASCII passes and is returned as it is.
            uniString::checkUtf8(raw, false);
            return raw;
        } catch (const uniString::badUnicodeData &) {
            uniString::utf32 u;
            uniString::latin1ToUtf32(t + at, len, u);
            return uniString::toUtf8(u, false);
        }
    };
    putText(tags, "TIT2", field(3, 30));
    putText(tags, "TPE1", field(33, 30));
    putText(tags, "TALB", field(63, 30));
    putText(tags, "TYER", field(93, 4));
    // A comment value is filled from three strings, language, description and text, so the two
    // empty ones hold the places for which the block has no data.
    tags.put("COMM", createMetaValue(frameKindMap(), "COMM", {utf8(), utf8(), field(97, 30)}));
    const unsigned genre = t[127];
    if (genre != 0) {
        // The parentheses mark a reference for the genre parser, so 17 is stored as "(17)".
        std::string g(1, '(');
        g += std::to_string(genre);
        g += ')';
        putText(tags, "TCON", utf8(g));
    }
    return true;
}

bool readId3Tags(const std::string &path, FILE *f, unsigned int &tagSize, unsigned int &tagOffset, metadata &tags) {
    tags.clear();
    if (parseId3v2Tag(path, f, tagSize, tagOffset, tags)) return true;
    // A failed ID3v2 reading may already have stored some frames; without this they would mix with
    // the ID3v1 values.
    tags.clear();
    if (readId3v1Tag(f, tagSize, tagOffset, tags)) return true;
    tags.clear();
    return false;
}
