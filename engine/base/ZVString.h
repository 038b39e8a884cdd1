// The engine's growable 8-bit string, the bounded copy and the small in-place character helpers.
#pragma once
#include <cstddef>
#include <cstdint>

class CPtArray;

namespace ZVAPI {

class CString {
public:
    CString() = default;
    CString(const char* text);
    CString(const CString& other);
    virtual ~CString();

    void Free();
    // Exchanges the texts of two strings without copying them.
    void Swap(CString& other) noexcept
    {
        char* text = m_text;
        m_text = other.m_text;
        other.m_text = text;
        const int32_t capacity = m_capacity;
        m_capacity = other.m_capacity;
        other.m_capacity = capacity;
    }
    int GetLength() const;
    bool IsEmpty() const { return GetLength() == 0; }
    // Inline: element readers call it for every value they test.
    const char* c_str() const { return m_text ? m_text : ""; }
    char* GetBuffer() { return m_text; }
    operator char*() { return m_text; }
    int32_t GetCapacity() const { return m_capacity; }
    char* GetPtrAt(int i);
    char GetAt(int i) const { return m_text[i]; }

    // false when the block cannot be allocated (the string is left as it was).
    bool Assign(const char* text);
    CString& operator=(const char* text);
    CString& operator=(const CString& other);

    void MakeLower();
    bool Equals(const char* text) const;
    bool operator==(const char* text) const { return Equals(text); }
    bool operator==(const CString& other) const { return Equals(other.m_text); }
    bool EqualsNoCase(const char* text) const;

    int Find(const char* text, int start = 0) const;
    int Find(char c, int start = 0) const;
    int ReverseFind(char c, int start = 0) const;
    int FindNoCase(const char* text, int start = 0) const;

    bool Reserve(int32_t n);
    bool Append(const char* text);
    bool Append(const CString& other);
    bool Append(char c);
    CString& operator+=(const char* text);
    CString& operator+=(const CString& other);
    CString& operator+=(char c);
    // Prints at most n characters behind the text.
    int AppendFormat(int n, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Prints into the string, cut to 1,023 characters.
    int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void SqueezeSpaces();
    int AssignUntil(const char* text, char delimiter, bool keep);
    int AssignLine(const char* text) { return AssignUntil(text, '\n', true); }

    CString Left(int n) const;
    CString Mid(int start, int n) const;
    void KeepLeft(int n);
    void KeepMid(int start, int n);
    void KeepRight(int n);
    void DropLeft(int n);
    void TrimRight(char c);
    void TrimLeft(char c);
    void Trim(char c);

    // Pieces of the squeezed text cut at c, added to array as new heap strings (the caller frees
    // them with ZVPtArrayDeleteAll). Returns the number of pieces added.
    int Split(char c, CPtArray& array) const;

private:
    bool Grow(int32_t needed, bool keepText);

    char* m_text = nullptr;
    int32_t m_capacity = 0;
};

// A block of numbers first..last; empty while first > last.
class ZVRange {
public:
    ZVRange() = default;
    ZVRange(int32_t f, int32_t l) : first(f), last(l) {}
    virtual ~ZVRange() = default;
    bool IsEmpty() const { return first > last; }
    bool Contains(int32_t n) const { return n >= first && n <= last; }
    int32_t first = 1;
    int32_t last = 0;
};

}  // namespace ZVAPI

// Split of a C string at c, as CString::Split.
int ZVSplitString(const char* text, char c, CPtArray& array);
// Deletes every non-null item of an array of heap CStrings (as Split fills it) and sets the count
// to 0 without locking. Arrays of other objects use ZVPtArrayDeleteAllAs with their own type.
void ZVPtArrayDeleteAll(CPtArray& array);

// Bounded copy: copies src into dest of destSize bytes, always terminated. Returns the number of
// characters copied; 0 and nothing done for a null pointer or a size of 0.
size_t ZVStrCopyN(char* dest, size_t destSize, const char* src);

// Replaces trailing characters c by NUL, never the first character; null stays null.
char* ZVStrTrimRightChar(char* s, char c);
// The same, down to and including the first character.
char* ZVStrStripTrailingChar(char* s, char c);
// Pointer past the leading characters equal to c; null stays null.
const char* ZVStrSkipChar(const char* s, char c);
char* ZVStrSkipChar(char* s, char c);
