// Interim log: forwards to the platform sink until the asynchronous engine log replaces this file.
#include "ZVLog.h"

#include <cstdarg>
#include <cstdio>

#include "zvplatformlog.h"

void CZVLogInterface::Log(int level, const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    ZVPlatformLog(level, "%s", text);
}

void CZVLogInterface::LogCat(DWORD, int level, const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    ZVPlatformLog(level, "%s", text);
}
