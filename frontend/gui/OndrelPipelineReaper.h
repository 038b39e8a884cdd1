// Retired camera pipelines are stopped and freed off the window's thread: a source stuck in a
// connect can hold its state change for seconds (rtspsrc up to its TCP time-out), and neither a
// replaced stream nor a closed view nor the program's exit may wait for it. Each retired pipeline
// gets a thread of its own, so that one stuck source does not hold the others back; the sources'
// own time-outs bound every thread. The program waits for them, bounded, before it exits.
#pragma once
#include <condition_variable>
#include <mutex>

typedef struct _GstElement GstElement;

class CPipelineReaper {
public:
    // The process's one reaper; never destroyed (threads may outlive static destruction).
    static CPipelineReaper& Instance();

    // Takes the caller's reference: the pipeline is set to NULL and unreferenced on a thread.
    void Retire(GstElement* pipeline);
    // Waits until every retired pipeline is freed, at most ms; false when some still stop.
    bool WaitIdle(int ms);
    // Pipelines retired and not yet freed.
    int Pending();

private:
    CPipelineReaper() = default;
    void Done();

    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_pending = 0;
};
