// The process-wide log: the function table, its entries on the module's log, and the formatting
// front ends every subsystem calls.
#include "ZVLog.h"

#include <cstdarg>
#include <cstdio>

#include "ZVGlobals.h"
#include "ZVLogFile.h"
#include "zvplatformlog.h"

namespace {

// Goes straight to ZVLogWrite: platform messages meet the level filter but are not counted as
// repeats.
void PlatformSink(int level, const char* text) { ZVLogWrite(level, text); }

const ZVLogInterface g_table = {
    &ZVLogOpen, &ZVLogClose, nullptr, nullptr, &ZVLogWrite, &ZVLogWriteCat, nullptr, nullptr,
};

// A line the log would drop anyway is not formatted.
bool Wanted(int level)
{
    CZVLog* log = ZVGetLog();
    return log && level <= log->GetLevel();
}

// As Wanted, and not a repeat of its format from its call site that the log only counts.
bool WantedFrom(int level, const char* format, const void* place)
{
    CZVLog* log = ZVGetLog();
    // AdmitRepeat counts the line, so the level is tested first: filtered lines use up none of the
    // burst of ten. Of 25 equal lines from one call site within a second, with the log open, ten
    // pass and 15 are counted.
    return log && level <= log->GetLevel() && log->AdmitRepeat(format, place, level);
}

}  // namespace

const ZVLogInterface* ZVGetLogInterface() { return &g_table; }

void ZVLogOpen(const char* name, int level, int maxSize)
{
    CZVLog* log = ZVGetLog();
    // A refused Open, such as a second one, leaves the sink as it was.
    if (log && log->Open(name, level, maxSize))
        ZVPlatformSetLogSink(&PlatformSink);
}

void ZVLogClose()
{
    CZVLog* log = ZVGetLog();
    if (!log)
        return;
    // Taken off first, so that platform messages go to standard error instead of queueing in a log
    // that is closing.
    ZVPlatformSetLogSink(nullptr);
    log->Close();
}

void ZVLogWrite(int level, const char* text)
{
    if (CZVLog* log = ZVGetLog())
        log->Write(level, text);
}

void ZVLogWriteCat(DWORD, int level, const char* text) { ZVLogWrite(level, text); }

void ZVLogWriteText(int level, const char* head, const char* text, size_t length, const char* tail)
{
    if (CZVLog* log = ZVGetLog())
        log->WriteText(level, head, text, length, tail);
}

bool ZVLogWants(int level) { return Wanted(level); }

bool ZVLogAdmits(int level, const char* format, const void* place) { return WantedFrom(level, format, place); }

int ZVLogGetLevel()
{
    CZVLog* log = ZVGetLog();
    return log ? log->GetLevel() : CZVLog::kDefaultLevel;
}

void ZVLogSetConsoleEcho(bool on)
{
    if (CZVLog* log = ZVGetLog())
        log->SetConsoleEcho(on);
}

void CZVLogInterface::Log(int level, const char* format, ...)
{
    // Taken in this function, the return address is the caller's call site; inside WantedFrom it
    // would point back here, and equal formats from different places would share one count.
    if (!WantedFrom(level, format, __builtin_return_address(0)))
        return;
    const ZVLogInterface* table = ZVGetLogInterface();
    if (!table || !table->Write)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    // Cuts the text at 1,023 characters; the stamp and newline then leave room for 998 of them on
    // the written line.
    vsnprintf(text, sizeof(text), format ? format : "", ap);
    va_end(ap);
    try {
        table->Write(level, text);
    } catch (...) {
        printf("CZVLogInterface::Log (*p->_Log)(nTraceLevel, Comment) ERROR!\n");
    }
}

void CZVLogInterface::LogText(int level, const char* text, size_t length, const char* tail, const char* format, ...)
{
    if (!WantedFrom(level, format, __builtin_return_address(0)))
        return;
    char head[1024];
    va_list ap;
    va_start(ap, format);
    // Only the head is formatted and bound to this buffer; text travels by pointer and length, so
    // its percent signs stay plain and it may be longer than a line.
    vsnprintf(head, sizeof(head), format ? format : "", ap);
    va_end(ap);
    ZVLogWriteText(level, head, text, length, tail);
}

void CZVLogInterface::LogCat(DWORD category, int level, const char* format, ...)
{
    // The category has no part in this test; it is only handed on to the table entry.
    if (!WantedFrom(level, format, __builtin_return_address(0)))
        return;
    const ZVLogInterface* table = ZVGetLogInterface();
    if (!table || !table->WriteCat)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format ? format : "", ap);
    va_end(ap);
    table->WriteCat(category, level, text);
}
