// The engine's log as every subsystem calls it: a level (1 error, 2 warning, 3 and 4 information)
// and a printf-style text, optionally with a category mask.
#pragma once
#include "zvtypes.h"

class CZVLogInterface {
public:
    static void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void LogCat(DWORD category, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
};
