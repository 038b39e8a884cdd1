// Crash report: when the process is hit by a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT), a text report is written into a folder under the name "<folder><app>NNNN.dmp", NNNN
// the first number from 0000 whose file does not exist yet (9999 is overwritten once every number
// is taken). The report holds the signal, the faulting address, the process and thread, the time,
// a backtrace and the process's memory map (to turn the addresses into lines later). Then the
// handler that was in place before takes over, so the process still ends as it would have.
#pragma once
#include <string>

// Names longer than the handler's fixed buffers are refused. The folder gets a trailing '/' when it
// lacks one and is created when missing. Installing again replaces folder and name.
bool ZVCrashReportInstall(const char* folder, const char* appName);
// Puts back the handlers that were in place before the install.
void ZVCrashReportRemove();
bool ZVCrashReportInstalled();
// Path of the report the handler would write now; empty when not installed.
std::string ZVCrashReportNextPath();
