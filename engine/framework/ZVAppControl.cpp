/*
 * Gives a control its owning channel's mutex and sends its log lines through that channel, or
 * straight to the global log when it has no owner.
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
    if (m_ownerChannel) {
        // The finished message goes through "%s", so a percent sign in it is not read as a format
        // again.
        if (withCategory)
            m_ownerChannel->LogEx(category, level, "%s", message);
        else
            m_ownerChannel->Log(level, "%s", message);
    } else if (withCategory) {
        CZVLogInterface::LogCat(category, level, "%s", message);
    } else {
        CZVLogInterface::Log(level, "%s", message);
    }
}

void CZVAppControl::LogEx(DWORD category, int level, const char* format, ...)
{
    // Checked before formatting, so an unwanted level costs no vsnprintf.
    if (!ZVLogWants(level))
        return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to 1023 characters plus the terminator.
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    WriteLog(true, category, level, message);
}

void CZVAppControl::Log(int level, const char* format, ...)
{
    if (!ZVLogWants(level))
        return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    WriteLog(false, 0, level, message);
}
