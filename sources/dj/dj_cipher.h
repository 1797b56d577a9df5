// The credential cipher of the Vesper DJ login. A DJ that sent CIPHER receives the
// station's key text and sends its user name and password enciphered with XTEA under
// it, as hexadecimal text; decodeCredential turns such a text back into the plain one.
// Enciphering is the broadcaster's vespEncodeCredential (outputs/vesper_frame.h).
#pragma once

#include <string>

class config;

// djcipher's first value, or its default, read under the configuration's lock.
std::string djCipherKey(config &cfg);

// The plain text of an enciphered credential under the key text (only its first 16
// bytes count, zero bytes appended to a shorter one). The text is read as hexadecimal
// in either case, '0' appended to a multiple of 16 characters; each group of 16 is one
// block of two words of 8 characters (a word that does not begin with a hex digit
// after blanks reads 0). Of each deciphered word, the bytes before its first zero byte
// are kept. Never fails: a wrong key or a plain text yields other bytes.
std::string decodeCredential(const std::string &enciphered, const std::string &keyText);
