// Pieces the SIP text parser shares between its files; not for callers of the parser. Header
// values arrive here as one logical line (folding undone, runs of blanks outside quoted strings
// squeezed to one space, trimmed) and are read into elements.
#pragma once
#include <emmintrin.h>

#include <cstdint>
#include <string_view>

#include "ZVSIPMessage.h"

namespace ZVSIPParse {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trim(std::string_view v)
{
    while (!v.empty() && IsBlank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && IsBlank(v.back()))
        v.remove_suffix(1);
    return v;
}

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// ASCII case-insensitive equality (header and parameter names are ASCII tokens).
inline bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

// First position at or after from of a byte equal to a, b, c or d (repeat one for fewer), npos
// when none. Values are a few dozen bytes: sixteen are compared at a time inline, where a call into
// the C library per search (or per byte, as string_view::find_first_of makes) would cost more
// than the search; a text of sixteen bytes or more ends with the sixteen that close it, the bytes
// already looked at masked off. Only bytes of v are read.
inline size_t FindAnyOf4(std::string_view v, size_t from, char a, char b, char c, char d)
{
    const char* const s = v.data();
    const size_t n = v.size();
    size_t i = from;
    if (n >= 16) {
        const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
        auto match = [&](const char* p) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            return (unsigned)_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                                            _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, vd))));
        };
        for (; i + 16 <= n; i += 16)
            if (const unsigned m = match(s + i))
                return i + (size_t)__builtin_ctz(m);
        if (i < n)
            if (const unsigned m = match(s + n - 16) >> (i - (n - 16)))
                return i + (size_t)__builtin_ctz(m);
        return std::string_view::npos;
    }
    for (; i < n; i++)
        if (s[i] == a || s[i] == b || s[i] == c || s[i] == d)
            return i;
    return std::string_view::npos;
}

// The same for three bytes (pass a twice or thrice for fewer).
inline size_t FindAnyOf(std::string_view v, size_t from, char a, char b, char c)
{
    return FindAnyOf4(v, from, a, b, c, c);
}

// v.find(c, from), inline (FindAnyOf).
inline size_t FindChar(std::string_view v, char c, size_t from = 0) { return FindAnyOf(v, from, c, c, c); }

bool IsToken(std::string_view v);
// A URI has a scheme: a letter, then letters, digits, "+", "-" or ".", then ":" and something.
bool HasScheme(std::string_view uri);
// Stores v (not NUL-terminated); results as sip_msg::AddIE, which refuses a value longer than its
// element allows before copying anything.
inline int AddValue(sip_msg& msg, uint32_t type, int index, std::string_view v)
{
    return msg.AddIEText(type, index, v.data(), v.size());
}
// Calls piece(entry) for every entry of v separated by sep outside quoted strings and <...>;
// stops early when piece returns false, and returns false then.
template <typename F>
bool SplitList(std::string_view v, char sep, F piece);
// End of a quoted string that starts at v[start] ('"'): the position after its closing quote, or
// npos when it is not closed.
size_t QuotedEnd(std::string_view v, size_t start);

// Header readers. The bool ones give false (with *reason) when the header is unusable in a way
// that makes the whole message unsafe to act on; the message is refused then.
void ReadParty(sip_msg& msg, std::string_view v, uint32_t addrType, uint32_t tagType);
bool ReadVia(sip_msg& msg, std::string_view v, const char** reason);
void ReadCSeq(sip_msg& msg, std::string_view v);
// Route, Record-Route and Allow: entries appended behind the values already present.
bool ReadList(sip_msg& msg, std::string_view v, uint32_t type, const char** reason);
// WWW-Authenticate (base 97) and Proxy-Authenticate (base 65).
void ReadChallenge(sip_msg& msg, std::string_view v, uint32_t base);
// Authorization (base 113) and Proxy-Authorization (base 81).
void ReadCredentials(sip_msg& msg, std::string_view v, uint32_t base);

template <typename F>
bool SplitList(std::string_view v, char sep, F piece)
{
    if (FindChar(v, sep) == std::string_view::npos)
        return piece(Trim(v));  // one entry (the common case): no scan for quotes and brackets
    size_t start = 0, i = 0;
    int angle = 0;
    // From one quote, bracket or separator to the next.
    while ((i = FindAnyOf4(v, i, '"', '<', '>', sep)) != std::string_view::npos) {
        char c = v[i];
        if (c == '"') {
            size_t e = QuotedEnd(v, i);
            if (e == std::string_view::npos)
                break;  // open to the end: the rest is the last entry
            i = e;
            continue;
        }
        if (c == '<')
            angle = 1;
        else if (c == '>')
            angle = 0;
        else if (!angle) {
            if (!piece(Trim(v.substr(start, i - start))))
                return false;
            start = i + 1;
        }
        i++;
    }
    return piece(Trim(v.substr(start)));
}

}  // namespace ZVSIPParse
