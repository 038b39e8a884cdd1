/*
 * Turns wx log records into "wx: " lines for the callback, or standard error without one; failed
 * assertions join them as logged errors.
 */
#include "OndrelLogTarget.h"

#include <cstdio>

#include "OndrelMain.h"

namespace {

void AssertToLog(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    wxLogError("assertion %s failed in %s (%s:%d) %s", cond, func, file, line, msg);
}

}  // namespace

void COndrelLogTarget::InstallAssertHandler() { wxSetAssertHandler(AssertToLog); }

void COndrelLogTarget::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    // Higher levels matter less: debug, trace and progress records stop here.
    if (level > wxLOG_Info)
        return;
    std::string line = "wx: " + msg.utf8_string();
    if (m_addMessage)
        m_addMessage(line);
    else
        fprintf(stderr, "%s: %s\n", ZV_APP_NAME, line.c_str());
}
