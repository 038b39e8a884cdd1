// The module's process-wide objects. They are built together, in one fixed order, on the first
// use of any of them (or by ZVModuleGlobalsInit at start), and destroyed in reverse order when the
// module is unloaded or the process exits. After that every accessor gives null.
#pragma once
#include "ZVMutex.h"

// Builds every global that is not built yet, in order. Called from inside the construction of a
// global (a constructor that logs, say), it returns at once: the globals built so far are usable,
// the later ones give null until the construction is complete.
void ZVModuleGlobalsInit();

// The lock of the command protocol's shared state.
ZVAPI::CMutex* ZVGetCommandMutex();
// The second process-wide mutex.
ZVAPI::CMutex* ZVGetSecondMutex();
