// Input identities and title items: equality, the key order of the latest-title map,
// and copies that keep every field.
#include "metadata/metadata_item.h"
#include "metadata/source_id.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using uniString::utf8;

TEST(SourceId, EqualityAndKeyOrder) {
    EXPECT_EQ(sourceID(), sourceID());
    EXPECT_NE(sourceID(), sourceID::playlist());
    EXPECT_EQ(sourceID().type(), sourceID::typeNone);
    EXPECT_EQ(sourceID::dj(utf8("a")), sourceID::dj(utf8("a")));
    EXPECT_NE(sourceID::dj(utf8("a")), sourceID::dj(utf8("A")));
    EXPECT_NE(sourceID::dj(utf8("a")), sourceID::dj(utf8("a ")));

    // Ascending key order: type first, then the name byte for byte.
    const sourceID ordered[] = {sourceID::playlist(), sourceID::dj(utf8("B")), sourceID::dj(utf8("a")),
                                sourceID::dj(utf8("b")), sourceID::dj(utf8("\xc3\xa9")), sourceID::capture(),
                                sourceID::relay(), sourceID()};
    // Comparing each pair both ways, and each key with itself, checks that the order is strict and
    // agrees with equality. The accented name starts with byte C3 and must follow "b", which is
    // 62, so bytes have to compare as unsigned.
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j) {
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
            EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
        }

    std::map<sourceID, int> latest;
    latest[sourceID::dj(utf8("a"))] = 1;
    latest[sourceID::dj(utf8("a"))] = 2;
    latest[sourceID::capture()] = 3;
    EXPECT_EQ(latest.size(), 2u);
    // The second assignment hit the same key and replaced 1 by 2. A dj key sorts before capture,
    // so it comes first.
    EXPECT_EQ(latest.begin()->second, 2);
    EXPECT_EQ(sourceID::dj(utf8("x")).name(), utf8("x"));
}

TEST(MetadataItem, DefaultsAndCopiesOfEveryField) {
    metadataItem d;
    EXPECT_EQ(d.m_dueTime, 0);
    EXPECT_FALSE(d.plainTitle());
    EXPECT_FALSE(d.fromMetadataXml());
    EXPECT_FALSE(d.fromMetadataXmlNew());
    EXPECT_TRUE(d.m_fileName.empty() && d.m_xml.empty() && d.m_extension.empty() && d.m_tags.empty());

    metadata tags;
    tags.put("TIT2", new metadata::metaValue<ID3V2::stringList>({utf8("Song")}));
    metadataItem song(utf8("/music/a.mp3"), tags, 4102444800); // beyond 2038
    // Emptying the original shows that the item holds its own copy of the values.
    tags.clear();
    EXPECT_EQ(song.m_tags.getText("TIT2"), utf8("Song"));
    EXPECT_EQ(song.m_dueTime, 4102444800);
    EXPECT_FALSE(song.plainTitle());

    metadataItem title;
    title.m_fileName = utf8("Artist%20-%20Title");
    // The accessor returns a reference to the flag, so the same call both sets and reads it.
    title.plainTitle() = true;
    metadataItem copied(title);
    EXPECT_TRUE(copied.plainTitle());
    EXPECT_EQ(copied.m_fileName, title.m_fileName);

    metadataItem xml;
    xml.m_xml = utf8("<metadata/>");
    xml.fromMetadataXmlNew() = true;
    // Starting from a song with tags lets the assignment prove that it replaces old values and
    // does not merge them; the song itself must stay unchanged.
    metadataItem assigned = song;
    assigned = xml;
    EXPECT_TRUE(assigned.fromMetadataXmlNew());
    EXPECT_FALSE(assigned.fromMetadataXml());
    EXPECT_TRUE(assigned.m_tags.empty());
    EXPECT_EQ(assigned.m_xml, utf8("<metadata/>"));
    EXPECT_EQ(song.m_tags.getText("TIT2"), utf8("Song"));
}

} // namespace
