/*
 * Builds a room around one conference pipe and starts its thread at construction; no tick is armed
 * here, so the thread idles until StartTick is called.
 */
#include "ZVConferDSP.h"

#include <cerrno>

#include "ZVConfMediaPipe.h"
#include "ZVLog.h"
#include "zvthread.h"

// The pipe is created without an owner because this object does not exist yet; the base
// constructor sets the owner, and the base destructor deletes the pipe.
CZVConferDSP::CZVConferDSP(CZVServer* server) : CZVDSP(server, kThreadKind, new CZVConfMediaPipe())
{
    SetThreadName("zv-conf");
    if (!Start(true))
        CZVLogInterface::Log(1, "CZVConferDSP(%u): cannot start the room's thread", (unsigned)(uintptr_t)this);
    else if (!SetPriority(ZV_THREAD_PRIORITY_TIME_CRITICAL))
        CZVLogInterface::Log(1, "Cannot set DSP thread to priority THREAD_PRIORITY_TIME_CRITICAL. error %d", errno);
}

CZVConferDSP::~CZVConferDSP()
{
    StopTick();
    StopAndJoin(200);
}

CZVConfMediaPipe* CZVConferDSP::GetConferencePipe() const { return static_cast<CZVConfMediaPipe*>(m_input); }

void CZVConferDSP::Describe(ZVAPI::CString& out)
{
    const DWORD period = GetPeriod();
    out.AppendFormat(160, "room(%x) %s period %u speakers %d listeners %d\n", (unsigned)(uintptr_t)this,
                     period ? "ticking" : "stopped", (unsigned)period, m_input->GetSourceCount(), m_input->GetLinkCount());
}
