// The structured values of ID3v2 frames. A tag value always travels as a list of
// UTF-8 texts (its string list, what the tag readers produce); the frames with
// structure are also parsed into one of these records. Each record type T has three
// free functions here, which the tag model's value template calls:
//   fromStringList(list, T&)  fills the fields from the list by position;
//   toString(T)               the one text that stands for the value;
//   toXML(tag, T)             the value as XML element(s) named tag.
// Binary payloads are held as base64 text, numbers from binary fields as decimal text.
// Only the genre list and the timestamp can refuse a list (std::runtime_error).
#pragma once

#include <string>
#include <vector>

#include "foundation/unicode.h"

namespace ID3V2 {

using stringList = std::vector<uniString::utf8>;

struct userText_t { // TXXX
    uniString::utf8 description;
    uniString::utf8 text;
};

struct userUrl_t { // WXXX
    uniString::utf8 description;
    uniString::utf8 url;
};

struct comment_t { // COMM
    uniString::utf8 language; // three characters, or empty
    uniString::utf8 description;
    uniString::utf8 text;
};

struct unsyncLyrics_t { // USLT
    uniString::utf8 language;
    uniString::utf8 description;
    uniString::utf8 text;
};

struct picture_t { // APIC
    uniString::utf8 mime;
    uniString::utf8 type; // picture type, decimal
    uniString::utf8 description;
    uniString::utf8 data; // base64
};

struct geob_t { // GEOB
    uniString::utf8 mime;
    uniString::utf8 filename;
    uniString::utf8 description;
    uniString::utf8 data; // base64
};

struct popularimeter_t { // POPM
    uniString::utf8 email;
    uniString::utf8 rating;  // decimal, 0 to 255
    uniString::utf8 counter; // decimal
};

struct ufid_t { // UFID
    uniString::utf8 owner;
    uniString::utf8 identifier; // base64
};

struct priv_t { // PRIV
    uniString::utf8 owner;
    uniString::utf8 data; // base64
};

struct mcdi_t { // MCDI
    uniString::utf8 data; // base64 of the CD table of contents
};

struct part_t { // TRCK, TPOS: "3/12"
    uniString::utf8 number;
    uniString::utf8 total;
};

struct timestamp_t { // TDRC, TDOR: the digits as written
    uniString::utf8 year; // exactly four digits
    uniString::utf8 month;
    uniString::utf8 day;
    uniString::utf8 hour;
    uniString::utf8 minute;
    uniString::utf8 second;
};

struct genreEntry { // one entry of TCON: "(17)Eurodisco"
    uniString::utf8 reference; // the number inside the parentheses, as text
    uniString::utf8 text;      // free text or the refinement after the reference
};

using genreList = std::vector<genreEntry>;

// Readers. Fields the list does not reach keep what they held.
void fromStringList(const stringList &l, userText_t &v);
void fromStringList(const stringList &l, userUrl_t &v);
void fromStringList(const stringList &l, comment_t &v);      // only with 3 or more texts
void fromStringList(const stringList &l, unsyncLyrics_t &v); // likewise
void fromStringList(const stringList &l, picture_t &v);
void fromStringList(const stringList &l, geob_t &v);
void fromStringList(const stringList &l, popularimeter_t &v);
void fromStringList(const stringList &l, ufid_t &v);
void fromStringList(const stringList &l, priv_t &v);
void fromStringList(const stringList &l, mcdi_t &v);
void fromStringList(const stringList &l, part_t &v);
// Throws the parser's message ("Year has too many digits", ...).
void fromStringList(const stringList &l, timestamp_t &v);
// Throws "fromStringList badly formed TCON data " + the string.
void fromStringList(const stringList &l, genreList &v);
void fromStringList(const stringList &l, stringList &v); // the plain list: a copy

uniString::utf8 toString(const userText_t &v);
uniString::utf8 toString(const userUrl_t &v);
uniString::utf8 toString(const comment_t &v);
uniString::utf8 toString(const unsyncLyrics_t &v);
uniString::utf8 toString(const picture_t &v);
uniString::utf8 toString(const geob_t &v);
uniString::utf8 toString(const popularimeter_t &v);
uniString::utf8 toString(const ufid_t &v);
uniString::utf8 toString(const priv_t &v);
uniString::utf8 toString(const mcdi_t &v);
uniString::utf8 toString(const part_t &v);
uniString::utf8 toString(const timestamp_t &v);
uniString::utf8 toString(const genreList &v);
uniString::utf8 toString(const stringList &v);

// Every field text is escaped; an attribute appears only when its field is not empty.
uniString::utf8 toXML(const std::string &tag, const userText_t &v);
uniString::utf8 toXML(const std::string &tag, const userUrl_t &v);
uniString::utf8 toXML(const std::string &tag, const comment_t &v);
uniString::utf8 toXML(const std::string &tag, const unsyncLyrics_t &v);
uniString::utf8 toXML(const std::string &tag, const picture_t &v);
uniString::utf8 toXML(const std::string &tag, const geob_t &v);
uniString::utf8 toXML(const std::string &tag, const popularimeter_t &v);
uniString::utf8 toXML(const std::string &tag, const ufid_t &v);
uniString::utf8 toXML(const std::string &tag, const priv_t &v);
uniString::utf8 toXML(const std::string &tag, const mcdi_t &v);
uniString::utf8 toXML(const std::string &tag, const part_t &v);
uniString::utf8 toXML(const std::string &tag, const timestamp_t &v);
uniString::utf8 toXML(const std::string &tag, const genreList &v);
uniString::utf8 toXML(const std::string &tag, const stringList &v);

// The fixed pieces of the XML forms: "<", ">", "</" and the empty text. Built on
// first use, so they are ready for any static initialiser.
const uniString::utf8 &xmlOpen();
const uniString::utf8 &xmlClose();
const uniString::utf8 &xmlEndOpen();
const uniString::utf8 &xmlEmpty();

} // namespace ID3V2
