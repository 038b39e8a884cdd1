// The engine's log as every subsystem calls it: a level (1 error, 2 warning, 3 and 4 information)
// and a printf-style text, optionally with a category mask. Any thread formats its line and queues
// it; one writer thread appends the queued lines to the log file every two seconds. The queue is
// bounded (lines past it are dropped and counted in the file), and a call site that repeats one
// format faster than ten lines a second has the rest counted in one line instead of written.
#pragma once
#include <cstddef>

#include "zvtypes.h"

// One finished line, NUL-terminated.
struct zv_log_str {
    char text[1024];
};

// The most of one long text (a SIP message) the log keeps; the rest is left out and counted.
constexpr size_t ZV_LOG_TEXT_MAX = 65536;
// Begins each line that goes on with the text of the line before it.
constexpr const char ZV_LOG_CONTINUED[] = "(continued) ";

class CZVLogInterface {
public:
    static void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The formatted head, then length bytes of text, then tail, as one entry of the log (see
    // ZVLogWriteText): a SIP message is written whole, not cut at the size of a line.
    static void LogText(int level, const char* text, size_t length, const char* tail, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    static void LogCat(DWORD category, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

// The process-wide function table behind CZVLogInterface (entries 2, 3, 6 and 7 are empty).
struct ZVLogInterface {
    void (*Open)(const char* name, int level, int maxSize);
    void (*Close)();
    void* reserved2;
    void* reserved3;
    void (*Write)(int level, const char* text);
    void (*WriteCat)(DWORD category, int level, const char* text);
    void* reserved6;
    void* reserved7;
};
const ZVLogInterface* ZVGetLogInterface();

// Starts writing to the named file (at most 255 characters) lines of level <= level, rotating the
// file once it has reached maxSize bytes; nothing when the log is open already. Platform-level
// messages go to the log from now on.
void ZVLogOpen(const char* name, int level, int maxSize);
// Stops the writer and writes what is still queued; the log can be opened again afterwards.
void ZVLogClose();
void ZVLogWrite(int level, const char* text);
// head, length bytes of text (NUL bytes in it are written as '.') and tail, as lines that stay
// together in the file: as many as the line size needs, each after the first beginning with
// ZV_LOG_CONTINUED. A cut falls after a line end of the text where one is at hand (the line's own
// end then stands for it). Text past ZV_LOG_TEXT_MAX is left out, and a last line says how many
// bytes were.
void ZVLogWriteText(int level, const char* head, const char* text, size_t length, const char* tail);
// The category does not select lines; only the level does.
void ZVLogWriteCat(DWORD category, int level, const char* text);
// Highest level written (4 until the log is opened).
int ZVLogGetLevel();
// true when a line of this level would be written (the log is open and its level admits it).
bool ZVLogWants(int level);
// As ZVLogWants, and the call site place has not repeated format too often within the second
// (the repeat is then counted). Wrappers that add to a line of their caller's ask with the
// caller's format and return address, then write the finished line with ZVLogWrite.
bool ZVLogAdmits(int level, const char* format, const void* place);
// Writer passes also copy each line to standard output (on by default).
void ZVLogSetConsoleEcho(bool on);

// mark, blank, "[", local time, "]", blank, text, newline into buffer, at most size - 1
// characters (a line cut there has no newline). The mark is "X" for level 1, "!" for level 2 and
// a blank for the others. Returns the number of characters stored.
int ZVLogFormatLine(char* buffer, int size, int level, const char* text);
// Rotates the file: stem.9 is deleted, stem.8 .. stem.1 move up one, the file becomes stem.1,
// where stem is the name up to the last dot of its final component. 0 when the file was renamed;
// -1 when it was not, or when the file name has no dot (it is then never rotated).
int ZVLogRotateFiles(const char* name);
