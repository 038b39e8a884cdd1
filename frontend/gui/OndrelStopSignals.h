// SIGTERM, SIGINT and SIGHUP end the program as "&Exit" does: the calls are hung up and the
// control stopped on the window's thread. The signal handler only writes to a pipe; a thread of
// its own reads it, asks the window's thread to stop, and, should the program still run after the
// grace time (a nested loop or a part that hangs under load), ends the process with status 0.
#pragma once
#include <functional>

namespace ZVStopSignals {

// How long after a signal the program may take to end by itself.
constexpr int GRACE_MS = 1600;

// requestStop runs on the signal thread; it must hand the work to the window's thread (CallAfter).
bool Install(std::function<void()> requestStop, int graceMs = GRACE_MS);
// No more stop requests (the window's thread is ending); the grace time still runs.
void ClearRequest();
// Ends the signal thread; the process is about to return from main. After a stop signal it logs
// how long the program took from the signal to here ("ended N ms after the stop signal").
void Uninstall();

}  // namespace ZVStopSignals
