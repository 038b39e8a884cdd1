/*
 * Edits, copies, measures and classifies NUL-terminated strings without allocating memory. The
 * in-place editors keep or shorten the length and so need no buffer size, while the functions that
 * copy or append take the size of the destination and keep one byte of it for the terminator.
 * Digit tests compare against ASCII ranges; lower-casing goes through the C locale. Random text
 * and numbers come from rand(), so they follow whatever seed srand was last given.
 */
#include "ZVTextUtil.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool IsBlank(char c) { return c == ' '; }
}  // namespace

char* ZVStrTrim(char* text, const char* set)
{
    if (!text || !set)
        return text;
    // The result may point into the middle of text, so a heap buffer must still be freed through
    // the caller's original pointer.
    char* start = text + strspn(text, set);
    size_t len = strlen(start);
    while (len > 0 && strchr(set, start[len - 1]))
        start[--len] = '\0';
    return start;
}

void ZVStrTrimLeftSpaces(char* text)
{
    if (!text)
        return;
    size_t skip = 0;
    while (IsBlank(text[skip]))
        skip++;
    // The ranges overlap, hence memmove; the extra byte carries the terminator along. For two
    // blanks and "ab", three bytes move.
    if (skip)
        memmove(text, text + skip, strlen(text + skip) + 1);
}

void ZVStrTrimRightSpaces(char* text)
{
    if (!text)
        return;
    size_t len = strlen(text);
    while (len > 0 && IsBlank(text[len - 1]))
        text[--len] = '\0';
}

size_t ZVStrCopyUntilChar(const char* text, char* dest, size_t destSize, char c, bool keep)
{
    if (!text) {
        if (dest && destSize)
            dest[0] = '\0';
        return 0;
    }
    // A c of NUL matches the terminator, so the span is then the whole text, plus one when keep is
    // set.
    const char* end = strchr(text, c);
    size_t span = end ? (size_t)(end - text) + (keep ? 1 : 0) : strlen(text);
    if (dest && destSize) {
        // A span of 5 into 4 bytes copies 3 characters and puts the NUL in dest[3]; the result is
        // still 5.
        size_t n = span < destSize ? span : destSize - 1;
        memcpy(dest, text, n);
        dest[n] = '\0';
    }
    return span;
}

size_t ZVStrCopyToChar(const char* text, char* dest, size_t destSize, char c)
{
    return ZVStrCopyUntilChar(text, dest, destSize, c, false);
}

size_t ZVStrCountLeadingChar(const char* text, char* buf, size_t bufSize, char c)
{
    size_t n = 0;
    // NUL is excluded because the terminator itself would match and the loop would run on past the
    // end of the text.
    if (text && c != '\0') {
        while (text[n] == c)
            n++;
    }
    if (buf && n < bufSize)
        buf[n] = '\0';
    return n;
}

size_t ZVStrCatN(char* dest, size_t size, const char* src)
{
    if (!dest || size == 0)
        return 0;
    size_t len = strnlen(dest, size);
    if (len >= size) {
        // Not terminated within its own buffer: terminate it rather than read further.
        dest[size - 1] = '\0';
        return size - 1;
    }
    if (!src)
        return len;
    // One byte stays reserved for the terminator: size 8 holding 5 characters leaves room for 2.
    size_t room = size - 1 - len;
    size_t add = strnlen(src, room);
    memcpy(dest + len, src, add);
    dest[len + add] = '\0';
    return len + add;
}

int ZVSnprintf(char* buffer, size_t size, const char* format, ...)
{
    if (!buffer || size == 0)
        return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf reports the length it wanted, not what it stored: 12 characters wanted in 8 bytes
    // give 7 here.
    return (size_t)n < size ? n : (int)(size - 1);
}

void ZVStrSqueezeSpaces(char* text)
{
    if (!text)
        return;
    char* out = text;
    const char* in = text;
    while (IsBlank(*in))
        in++;
    while (*in) {
        // The run is skipped first and a single blank written only if a character follows, which
        // drops a trailing run. The writer cannot overtake the reader, so one buffer serves both.
        if (IsBlank(*in)) {
            while (IsBlank(*in))
                in++;
            if (*in)
                *out++ = ' ';
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

size_t ZVStrCommonPrefixLength(const char* a, const char* b)
{
    if (!a || !b)
        return 0;
    size_t n = 0;
    while (a[n] && a[n] == b[n])
        n++;
    return n;
}

void ZVStrReverse(char* text)
{
    // For an empty text strlen - 1 would wrap to a huge index.
    if (!text || !*text)
        return;
    size_t i = 0, j = strlen(text) - 1;
    while (i < j) {
        char t = text[i];
        text[i++] = text[j];
        text[j--] = t;
    }
}

void ZVStrToLower(char* text)
{
    if (!text)
        return;
    // tolower is undefined for negative values other than EOF, so bytes above 127 must go through
    // unsigned char.
    for (; *text; text++)
        *text = (char)tolower((unsigned char)*text);
}

bool ZVIsAllDigits(const char* text)
{
    if (!text)
        return false;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

bool ZVIsNumber(const char* text) { return text && *text && ZVIsAllDigits(text); }

bool ZVIsHexDigits(const char* text)
{
    if (!text)
        return false;
    for (; *text; text++) {
        char c = *text;
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

int ZVHexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// RAND_MAX is far above 32767 here, so the divisor is the generator's own maximum.
double ZVRandUnit() { return rand() / (double)RAND_MAX; }

bool ZVRandomString(char* dest, size_t destSize, size_t n, uint32_t classes)
{
    if (!dest || destSize == 0)
        return false;
    dest[0] = '\0';
    classes &= ZV_RAND_DIGITS | ZV_RAND_LOWER | ZV_RAND_UPPER;
    if (classes == 0)
        return false;
    if (n > destSize - 1)
        n = destSize - 1;
    for (size_t i = 0; i < n; i++) {
        int kind;
        // Kinds 0, 1 and 2 match the class bits 1, 2 and 4. A disabled kind is drawn again; the
        // loop can end because the mask above left at least one usable bit.
        do
            kind = rand() % 3;
        while (!(classes & (1u << kind)));
        if (kind == 0)
            dest[i] = (char)('0' + rand() % 10);
        else if (kind == 1)
            dest[i] = (char)('a' + rand() % 26);
        else
            dest[i] = (char)('A' + rand() % 26);
    }
    dest[n] = '\0';
    return true;
}
