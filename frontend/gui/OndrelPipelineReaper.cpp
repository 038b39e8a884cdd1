/*
 * Stops each retired pipeline on a detached thread of its own. A count under the mutex ties the
 * parts together: Retire raises it, the thread lowers it through Done once the pipeline is
 * released, and WaitIdle sleeps on the condition variable until it is zero or the time is up.
 */
#include "OndrelPipelineReaper.h"

#include <gst/gst.h>
#include <pthread.h>

#include <chrono>
#include <thread>

CPipelineReaper& CPipelineReaper::Instance()
{
    static CPipelineReaper* reaper = new CPipelineReaper;
    return *reaper;
}

void CPipelineReaper::Retire(GstElement* pipeline)
{
    if (!pipeline)
        return;
    {
        // Counted before the thread starts, so a WaitIdle right after Retire cannot find zero too
        // early.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending++;
    }
    std::thread([this, pipeline] {
        pthread_setname_np(pthread_self(), "camera reaper");
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        Done();
    }).detach();
}

void CPipelineReaper::Done()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending--;
    m_idle.notify_all();
}

bool CPipelineReaper::WaitIdle(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_pending == 0; });
}

int CPipelineReaper::Pending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}
