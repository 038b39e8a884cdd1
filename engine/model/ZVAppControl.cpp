/*
 * Formats the log lines of a control and hands them to its owner channel, or to the global log
 * when it has no owner. LogEx and Log first ask whether the line is admitted, then format it on
 * the stack and pass it to WriteLog, which does not filter again.
 */
#include "ZVAppControl.h"

#include <cstdarg>
#include <cstdio>

#include "ZVChannel.h"
#include "ZVLog.h"
#include "zvmediapath.h"

ZV_MEDIA_PATH ZVAPI::CMutex* CZVAppControl::GetChannelMutex() const
{
    return m_ownerChannel ? m_ownerChannel->GetChannelMutex() : nullptr;
}

void CZVAppControl::WriteLog(bool withCategory, DWORD category, int level, const char* message)
{
    // Admitted already by the caller's format and call site: written as it is.
    if (m_ownerChannel)
        m_ownerChannel->WriteLine(withCategory, category, level, message);
    else if (withCategory)
        ZVLogWriteCat(category, level, message);
    else
        ZVLogWrite(level, message);
}

void CZVAppControl::LogEx(DWORD category, int level, const char* format, ...)
{
    // The return address stands for the call site, so it must be taken in this function; from a
    // shared helper, all lines would seem to come from one place.
    if (!ZVLogAdmits(level, format, __builtin_return_address(0)))
        return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to 1023 characters and the terminator.
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    WriteLog(true, category, level, message);
}

void CZVAppControl::Log(int level, const char* format, ...)
{
    if (!ZVLogAdmits(level, format, __builtin_return_address(0)))
        return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    WriteLog(false, 0, level, message);
}
