// Which input a title or a block of audio belongs to: the playlists, a live DJ (by
// name), the capture device, the relay, or none. A plain value, copied everywhere;
// its order is the key order of the map of each input's latest title.
#pragma once

#include <cstdint>

#include "foundation/unicode.h"

class sourceID {
public:
    enum type_t : int32_t { typePlaylist = 0, typeDJ = 1, typeCapture = 2, typeRelay = 3, typeNone = 4 };

    sourceID() = default; // none
    static sourceID playlist() { return sourceID(typePlaylist, uniString::utf8()); }
    static sourceID dj(const uniString::utf8 &name) { return sourceID(typeDJ, name); }
    static sourceID capture() { return sourceID(typeCapture, uniString::utf8()); }
    static sourceID relay() { return sourceID(typeRelay, uniString::utf8()); }

    type_t type() const { return m_type; }
    // The DJ's name; empty for every other type.
    const uniString::utf8 &name() const { return m_name; }

    bool operator==(const sourceID &o) const { return m_type == o.m_type && m_name == o.m_name; }
    bool operator!=(const sourceID &o) const { return !(*this == o); }
    // By type, then by name byte for byte.
    bool operator<(const sourceID &o) const {
        if (m_type != o.m_type) return m_type < o.m_type;
        return m_name < o.m_name;
    }

private:
    sourceID(type_t t, const uniString::utf8 &name) : m_type(t), m_name(name) {}

    type_t m_type = typeNone;
    uniString::utf8 m_name;
};
