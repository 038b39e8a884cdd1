/*
 * Converts text to and from "%XX" escapes using one table for both directions. Escaping finds the
 * row by character, unescaping by escape text, and both work in one pass with a bounded,
 * terminated output.
 */
#include "ZVUrlEscape.h"

#include <strings.h>

#include <cstring>

namespace {

struct EscapeRow {
    char c;
    const char* escape;
    // Affects escaping only: rows with false are still decoded.
    bool escaped;
};

const EscapeRow kRows[] = {
    {' ', "%20", true}, {'!', "%21", true}, {'"', "%22", true},  {'#', "%23", true},  {'$', "%24", true},
    {'%', "%25", true}, {'&', "%26", true}, {'\'', "%27", true}, {'(', "%28", true},  {')', "%29", true},
    {'*', "%2A", true}, {'+', "%2B", true}, {',', "%2C", true},  {'-', "%2D", false}, {'.', "%2E", false},
    {'/', "%2F", true}, {':', "%3A", false}, {';', "%3B", true}, {'<', "%3C", true},  {'=', "%3D", true},
    {'>', "%3E", true}, {'?', "%3F", true}, {'@', "%40", true},  {'[', "%5B", true},  {'\\', "%5C", true},
    {']', "%5D", true}, {'^', "%5E", true}, {'_', "%5F", true},  {'`', "%60", true},  {'{', "%7B", true},
    {'|', "%7C", true}, {'}', "%7D", true}, {'~', "%7E", true},
};

const EscapeRow* RowOf(char c)
{
    // Letters, digits and bytes outside the table have no row, so the caller copies them
    // unchanged.
    for (const EscapeRow& row : kRows) {
        if (row.c == c)
            return &row;
    }
    return nullptr;
}

}  // namespace

bool ZVUrlEscape(const char* text, char* out, size_t outSize)
{
    if (!out || outSize == 0)
        return false;
    out[0] = '\0';
    if (!text)
        return true;
    size_t n = 0;
    for (; *text; text++) {
        const EscapeRow* row = RowOf(*text);
        const char* piece = row && row->escaped ? row->escape : nullptr;
        size_t len = piece ? 3 : 1;
        // Leaves room for the terminator: a single space needs outSize 4, since 0 + 3 >= 3 already
        // fails.
        if (n + len >= outSize) {
            out[n] = '\0';
            return false;
        }
        if (piece)
            memcpy(out + n, piece, 3);
        else
            out[n] = *text;
        n += len;
    }
    out[n] = '\0';
    return true;
}

bool ZVUrlUnescape(const char* text, char* out, size_t outSize)
{
    if (!out || outSize == 0)
        return false;
    // out is not cleared before this test, because it may be text itself and the input would be
    // lost.
    if (!text) {
        out[0] = '\0';
        return true;
    }
    size_t n = 0;
    size_t i = 0;
    // Decoded characters are not looked at again: "%2541" gives "%41", not "A". n never passes i,
    // which is what makes decoding in place work.
    while (text[i]) {
        char c = text[i];
        size_t used = 1;
        // Both characters after "%" must exist before the three are compared as one escape.
        if (c == '%' && text[i + 1] && text[i + 2]) {
            for (const EscapeRow& row : kRows) {
                if (strncasecmp(text + i, row.escape, 3) == 0) {
                    c = row.c;
                    used = 3;
                    break;
                }
            }
        }
        if (n + 1 >= outSize) {
            out[n] = '\0';
            return false;
        }
        out[n++] = c;
        i += used;
    }
    out[n] = '\0';
    return true;
}
