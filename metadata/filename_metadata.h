// Tags derived from a file's name by an operator's pattern, for files that carry no
// tags of their own. A pattern such as "*/%N.*" is compiled once with setPattern; each
// parse matches one text (usually the path) and leaves a table from frame id to text:
//   %N title (TIT2)   %R artist (TPE1)   %A album (TALB)   %G genre (TCON)
//   %Y four-digit year (TYER)   %# digits (not kept)   * anything (not kept)
//   [ ... ] an optional group   %% a "%"   any other character stands for itself
// Matching runs from the end of the text towards its start: the last element meets
// the end of the text, and an element without a length of its own ends where the
// element to its left begins. So under "*/%N.*" the title is what lies between the
// last "/" and the last "." of a path.
//
// Errors (std::runtime_error, the pattern's or the match's reason; bad UTF-8 as
// uniString::badUnicodeData) leave the table of the last successful parse in place.
// One object per thread at a time; callers make one per conversion.
#pragma once

#include <map>
#include <memory>
#include <string>

class filenameMetadata {
public:
    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(const filenameMetadata &) = delete;
    filenameMetadata &operator=(const filenameMetadata &) = delete;

    // The pattern in UTF-8. Throws "Optional sequences cannot be nested in pattern",
    // "Unmatched ']' in pattern", "Bad pattern. Trailing %", "Unknown symbol %" + the
    // character (or its decimal number outside "0" to "z"), "Unterminated optional
    // sequence in pattern".
    void setPattern(const std::string &pattern);
    // The text in UTF-8; on success replaces the token table. Throws "Data extends
    // beyond pattern (...)", "Premature end of data (...)", "Parse error, symbol not
    // found (...) (...)" or "Parse error, data skipped to find symbol (...) (...)".
    void parse(const std::string &text);

    // The token under the frame id; an absent id is inserted with an empty text.
    std::string &operator[](const std::string &frameId);
    const std::map<std::string, std::string> &getTokens() const;
    size_t countTokens() const;
    void deleteToken(const std::string &frameId);

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};
