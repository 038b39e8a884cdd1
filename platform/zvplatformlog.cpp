#include "zvplatformlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<ZVPlatformLogSink> g_sink{nullptr};
}

void ZVPlatformSetLogSink(ZVPlatformLogSink sink) { g_sink.store(sink); }

void ZVPlatformLog(int level, const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (ZVPlatformLogSink sink = g_sink.load())
        sink(level, text);
    else
        fprintf(stderr, "%s\n", text);
}
