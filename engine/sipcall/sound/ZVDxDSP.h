// The sound device's media clock: a DSP of the thread kind with two ordinary pipes, ticking the
// sound application every 20 ms on a time-critical thread of its own. Its pass (the clock's) waits
// on its line to the absolute deadline of the next due timer, so that a tick is late only by the
// wake-up latency, and sleeps while no timer is armed.
#pragma once
#include <atomic>

#include "ZVDSP.h"

class CZVDxDSP : public CZVDSP {
public:
    static constexpr DWORD kSoundPeriod = 20;

    // Starts the thread, unless threadless DSPs were asked for.
    explicit CZVDxDSP(CZVServer* server);
    // Stops the tick and joins the thread before the pipes go.
    ~CZVDxDSP() override;

    // For tests: sound-device DSPs made while this is set run no thread; the test drives Process.
    static void SetThreadless(bool on) { s_threadless.store(on); }
    static bool IsThreadless() { return s_threadless.load(); }

private:
    static std::atomic<bool> s_threadless;
};
