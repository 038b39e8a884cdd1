/*
 * Parses protocol lines into a keyword and a map of items, converts item texts to numbers and
 * prepares received text for the log. A receiver fills the map with its defaults first and calls
 * ParseLine second, since both write by key and the later write wins. The number readers share
 * ReadMagnitude, which leaves it to each caller to apply the sign. The functions keep no state
 * between calls.
 */
#include "ZVNetCmd.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace ZVNetCmd {

namespace {

// " CH  5" gives CH the value "5", and "Callee a b " keeps the blank at its end. An empty item, as
// between two bars, changes nothing. A key alone stores "" over its default, so a bare "CH" later
// reads as 0 through ToInt, not as -1.
void ParseItem(const char* begin, const char* end, ItemMap& map)
{
    while (begin < end && IsBlank(*begin))
        begin++;
    if (begin == end)
        return;
    const char* keyEnd = begin;
    while (keyEnd < end && !IsBlank(*keyEnd))
        keyEnd++;
    const char* value = keyEnd;
    while (value < end && IsBlank(*value))
        value++;
    map[std::string(begin, keyEnd)].assign(value, end);
}

// Digits after optional blanks and sign, saturating at limit (the magnitude allowed for the sign).
// The bound is checked before each digit is taken in, so that no step can wrap past 64 bits.
// *saturated tells a magnitude cut at the limit from one that is the limit exactly.
bool ReadMagnitude(const char*& p, bool* negative, uint64_t limit, uint64_t* magnitude, bool* saturated = nullptr)
{
    if (saturated)
        *saturated = false;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    *negative = false;
    if (*p == '+' || *p == '-')
        *negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    uint64_t m = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Checked before the step: the product itself may pass 64 bits and wrap.
        const uint64_t digit = (uint64_t)(*p - '0');
        // With limit 18446744073709551615 and m at 1844674407370955161, a digit 5 passes and gives
        // the limit exactly, while a digit 6 lowers the bound to 1844674407370955160 and
        // saturates.
        if (m > (limit - digit) / 10) {
            m = limit;
            if (saturated)
                *saturated = true;
            while (*p >= '0' && *p <= '9')
                p++;
            break;
        }
        m = m * 10 + digit;
    }
    *magnitude = m;
    return true;
}

}  // namespace

std::string ParseLine(const char* line, ItemMap& map)
{
    if (!line)
        line = "";
    const char* sep = line;
    while (*sep && !IsBlank(*sep) && *sep != '|')
        sep++;
    std::string keyword(line, sep);
    if (*sep) {
        const char* item = sep + 1;
        for (;;) {
            const char* bar = strchr(item, '|');
            const char* end = bar ? bar : item + strlen(item);
            ParseItem(item, end, map);
            if (!bar)
                break;
            item = bar + 1;
        }
    }
    for (auto& kv : map)
        if (kv.second == "--")
            kv.second.clear();
    return keyword;
}

int32_t ToInt(const std::string& text)
{
    int64_t v = ToLong(text);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

int32_t ToIntInRange(const std::string& text, int32_t lo, int32_t hi, int32_t fallback)
{
    // Compared in 64 bits before narrowing: 4294967297 with a range of 0 to 10 gives fallback, not
    // 1. Text that is no number reads 0, which is returned as such when the range includes it.
    int64_t v = ToLong(text);
    return (v < lo || v > hi) ? fallback : (int32_t)v;
}

int64_t ToLong(const std::string& text)
{
    const char* p = text.c_str();
    bool negative = false;
    uint64_t m = 0;
    // The limit is one above INT64_MAX, the magnitude of INT64_MIN. That magnitude does not fit a
    // positive int64_t, so it becomes INT64_MIN or INT64_MAX by its sign instead of being negated.
    if (!ReadMagnitude(p, &negative, (uint64_t)INT64_MAX + 1, &m))
        return 0;
    if (negative)
        return m > (uint64_t)INT64_MAX ? INT64_MIN : -(int64_t)m;
    return m > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)m;
}

uint64_t ToULong(const std::string& text)
{
    const char* p = text.c_str();
    bool negative = false;
    uint64_t m = 0;
    bool saturated = false;
    // The flag separates two cases with the same magnitude: "-18446744073709551615" is exact and
    // negates to 1, while a larger number is cut there and returns UINT64_MAX.
    if (!ReadMagnitude(p, &negative, UINT64_MAX, &m, &saturated))
        return 0;
    // A minus sign negates within 64 bits, as strtoull does; a magnitude beyond them saturates
    // whatever the sign.
    if (saturated)
        return UINT64_MAX;
    return negative ? (uint64_t)0 - m : m;
}

