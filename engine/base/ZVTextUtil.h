// Small in-place text functions shared by the engine's subsystems. Every function that writes into
// a caller's buffer takes that buffer's size and never writes past it; null texts are tolerated.
#pragma once
#include <cstddef>
#include <cstdint>

// Pointer past the leading characters of text that occur in set; trailing characters in set are
// replaced by NUL. A text made only of set characters gives a pointer to its (empty) end.
char* ZVStrTrim(char* text, const char* set);
// Moves the text left over its leading blanks.
void ZVStrTrimLeftSpaces(char* text);
// Replaces trailing blanks by NUL.
void ZVStrTrimRightSpaces(char* text);

// Copies text up to (not including) the first c, or all of it, into dest of destSize bytes, cut to
// fit and always terminated. Returns the length of that span of text, whether or not it fitted,
// so that a caller can step over it.
size_t ZVStrCopyToChar(const char* text, char* dest, size_t destSize, char c);
// The same, with c itself included when keep is true. dest may be null: then it only counts.
size_t ZVStrCopyUntilChar(const char* text, char* dest, size_t destSize, char c, bool keep);
// Number of leading characters of text equal to c. When buf is given, buf[count] becomes NUL
// (only when count < bufSize).
size_t ZVStrCountLeadingChar(const char* text, char* buf, size_t bufSize, char c);

// Appends src to dest within size bytes, always terminated; nothing when dest or src is null, size
// is 0, or dest already holds size - 1 characters. Returns the new length of dest.
size_t ZVStrCatN(char* dest, size_t size, const char* src);
// printf into a buffer of size bytes, cut to fit, terminated. Returns the characters written.
int ZVSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Removes leading and trailing blanks and folds inner runs of blanks into one.
void ZVStrSqueezeSpaces(char* text);
// Number of equal leading characters (0 when either text is null).
size_t ZVStrCommonPrefixLength(const char* a, const char* b);
void ZVStrReverse(char* text);
void ZVStrToLower(char* text);

// true when every character is 0-9 (true for an empty text, false for null).
bool ZVIsAllDigits(const char* text);
// true when the text is not null, not empty and all digits.
bool ZVIsNumber(const char* text);
// true when every character is 0-9 or A-F; lower-case digits do not count (false for null).
bool ZVIsHexDigits(const char* text);
// Value 0-15 of one hexadecimal digit of either case; -1 for any other character.
int ZVHexDigitValue(char c);

// A double in 0..1 from the C runtime generator.
double ZVRandUnit();

// Character classes of ZVRandomString.
enum : uint32_t {
    ZV_RAND_DIGITS = 1,
    ZV_RAND_LOWER = 2,
    ZV_RAND_UPPER = 4,
};
// Writes n random characters of the enabled classes (cut to destSize - 1) and a terminator.
// false, with an empty dest, when no class is enabled.
bool ZVRandomString(char* dest, size_t destSize, size_t n, uint32_t classes);
