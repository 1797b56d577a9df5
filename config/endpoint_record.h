// The settings of one output endpoint, gathered from the per-endpoint options.
#pragma once

#include <cstdint>
#include <string>

struct endpointRecord {
    std::string m_name;          // endpointname ("endpoint" + index when unnamed)
    std::string m_encoder;       // encoder: "mp3", "mpeg" or "aacp"
    int m_bitrate = 0;           // bitrate, bits per second
    int m_samplerate = 0;        // samplerate
    int m_channels = 0;          // channels
    int m_bitstreamformat = 0;   // aacformat
    int m_quality = 0;           // mp3quality
    int m_mode = 0;              // mp3mode
    int32_t m_protocol = 0;      // outprotocol: 2 Vesper 2.0, 3 Vesper 2.1, else Beacon
    std::string m_ip;            // serverip
    uint16_t m_port = 0;         // serverport
    std::string m_password;      // password (Beacon source and title updates)
    int m_streamid = 0;          // vespstreamid
    std::string m_userid;        // vespuserid
    std::string m_auth;          // vespauth
    bool m_radiometadata = false; // vespradiometadata != 0
    bool m_newmetadata = false;   // vespnewmetadata != 0

    bool operator==(const endpointRecord &) const = default;
};