const std::string& Item(const ItemMap& map, const char* key)
{
    // Static because a reference is returned. A reference into the map holds only as long as its
    // entry does.
    static const std::string empty;
    auto it = map.find(key);
    return it == map.end() ? empty : it->second;
}

void FillServerDefaults(ItemMap& map)
{
    static const char* const kDefaults[][2] = {
        {"CH", "-1"},     {"Caller", ""},  {"Callee", ""},  {"File", ""},         {"MaxDigit", "0"},
        {"TermStr", ""},  {"MaxTime", "0"}, {"Header", ""},  {"Footer", ""},       {"Begin", "-1"},
        {"End", "-1"},    {"Str", ""},     {"CH1", "-1"},   {"CH2", "-1"},        {"Random", "0"},
        {"CODE", "3"},    {"SAMPLE", "3"}, {"BIT", "3"},    {"DESC", ""},         {"URI", ""},
        {"Contact", ""},  {"AuthName", ""}, {"AuthPassword", ""}, {"IN", ""},      {"OUT", ""},
        {"FLAG", ""},
    };
    // Overwrites these keys and leaves others alone; run after ParseLine it would wipe parsed
    // values.
    for (const auto& d : kDefaults)
        map[d[0]] = d[1];
}

void FillClientDefaults(ItemMap& map)
{
    static const char* const kDefaults[][2] = {
        {"CH", "-1"},      {"Status", "0"},   {"Key", "0"},        {"Reason", "0"},     {"RegTime", "0"},
        {"Ticks", "0"},    {"Begin", "-1"},   {"End", "-1"},       {"Caller", ""},      {"Callee", ""},
        {"DestAddr", ""},  {"ViaAddr", ""},   {"IP", ""},          {"Port", ""},        {"DTMF", ""},
        {"MsgWaiting", ""}, {"MsgAccount", ""}, {"VoiceMsg", ""},  {"CODE", ""},        {"DESC", ""},
    };
    for (const auto& d : kDefaults)
        map[d[0]] = d[1];
}

size_t TrimLine(const char* line, size_t length, size_t* start)
{
    // The carriage return goes first, or blanks before it would stay. " abc " with a carriage
    // return has length 6 and gives start 1 and length 3; a line of blanks gives length 0.
    size_t b = 0, e = length;
    if (e > 0 && line[e - 1] == '\r')
        e--;
    while (b < e && IsBlank(line[b]))
        b++;
    while (e > b && IsBlank(line[e - 1]))
        e--;
    if (start)
        *start = b;
    return e - b;
}

bool IsPrintableLine(const char* text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, count as printable rather than
        // as negative values below 0x20.
        unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

std::string TextForLog(const char* text, size_t length, size_t limit)
{
    static const char kSecretKey[] = "AuthPassword";
    const size_t keyLen = sizeof(kSecretKey) - 1;
    std::string out;
    out.reserve(length < limit ? length : limit);
    // Item starts: after the keyword's separator and after every '|'.
    size_t sep = 0;
    while (sep < length && !IsBlank(text[sep]) && text[sep] != '|')
        sep++;
    bool itemStart = false;
    for (size_t i = 0; i < length && out.size() < limit; i++) {
        if (i == sep + 1 || (i > sep && text[i - 1] == '|'))
            itemStart = true;
        if (itemStart) {
            size_t k = i;
            while (k < length && IsBlank(text[k]))
                k++;
            if (k + keyLen <= length && memcmp(text + k, kSecretKey, keyLen) == 0 &&
                (k + keyLen == length || IsBlank(text[k + keyLen]) || text[k + keyLen] == '|')) {
                out.append(text + i, k + keyLen - i);
                size_t v = k + keyLen;
                while (v < length && text[v] != '|')
                    v++;
                if (v > k + keyLen)
                    out.append(" ***");
                // The loop's own step moves on to the '|' that ended the value, which is copied
                // and makes the next byte an item start. "X AuthPassword abc|CH 1" becomes "X
                // AuthPassword ***|CH 1".
                i = v - 1;
                itemStart = false;
                continue;
            }
            itemStart = false;
        }
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02X", c);
            out.append(esc);
        } else {
            out.push_back((char)c);
        }
    }
    // An escape or a masked key is appended whole and can pass the limit.
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

size_t FlushChunk(const char* text, size_t length)
{
    if (length <= 512)
        return length;
    // With 600 bytes pending and a line feed at offset 550 the chunk is 551 bytes.
    const void* lf = memchr(text + 511, '\n', length - 511);
    return lf ? (size_t)((const char*)lf - text) + 1 : length;
}

}  // namespace ZVNetCmd
