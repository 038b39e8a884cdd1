// The DSP of one conference room: one conference pipe in the place of both pipes, and a thread
// of its own at time-critical priority that processes the room's timer list. The room ticks every
// 20 ms while its conference is started.
#pragma once
#include "ZVDSP.h"
#include "ZVString.h"

class CZVConfMediaPipe;

class CZVConferDSP : public CZVDSP {
public:
    static constexpr DWORD kRoomPeriod = 20;

    // Starts the thread.
    explicit CZVConferDSP(CZVServer* server);
    // Stops the tick and joins the thread before the pipe goes.
    ~CZVConferDSP() override;

    CZVConfMediaPipe* GetConferencePipe() const;
    // One line: the room, whether it ticks, its members with queued audio and its listeners.
    void Describe(ZVAPI::CString& out);
};
