// The platform layer reports refusals (a thread priority the system would not grant, ...) through
// one sink that the engine installs at start; until then they go to standard error.
#pragma once

// level as the engine's log: 1 error, 2 warning, 3 and above information.
typedef void (*ZVPlatformLogSink)(int level, const char* text);

void ZVPlatformSetLogSink(ZVPlatformLogSink sink);
void ZVPlatformLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
