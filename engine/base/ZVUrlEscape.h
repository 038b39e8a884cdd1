// URL escaping over the engine's fixed table of the 33 printable characters that are neither
// letters nor digits: each has the escape "%XX" of its code; "-", "." and ":" are never escaped.
#pragma once
#include <cstddef>

// out receives text with every escapable character replaced by its escape. The whole result
// needs 3 * strlen(text) + 1 bytes at most. false when out was too small: it then holds the
// escaped text up to the last character that fitted whole, terminated.
bool ZVUrlEscape(const char* text, char* out, size_t outSize);

// Decodes the escapes of the table's characters (either case of hex digit); any other "%" is kept
// as it stands. A "%" near the end of the text is never read past. out may be text itself (the
// result is never longer). false when out was too small (the result is then cut, terminated).
bool ZVUrlUnescape(const char* text, char* out, size_t outSize);
