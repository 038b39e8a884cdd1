// The module's process-wide objects. They are built together, in one fixed order, on the first
// use of any of them (or by ZVModuleGlobalsInit at start), and destroyed in reverse order when the
// module is unloaded or the process exits. After that every accessor gives null.
#pragma once
#include "TCQueue.h"
#include "ZVLog.h"
#include "ZVMutex.h"

class CZVLog;
class CConfigFileThread;

// Builds every global that is not built yet, in order. Called from inside the construction of a
// global (a constructor that logs, say), it returns at once: the globals built so far are usable,
// the later ones give null until the construction is complete.
void ZVModuleGlobalsInit();

// The configuration store, its reload thread running (every 5,000 ms).
CConfigFileThread* ZVGetConfigStore();
// The queue of log lines (128 at start, with a mutex, without a semaphore) and the log on it.
TCQueue<zv_log_str>* ZVGetLogQueue();
CZVLog* ZVGetLog();
// The lock of the command protocol's shared state.
ZVAPI::CMutex* ZVGetCommandMutex();
// The second process-wide mutex.
ZVAPI::CMutex* ZVGetSecondMutex();
