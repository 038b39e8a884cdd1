// The line grammar of the command protocol, shared by the command server and the command client:
// "Keyword Key value|Key value|...", one line per message. ParseLine cuts a line into its keyword
// and items; the number readers convert item values with range checks; the log helpers make a
// line safe to write into the log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace ZVNetCmd {

// Key to value, both text; keys compare exactly (case counts).
typedef std::map<std::string, std::string> ItemMap;

// Returns the keyword of line and fills map, which already holds the receiver's defaults: the
// keyword runs up to the first blank or '|'; the rest is cut at '|' into items "Key value"
// (leading blanks skipped, blanks between key and value dropped, blanks inside the value kept; a
// key alone has the value ""); a key given twice keeps the later value; finally every value that
// is exactly "--" becomes "".
std::string ParseLine(const char* line, ItemMap& map);

// A value as a decimal number the way atoi reads it (leading blanks, a sign, then digits, the
// rest ignored; text that does not begin like a number reads 0), but a number beyond 32 bits
// saturates instead of overflowing.
int32_t ToInt(const std::string& text);
// As ToInt; a value outside lo..hi gives fallback.
int32_t ToIntInRange(const std::string& text, int32_t lo, int32_t hi, int32_t fallback);
// 64-bit form of ToInt (for tick counts and times), saturating at 64 bits.
int64_t ToLong(const std::string& text);
// Unsigned 64-bit form, as strtoull reads it: a minus sign negates modulo 2^64, a magnitude beyond
// 64 bits saturates at UINT64_MAX.
uint64_t ToULong(const std::string& text);
// The value of key in map, "" when absent.
const std::string& Item(const ItemMap& map, const char* key);

// The defaults each receiver puts into the map before parsing.
void FillServerDefaults(ItemMap& map);
void FillClientDefaults(ItemMap& map);

// Blanks of the grammar: space and tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Cuts a received line (without its line feed) to its text: a carriage return before the line
// feed belongs to the line end, then blanks go at both ends. Returns the new length.
size_t TrimLine(const char* line, size_t length, size_t* start);
// true when the text holds no NUL and no control byte other than tab.
bool IsPrintableLine(const char* text, size_t length);
// The text as it may go into the log: control bytes (and backslashes) escaped as \xNN, the value
// of every AuthPassword item replaced by "***", cut at limit characters.
std::string TextForLog(const char* text, size_t length, size_t limit = 512);
inline std::string TextForLog(const std::string& text, size_t limit = 512)
{
    return TextForLog(text.data(), text.size(), limit);
}

// How many bytes of pending output one flush offers to the socket: all of it up to 512 bytes;
// beyond that the bytes up to and including the first line feed at offset 511 or later, or all
// of it when no line feed stands there.
size_t FlushChunk(const char* text, size_t length);

}  // namespace ZVNetCmd
