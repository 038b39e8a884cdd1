// Text from the configuration server arrives one byte per character; these turn it into Unicode.
// The decoder's state belongs to one call of Utf8ToUnicode, so a text that ends inside a sequence
// cannot spoil the next text.
#pragma once
#include <string>

#include "zvtypes.h"

struct CUtf8Decoder {
    DWORD value = 0;     // bits gathered so far
    WORD bitsLeft = 0;   // 0: no sequence open
    DWORD minimum = 0;   // smallest value the open sequence's length may encode
};

enum : int {
    ZV_UTF8_MORE = 0,      // more bytes are needed
    ZV_UTF8_CHAR = 1,      // *out holds a complete character
    ZV_UTF8_INVALID = 2,   // the byte is not valid here; the open sequence is void
};

// Feeds one byte. Leads 0xF8 and above, overlong forms, surrogates (U+D800..U+DFFF) and values
// above U+10FFFF are invalid; four-byte sequences give their code point.
int Utf8DecodeByte(CUtf8Decoder& state, BYTE b, char32_t* out);

// Each char of text stands for one byte. A byte that is invalid is dropped with the sequence it
// ended; decoding goes on with the next byte. An unfinished sequence at the end is dropped.
std::u32string Utf8ToUnicode(const std::string& text);

// Unicode text back to UTF-8 (for wx and logs); code points that are not characters become U+FFFD.
std::string UnicodeToUtf8(const std::u32string& text);
