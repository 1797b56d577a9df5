/*
 * Builds the XML fragment of current and coming titles from a selection. makeExtensionXml loads
 * tags into the caller's set first, then titleOf picks each title from the tags or the file name,
 * and escaped makes it fit for XML. A failed load costs only a warning: the fragment is still
 * built.
 */
#include "sources/playlist/upcoming_titles.h"

#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "metadata/metadata_xml.h"

std::string titleOf(const songEntry &entry) {
    if (!entry.m_tags.titleMissing() && gConfig.usemetadata()) return entry.m_tags.getText(frameId_TIT2()).hideAsString();
    return filenameToTitle(uniString::utf8(entry.m_path), uniString::utf8(gConfig.metadatapattern())).hideAsString();
}

namespace {

std::string escaped(const std::string &title) {
    return uniString::escapeXML(uniString::utf8(title)).hideAsString();
}

} // namespace

std::string makeExtensionXml(songEntrySet &set) {
    // Moved on before each load, so the warning names the entry that threw.
    const songEntry *loading = &set.m_current; // the one the failure is about
    try {
        set.m_current.load();
        for (songEntry &e : set.m_lookAhead) {
            loading = &e;
            e.load();
        }
        loading = &set.m_next;
        if (!set.m_next.m_path.empty()) set.m_next.load();
    } catch (const std::exception &e) {
        WLOG(std::string("Could not load metadata because ") + namingFile(e.what(), loading->m_path));
    }
    std::string xml = "<extension>\n";
    xml += "\t<title seq=\"1\">" + escaped(titleOf(set.m_current)) + "</title>\n";
    // The first look-ahead entry gets seq 2, since seq 1 is the current title.
    for (size_t i = 0; i < set.m_lookAhead.size(); ++i)
        xml += "\t<title seq=\"" + tos(i + 2) + "\">" + escaped(titleOf(set.m_lookAhead[i])) + "</title>\n";
    xml += "\t<soon>" + escaped(titleOf(set.m_next)) + "</soon>\n";
    xml += "</extension>\n";
    return xml;
}
