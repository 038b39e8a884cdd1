/*
 * Turns text into hexadecimal by XOR with a keystream made from two keys, and back again. The
 * keystream depends on both keys and the text's length, which scrambling keeps, so the reverse
 * call can rebuild it if it gets the same keys in the same order. Unless plain is set, 12 random
 * characters are woven around the first byte and the end, and both directions must agree on that
 * flag.
 */
#include "ZVScramble.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVTextUtil.h"

namespace {

constexpr size_t kKeyMax = 255;
// Random hexadecimal characters at each end and between the digits of the first byte.
constexpr size_t kWrap = 12;

// The first 255 characters of a key count. With key abcdef, a text of 4 or more bytes gets fedcba
// and a shorter one gets cba.
std::string PreparedKey(const char* key, const char* fallback, size_t n)
{
    if (!key || !*key)
        key = fallback;
    std::string k(key, strnlen(key, kKeyMax));
    std::string reversed(k.rbegin(), k.rend());
    // Short texts use only the second half of each reversed key.
    if (n < 4)
        reversed.erase(0, reversed.size() / 2);
    return reversed;
}

// Alternates until the shorter string ends, then appends the rest of the longer: abc and 12345
// give a1b2c345.
std::string Interleave(const std::string& a, const std::string& b)
{
    std::string out;
    for (size_t i = 0; i < a.size() || i < b.size(); i++) {
        if (i < a.size())
            out += a[i];
        if (i < b.size())
            out += b[i];
    }
    return out;
}

std::string Keystream(const char* key1, const char* key2, size_t n)
{
    std::string k1 = PreparedKey(key1, ZV_SCRAMBLE_DEFAULT_KEY1, n);
    std::string k2 = PreparedKey(key2, ZV_SCRAMBLE_DEFAULT_KEY2, n);
    // The length picks how the keys are joined: 6 bytes give k1 + k2, 7 give k2 + k1.
    switch (n % 4) {
    case 0:
        return Interleave(k1, k2);
    case 1:
        return Interleave(k2, k1);
    case 2:
        return k1 + k2;
    default:
        return k2 + k1;
    }
}

void Xor(unsigned char* bytes, size_t n, const std::string& ks)
{
    // XOR undoes itself, so this serves both directions. ks repeats over longer texts and must not
    // be empty, as the index is taken modulo its size.
    for (size_t i = 0; i < n; i++)
        bytes[i] ^= (unsigned char)ks[i % ks.size()];
}

void AppendHexByte(std::string& out, unsigned value)
{
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", value & 0xFF);
    out += pair;
}

void AppendRandomPairs(std::string& out, int pairs)
{
    for (int i = 0; i < pairs; i++)
        AppendHexByte(out, (unsigned)(rand() % 255 + 1));
}

}  // namespace

// Includes the terminator: 5 bytes need 11 characters when plain and 23 otherwise.
size_t ZVScrambledSize(size_t n, bool plain) { return 2 * n + 1 + (plain ? 0 : kWrap); }

bool ZVScrambleText(const char* text, const char* key1, const char* key2, char* out, size_t outSize, bool plain)
{
    // out is cleared before text is read, so the two cannot be the same buffer.
    if (out && outSize)
        out[0] = '\0';
    if (!text || !*text || !out)
        return false;
    size_t n = strlen(text);
    if (outSize < ZVScrambledSize(n, plain))
        return false;

    std::string bytes(text, n);
    // The result may contain zero bytes, so from here on the length comes from the string's size,
    // not from a terminator.
    Xor(reinterpret_cast<unsigned char*>(bytes.data()), n, Keystream(key1, key2, n));

    std::string hex;
    for (unsigned char b : bytes)
        AppendHexByte(hex, b);
    std::string result;
    if (plain) {
        result = hex;
    } else {
        // Layout: 4 random characters, the first digit, 4 random, the second digit, the remaining
        // digits, 4 random. Two bytes make 16 characters.
        AppendRandomPairs(result, 2);
        result += hex[0];
        AppendRandomPairs(result, 2);
        result += hex[1];
        result.append(hex, 2, std::string::npos);
        AppendRandomPairs(result, 2);
    }
    memcpy(out, result.c_str(), result.size() + 1);
    return true;
}

bool ZVUnscrambleText(const char* hex, const char* key1, const char* key2, char* out, size_t outSize, bool plain)
{
    if (!out || outSize == 0)
        return false;
    memset(out, 0, outSize);
    if (!hex)
        return false;
    size_t len = strlen(hex);
    // Without plain the shortest accepted input is 14 characters, one byte plus the 12 random
    // ones.
    if ((plain ? len == 0 : len <= kWrap) || len % 2 != 0)
        return false;
    // The random characters carry nothing, but a text that is not all hexadecimal is no
    // scrambled value at all.
    for (size_t i = 0; i < len; i++) {
        if (ZVHexDigitValue(hex[i]) < 0)
            return false;
    }

    std::string digits;
    if (plain) {
        digits.assign(hex, len);
    } else {
        // The first digit sits at index 4 and the others start at 9, with the last 4 characters
        // left out: from 16 characters this takes 1 + 3 digits, two bytes.
        digits += hex[4];
        digits.append(hex + 9, len - 4 - 9);
    }
    size_t n = digits.size() / 2;
    // Equality is refused too, which leaves one byte of the cleared buffer as the terminator.
    if (n >= outSize)
        return false;

    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) {
        int hi = ZVHexDigitValue(digits[2 * i]);
        int lo = ZVHexDigitValue(digits[2 * i + 1]);
        bytes[i] = (char)(hi << 4 | lo);
    }
    Xor(reinterpret_cast<unsigned char*>(bytes.data()), n, Keystream(key1, key2, n));
    memcpy(out, bytes.data(), n);
    return true;
}
