// One title update on its way from an input to the title outputs: what is playing (a
// file with its tags, a bare title, or an XML metadata document from a Vesper source)
// and when it is due on air. Copied by value through queues and maps.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/unicode.h"
#include "metadata/metadata.h"

class metadataItem {
public:
    metadataItem() = default;
    // A playlist song (or "Live" for the capture device): the XML and extension texts
    // empty, no flag set.
    metadataItem(const uniString::utf8 &fileName, const metadata &tags, time_t dueTime)
        : m_fileName(fileName), m_tags(tags), m_dueTime(dueTime) {}

    // The file's path; "Live" for the capture device; with plainTitle the title itself,
    // percent-encoded as its producer got it.
    uniString::utf8 m_fileName;
    // An XML metadata document from a Vesper DJ or relayed Vesper stream; else empty.
    uniString::utf8 m_xml;
    // The file's tags for a playlist song; else empty.
    metadata m_tags;
    // The playlist's look-ahead block, well-formed XML content ending in a line end,
    // appended unchanged before "</metadata>"; else empty.
    uniString::utf8 m_extension;
    // Seconds since the epoch at which the title is due on air; 0 until stamped.
    time_t m_dueTime = 0;
    // The same moment in milliseconds since the epoch, when it was stamped finer than
    // the second (0: the start of m_dueTime).
    int64_t m_dueMs = 0;

    // At most one of the three flags is set.
    bool &plainTitle() { return m_plainTitle; }
    bool plainTitle() const { return m_plainTitle; }
    // The XML text came in a METADATAXML (0x3901) message.
    bool &fromMetadataXml() { return m_fromMetadataXml; }
    bool fromMetadataXml() const { return m_fromMetadataXml; }
    // The XML text came in a METADATAXMLNEW (0x3902) message.
    bool &fromMetadataXmlNew() { return m_fromMetadataXmlNew; }
    bool fromMetadataXmlNew() const { return m_fromMetadataXmlNew; }

private:
    bool m_plainTitle = false;
    bool m_fromMetadataXml = false;
    bool m_fromMetadataXmlNew = false;
};
