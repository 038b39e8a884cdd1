/*
 * Implements a growable text class on a heap block, together with helpers for plain character
 * buffers. Text enters through Assign, Append or the formatting calls, which get their room from
 * Grow; the trimming, squeezing and lower-casing methods edit the block in place and never
 * allocate. A string may have no block at all, so methods check for that before they touch m_text.
 * The length is counted with strlen at each use, so nothing has to be updated after an edit.
 * Cutting methods build the piece separately and then assign it.
 */
#include "ZVString.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVPtArray.h"

namespace ZVAPI {

namespace {
// Equals 1073741823. Capacities double from 8, so the largest one reached is 536870912; the next
// doubling, 1073741824, is refused.
constexpr int32_t kMaxCapacity = INT32_MAX / 2;

// Smallest power-of-two-from-8 capacity that is greater than length.
bool CapacityFor(int64_t length, int32_t from, int32_t* out)
{
    // Counting in 64 bits keeps the doubling from overflowing before the limit is tested. The
    // result must exceed the length to leave room for the terminator: length 7 fits in 8, length 8
    // needs 16.
    int64_t cap = from > 0 ? from : 8;
    while (cap <= length) {
        cap *= 2;
        if (cap > kMaxCapacity)
            return false;
    }
    *out = (int32_t)cap;
    return true;
}

bool IsBlank(char c) { return c == ' '; }
}  // namespace

CString::CString(const char* text)
{
    if (text)
        Assign(text);
}

CString::CString(const CString& other) : CString(other.m_text) {}

CString::~CString() { Free(); }

void CString::Free()
{
    free(m_text);
    m_text = nullptr;
    m_capacity = 0;
}

int CString::GetLength() const { return m_text ? (int)strlen(m_text) : 0; }

// The terminator's position is refused too. The pointer is good until the string grows, since that
// frees the block.
char* CString::GetPtrAt(int i)
{
    if (i < 0 || i >= GetLength())
        return nullptr;
    return m_text + i;
}

// Makes room for a text of needed characters (plus terminator). The old text survives when
// keepText is set; a new block that receives no text is zero-filled.
bool CString::Grow(int32_t needed, bool keepText)
{
    if (needed < m_capacity)
        return true;
    int32_t cap;
    if (!CapacityFor(needed, m_capacity, &cap))
        return false;
    // The new block is obtained before the old one is freed, so a failed allocation leaves the
    // string unchanged.
    char* block = static_cast<char*>(calloc((size_t)cap, 1));
    if (!block)
        return false;
    if (keepText && m_text)
        memcpy(block, m_text, strlen(m_text) + 1);
    free(m_text);
    m_text = block;
    m_capacity = cap;
    return true;
}

bool CString::Assign(const char* text)
{
    // Null empties the text but keeps the block for later use.
    if (!text) {
        if (m_text)
            m_text[0] = '\0';
        return true;
    }
    if (text == m_text)
        return true;
    size_t len = strlen(text);
    if ((int64_t)len >= m_capacity) {
        // Assigning a piece of our own text: keep the source alive until it is copied.
        std::string copy;
        if (m_text && text >= m_text && text < m_text + m_capacity) {
            copy.assign(text, len);
            text = copy.c_str();
        }
        // The length is tested before it is narrowed to int32_t. The old text need not be kept, as
        // it is overwritten next.
        if (len > (size_t)kMaxCapacity || !Grow((int32_t)len, false))
            return false;
        memcpy(m_text, text, len + 1);
        return true;
    }
    // memmove, because the source may be a later part of this same block.
    memmove(m_text, text, len + 1);
    return true;
}

CString& CString::operator=(const char* text)
{
    Assign(text);
    return *this;
}

CString& CString::operator=(const CString& other)
{
    if (this != &other)
        Assign(other.m_text);
    return *this;
}

// Changes A to Z only and leaves other bytes alone, whatever the locale. The length stays the
// same, which FindNoCase relies on.
void CString::MakeLower()
{
    if (IsEmpty())
        return;
    for (char* p = m_text; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p - 'A' + 'a');
}

// A string without a block equals nothing, not even an empty text; one that was assigned an empty
// text does equal it.
bool CString::Equals(const char* text) const
{
    if (!m_text || !text)
        return false;
    return strcmp(m_text, text) == 0;
}

bool CString::EqualsNoCase(const char* text) const
{
    if (!m_text || !text)
        return false;
    return strcasecmp(m_text, text) == 0;
}

int CString::Find(const char* text, int start) const
{
    if (!text)
        return -1;
    if (start < 0)
        start = 0;
    int len = GetLength();
    // A start at or past the end finds nothing, so a search in an empty string gives -1 even for
    // an empty text.
    if (start >= len)
        return -1;
    const char* hit = strstr(m_text + start, text);
    return hit ? (int)(hit - m_text) : -1;
}

int CString::Find(char c, int start) const
{
    char text[2] = {c, '\0'};
    return Find(text, start);
}

// start is the lowest index that is looked at, not the place where the backward search begins. In
// "a/b/c", looking for '/' gives 3 with start 0 and -1 with start 4.
int CString::ReverseFind(char c, int start) const
{
    if (start < 0)
        start = 0;
    int len = GetLength();
    if (start >= len)
        return -1;
    for (int i = len - 1; i >= start; i--)
        if (m_text[i] == c)
            return i;
    return -1;
}

int CString::FindNoCase(const char* text, int start) const
{
    if (!text)
        return -1;
    // Both texts are lowered in copies, and the index found in the copy is valid for the original,
    // since lower-casing moves no character.
    CString a(c_str()), b(text);
    a.MakeLower();
    b.MakeLower();
    return a.Find(b.c_str(), start);
}

// n counts the terminator while Grow counts characters without it, hence n - 1. Reserve(1024) on a
// string without a block gives exactly 1024 bytes.
bool CString::Reserve(int32_t n)
{
    if (m_capacity >= n)
        return true;
    return Grow(n - 1, true);
}

bool CString::Append(const char* text)
{
    if (!text || !*text)
        return true;
    if (IsEmpty())
        return Assign(text);
    size_t len = (size_t)GetLength(), add = strlen(text);
    if ((int64_t)(len + add) > kMaxCapacity)
        return false;
    std::string copy;
    // Text from our own block is copied first: Grow may free that block, and the append overwrites
    // the terminator that ends the source.
    if (text >= m_text && text < m_text + m_capacity) {
        copy.assign(text, add);
        text = copy.c_str();
    }
    if (!Grow((int32_t)(len + add), true))
        return false;
    memcpy(m_text + len, text, add + 1);
    return true;
}

bool CString::Append(const CString& other)
{
    if (other.IsEmpty())
        return true;
    return Append(other.m_text);
}

bool CString::Append(char c)
{
    char text[2] = {c, '\0'};
    return Append(text);
}

CString& CString::operator+=(const char* text)
{
    Append(text);
    return *this;
}

CString& CString::operator+=(const CString& other)
{
    Append(other);
    return *this;
}

CString& CString::operator+=(char c)
{
    Append(c);
    return *this;
}

// Adds at most n characters and returns how many were added; longer output is cut. With 5
// characters present and n = 10, room for 16 bytes is reserved. Arguments must not point into this
// string, as its block may be replaced before they are read.
int CString::AppendFormat(int n, const char* format, ...)
{
    if (n <= 0 || !format)
        return 0;
    int len = GetLength();
    if ((int64_t)len + n >= m_capacity && !Reserve(len + n + 1))
        return 0;
    va_list ap;
    va_start(ap, format);
    int written = vsnprintf(m_text + len, (size_t)n + 1, format, ap);
    va_end(ap);
    if (written < 0) {
        m_text[len] = '\0';
        return 0;
    }
    return written > n ? n : written;
}

// Replaces the text with at most 1023 characters. This string's own text cannot serve as an
// argument, because the output is written over it. When no room can be reserved, the old text
// stays.
int CString::Format(const char* format, ...)
{
    if (!format || !Reserve(1024))
        return 0;
    va_list ap;
    va_start(ap, format);
    int written = vsnprintf(m_text, 1024, format, ap);
    va_end(ap);
    if (written < 0) {
        m_text[0] = '\0';
        return 0;
    }
    return written > 1023 ? 1023 : written;
}

// Works in place, as the write position never passes the read position. "  a   b " becomes "a b":
// a run of spaces yields one space only when a character follows. Tabs are not treated as blanks.
void CString::SqueezeSpaces()
{
    if (IsEmpty())
        return;
    char* out = m_text;
    const char* in = m_text;
    while (IsBlank(*in))
        in++;
    while (*in) {
        if (IsBlank(*in)) {
            while (IsBlank(*in))
                in++;
            if (*in)
                *out++ = ' ';
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// Returns the number of characters taken, so the caller can move on in its source. "sip:bob" with
// ':' gives "sip" and 3, or "sip:" and 4 with keep. Without the delimiter the whole text is taken.
// A null or empty source leaves the string as it was.
int CString::AssignUntil(const char* text, char delimiter, bool keep)
{
    if (!text || !*text)
        return 0;
    const char* end = strchr(text, delimiter);
    size_t n = end ? (size_t)(end - text) + (keep ? 1 : 0) : strlen(text);
    std::string piece(text, n);
    Assign(piece.c_str());
    return (int)n;
}

CString CString::Left(int n) const { return Mid(0, n); }

CString CString::Mid(int start, int n) const
{
    int len = GetLength();
    if (n <= 0 || start < 0 || start >= len)
        return CString();
    // Compared by subtraction, since start + n could overflow for a very large n.
    if (n > len - start)
        n = len - start;
    std::string piece(m_text + start, (size_t)n);
    return CString(piece.c_str());
}

void CString::KeepLeft(int n) { *this = Left(n); }
void CString::KeepMid(int start, int n) { *this = Mid(start, n); }

// "abcdef" with n = 2 becomes Mid(4, 2), which is "ef". Zero or a negative n empties the string.
void CString::KeepRight(int n)
{
    int len = GetLength();
    if (n >= len)
        return;
    *this = Mid(len - n, n);
}

// "abcdef" with n = 2 becomes "cdef". When n reaches the length, Mid finds its start past the end
// and the string becomes empty.
void CString::DropLeft(int n)
{
    int len = GetLength();
    if (n <= 0)
        return;
    *this = Mid(n, len - n);
}

void CString::TrimRight(char c)
{
    if (IsEmpty())
        return;
    int len = GetLength();
    while (len > 0 && m_text[len - 1] == c)
        len--;
    m_text[len] = '\0';
}

void CString::TrimLeft(char c)
{
    if (IsEmpty())
        return;
    const char* p = m_text;
    while (*p == c)
        p++;
    memmove(m_text, p, strlen(p) + 1);
}

void CString::Trim(char c)
{
    TrimRight(c);
    TrimLeft(c);
}

int CString::Split(char c, CPtArray& array) const { return ZVSplitString(m_text, c, array); }

}  // namespace ZVAPI

// Appends heap-allocated strings that the array's user must release, for instance with
// ZVPtArrayDeleteAll. Empty pieces between separators are kept but a last empty one is not:
// "a,,b," gives "a", "" and "b". Spaces are squeezed first, so splitting at a space gives no empty
// pieces.
int ZVSplitString(const char* text, char c, CPtArray& array)
{
    if (!text)
        return 0;
    ZVAPI::CString copy(text);
    copy.SqueezeSpaces();
    const char* p = copy.c_str();
    int added = 0;
    for (;;) {
        const char* sep = strchr(p, c);
        // strchr finds the terminator when asked for '\0', and stepping past it would leave the
        // text; such a split gives the whole text as one piece.
        if (!sep || c == '\0')
            break;
        std::string piece(p, (size_t)(sep - p));
        auto* s = new ZVAPI::CString(piece.c_str());
        if (array.Add(s) < 0) {
            // The array did not take the piece, so it is deleted here; the pieces added earlier
            // stay in the array and are counted.
            delete s;
            return added;
        }
        added++;
        p = sep + 1;
    }
    if (*p) {
        auto* s = new ZVAPI::CString(p);
        if (array.Add(s) < 0)
            delete s;
        else
            added++;
    }
    return added;
}

// Elements are treated as ZVAPI::CString, so arrays that hold other objects must not be passed.
void ZVPtArrayDeleteAll(CPtArray& array) { ZVPtArrayDeleteAllAs<ZVAPI::CString>(array); }

// Cuts a text that does not fit and still terminates it: "abcdef" into 4 bytes gives "abc" and 3.
// Since "abc" returns 3 as well, the result does not reveal a cut. With a null source dest is left
// untouched. The two buffers must not overlap.
size_t ZVStrCopyN(char* dest, size_t destSize, const char* src)
{
    if (!dest || !src || destSize == 0)
        return 0;
    size_t len = strnlen(src, destSize);
    if (len < destSize) {
        memcpy(dest, src, len + 1);
        return len;
    }
    memset(dest, 0, destSize);
    memcpy(dest, src, destSize - 1);
    return destSize - 1;
}

char* ZVStrTrimRightChar(char* s, char c)
{
    if (!s || !*s)
        return s;
    size_t len = strlen(s);
    // Stops at one character, so "///" becomes "/" here, while ZVStrStripTrailingChar turns it
    // into an empty text.
    while (len > 1 && s[len - 1] == c)
        s[--len] = '\0';
    return s;
}

char* ZVStrStripTrailingChar(char* s, char c)
{
    if (!s)
        return s;
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == c)
        s[--len] = '\0';
    return s;
}

const char* ZVStrSkipChar(const char* s, char c)
{
    if (!s)
        return s;
    while (*s && *s == c)
        s++;
    return s;
}

// The cast selects the const overload; without it this function would call itself without end.
char* ZVStrSkipChar(char* s, char c) { return const_cast<char*>(ZVStrSkipChar(static_cast<const char*>(s), c)); }
