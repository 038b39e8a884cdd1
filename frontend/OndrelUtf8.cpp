/*
 * Converts between UTF-8 bytes and code points. Decoding runs byte by byte: a lead byte fixes the
 * number of missing bits and the smallest value its length may encode, and each continuation byte
 * fills in the next six bits until none are missing. Every finished or rejected sequence resets
 * the state, so the following byte is read as a new start. Encoding picks the length from the size
 * of the value.
 */
#include "OndrelUtf8.h"

namespace {

constexpr DWORD kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(DWORD v) { return v >= 0xD800 && v <= 0xDFFF; }

}  // namespace

int Utf8DecodeByte(CUtf8Decoder& state, BYTE b, char32_t* out)
{
    if (state.bitsLeft == 0) {
        if (b < 0x80) {
            *out = b;
            return ZV_UTF8_CHAR;
        }
        if (b >= 0xC0 && b <= 0xDF) {
            // The lead's payload goes straight to its final position. For E2 82 AC value becomes
            // 0x2000, then 0x2080, then 0x20AC.
            state.value = (DWORD)(b & 0x1F) << 6;
            state.bitsLeft = 6;
            state.minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            state.value = (DWORD)(b & 0x0F) << 12;
            state.bitsLeft = 12;
            state.minimum = 0x800;
        } else if (b >= 0xF0 && b <= 0xF7) {
            state.value = (DWORD)(b & 0x07) << 18;
            state.bitsLeft = 18;
            state.minimum = 0x10000;
        } else {
            // Continuation bytes without a lead, and the five- and six-byte leads that no
            // Unicode character needs.
            return ZV_UTF8_INVALID;
        }
        // Only 0xC0 and 0xC1 fix a value below their length's minimum by themselves.
        if (state.bitsLeft == 6 && state.value < state.minimum) {
            state = CUtf8Decoder();
            return ZV_UTF8_INVALID;
        }
        // 0xF5..0xF7 start values above the last code point.
        if (state.value > kMaxCodePoint) {
            state = CUtf8Decoder();
            return ZV_UTF8_INVALID;
        }
        return ZV_UTF8_MORE;
    }
    // The byte that breaks a sequence is used up here, not tried as a new start: C3 41 42 gives
    // only "B".
    if (b < 0x80 || b > 0xBF) {
        state = CUtf8Decoder();
        return ZV_UTF8_INVALID;
    }
    state.bitsLeft -= 6;
    state.value |= (DWORD)(b & 0x3F) << state.bitsLeft;
    // The bits still missing are the lowest, so the value so far already tells an overlong form
    // or a value past U+10FFFF.
    if (state.value < state.minimum || state.value > kMaxCodePoint) {
        state = CUtf8Decoder();
        return ZV_UTF8_INVALID;
    }
    if (state.bitsLeft > 0)
        return ZV_UTF8_MORE;
    // Tested on the complete value, so ED A0 80 is refused at its third byte.
    if (IsSurrogate(state.value)) {
        state = CUtf8Decoder();
        return ZV_UTF8_INVALID;
    }
    *out = (char32_t)state.value;
    state = CUtf8Decoder();
    return ZV_UTF8_CHAR;
}

std::u32string Utf8ToUnicode(const std::string& text)
{
    CUtf8Decoder state;
    std::u32string result;
    // A character takes at least one byte, so the byte count is enough room.
    result.reserve(text.size());
    for (char c : text) {
        char32_t ch = 0;
        int r = Utf8DecodeByte(state, (BYTE)c, &ch);
        if (r == ZV_UTF8_CHAR)
            result.push_back(ch);
        if (r != ZV_UTF8_MORE)
            state = CUtf8Decoder();
    }
    return result;
}

std::string UnicodeToUtf8(const std::u32string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        DWORD v = (DWORD)c;
        // Replaced before the length is chosen, so the substitute is written as the three bytes EF
        // BF BD.
        if (v > kMaxCodePoint || IsSurrogate(v))
            v = 0xFFFD;
        if (v < 0x80) {
            out.push_back((char)v);
        } else if (v < 0x800) {
            out.push_back((char)(0xC0 | (v >> 6)));
            out.push_back((char)(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
            out.push_back((char)(0xE0 | (v >> 12)));
            out.push_back((char)(0x80 | ((v >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (v & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (v >> 18)));
            out.push_back((char)(0x80 | ((v >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((v >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (v & 0x3F)));
        }
    }
    return out;
}
