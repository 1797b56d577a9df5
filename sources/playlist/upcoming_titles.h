// The upcoming-titles fragment that travels with a playlist file's title item: the
// title starting now (seq 1), the titles after it (seq 2 to 4) and the one coming soon.
//
//   <extension>
//   \t<title seq="1">Now</title>
//   \t<title seq="2">Next</title>
//   \t<soon>Next</soon>
//   </extension>
//
// Free functions without locks, called on the decode thread with its own copy of the
// selection. Titles are escaped so the fragment is well-formed whatever the tags hold.
#pragma once

#include <string>

#include "sources/playlist/playlist_manager.h"

// Loads the tags of the set's entries in place (current, look-ahead, next), stopping at
// the first failure (logged as a warning), and returns the fragment.
std::string makeExtensionXml(songEntrySet &set);
// The tag title when the entry has one and option usemetadata is on, otherwise the
// title the file-name pattern (option metadatapattern) takes from the path.
std::string titleOf(const songEntry &entry);
