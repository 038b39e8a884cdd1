/*
 * Installs and removes the process's crash report handler, directing its reports to the temporary
 * folder and logging the name and folder when installing fails.
 */
#include "ZVCrashDump.h"

#include "ZVLog.h"
#include "zvcrashreport.h"
#include "zvpath.h"

bool ZVInstallCrashDumpFilter(const char* name)
{
    const char* app = (name && *name) ? name : "Application";
    std::string folder = ZVGetTempFolder();
    if (ZVCrashReportInstall(folder.c_str(), app))
        return true;
    CZVLogInterface::Log(1, "Crash dump filter cannot be installed for %s in %s", app, folder.c_str());
    return false;
}

void ZVRemoveCrashDumpFilter() { ZVCrashReportRemove(); }
