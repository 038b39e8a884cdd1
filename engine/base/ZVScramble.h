// A reversible scrambler for values the engine keeps in a non-plain form (configuration values,
// registrar nonces): the text is XORed with a keystream made from two keys and written in
// upper-case hexadecimal. It hides a value from a casual reader; it is no encryption.
#pragma once
#include <cstddef>

// Keys used in place of a null or empty key.
constexpr const char* ZV_SCRAMBLE_DEFAULT_KEY1 = "Kqv7RmazPe3L";
constexpr const char* ZV_SCRAMBLE_DEFAULT_KEY2 = "Mild cap 9wq";

// Bytes the scrambled form of an n-byte text needs, terminator included: 2n + 1 in the plain
// form, 2n + 13 otherwise (the non-plain form wraps the hexadecimal in 12 random characters).
size_t ZVScrambledSize(size_t n, bool plain);

// true on success; false for a null or empty text or when outSize is below ZVScrambledSize
// (out is then left empty).
bool ZVScrambleText(const char* text, const char* key1, const char* key2, char* out, size_t outSize,
                    bool plain = false);

// The inverse, with the same keys and form. false when the input is too short (plain: empty;
// otherwise 12 characters or fewer), of odd length, holds a character that is no hexadecimal
// digit, or decodes to outSize bytes or more. out is zero-filled first, so it is always terminated.
bool ZVUnscrambleText(const char* hex, const char* key1, const char* key2, char* out, size_t outSize,
                      bool plain = false);
