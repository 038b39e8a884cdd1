/*
 * Ties the sound device's media thread to the object's lifetime: construction starts it at
 * time-critical priority unless the threadless flag was set beforehand, and destruction stops the
 * tick, then joins.
 */
#include "ZVDxDSP.h"

#include <cerrno>

#include "ZVLog.h"
#include "zvthread.h"

std::atomic<bool> CZVDxDSP::s_threadless{false};

CZVDxDSP::CZVDxDSP(CZVServer* server) : CZVDSP(server, kThreadKind)
{
    // The sound device's clock: its thread runs the card's capture and render cycle.
    SetThreadName("zv-sound");
    if (s_threadless.load())
        return;
    // A failed start or priority change is only logged; construction still completes.
    if (!Start(true))
        CZVLogInterface::Log(1, "CZVDxDSP(%x): cannot start the sound device's thread", (unsigned)(uintptr_t)this);
    else if (!SetPriority(ZV_THREAD_PRIORITY_TIME_CRITICAL))
        CZVLogInterface::Log(1, "Cannot set DSP thread to priority THREAD_PRIORITY_TIME_CRITICAL. error %d", errno);
}

CZVDxDSP::~CZVDxDSP()
{
    StopTick();
    StopAndJoin(200);
}
