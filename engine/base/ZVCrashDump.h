// The engine's crash dump: a report of a fatal fault written into the temporary folder as
// "<name>NNNN.dmp" (see zvcrashreport.h for what the report holds).
#pragma once

// name: the application's name, "Application" when null or empty. false when the handler could
// not be installed (logged).
bool ZVInstallCrashDumpFilter(const char* name);
void ZVRemoveCrashDumpFilter();
