#include "zvthread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zvplatformlog.h"

namespace {
// The calling thread's id, asked of the kernel once: threads ask for it on every pass of their
// loops. A child made by fork starts afresh, its one thread having an id of its own.
thread_local DWORD t_threadId = 0;

void ForgetThreadIdInChild() { t_threadId = 0; }

const int g_forkHandler = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
}  // namespace

DWORD ZVCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = (DWORD)syscall(SYS_gettid);
    return t_threadId;
}

namespace {
// The system refuses names of more than ZV_THREAD_NAME_MAX characters: cut them.
bool NameThread(pthread_t h, const char* name)
{
    if (!name || !*name)
        return false;
    char cut[ZV_THREAD_NAME_MAX + 1];
    snprintf(cut, sizeof cut, "%s", name);
    const int rc = pthread_setname_np(h, cut);
    if (rc != 0)
        ZVPlatformLog(2, "ZVThread: naming a thread \"%s\" refused: %s", cut, strerror(rc));
    return rc == 0;
}
}  // namespace

void ZVSetThreadName(const char* name) { NameThread(pthread_self(), name); }

ZVThread::~ZVThread()
{
    if (m_thread.joinable()) {
        if (IsCurrent())
            m_thread.detach();  // an object destroyed by its own thread cannot join itself
        else
            m_thread.join();
    }
}

bool ZVThread::Start(std::function<void()> fn, const char* name)
{
    if (m_thread.joinable())
        return false;
    auto done = std::make_shared<ZVPlatformEvent>(true, false);
    auto started = std::make_shared<ZVPlatformEvent>(true, false);
    m_tid = 0;
    char threadName[ZV_THREAD_NAME_MAX + 1] = {};
    if (name)
        snprintf(threadName, sizeof threadName, "%s", name);
    try {
        m_thread = std::thread([this, fn = std::move(fn), done, started, threadName]() {
            ZVSetThreadName(threadName);
            m_tid = ZVCurrentThreadId();
            started->Set();
            fn();
            done->Set();
        });
    } catch (const std::system_error& e) {
        ZVPlatformLog(1, "ZVThread::Start failed: %s", e.what());
        return false;
    }
    m_done = done;
    started->Wait();
    return true;
}

bool ZVThread::Join(int32_t ms)
{
    if (!m_thread.joinable())
        return true;
    if (IsCurrent())
        return false;
    if (ms >= 0 && !m_done->Wait(ms))
        return false;
    m_thread.join();
    m_tid = 0;
    return true;
}

bool ZVThread::SetName(const char* name)
{
    if (!m_thread.joinable() || Finished())
        return false;
    return NameThread(m_thread.native_handle(), name);
}

bool ZVThread::Finished() const { return !m_thread.joinable() || (m_done && m_done->Wait(0)); }

bool ZVThread::SetPriority(int priority, bool realtime)
{
    if (!m_thread.joinable())
        return false;
    pthread_t h = const_cast<std::thread&>(m_thread).native_handle();
    if (realtime && priority >= ZV_THREAD_PRIORITY_HIGHEST) {
        struct sched_param sp {};
        int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
        sp.sched_priority = priority >= ZV_THREAD_PRIORITY_TIME_CRITICAL ? hi - 1 : (lo + hi) / 2;
        int rc = pthread_setschedparam(h, SCHED_FIFO, &sp);
        if (rc == 0)
            return true;
        ZVPlatformLog(2, "ZVThread::SetPriority(%d): real-time scheduling refused: %s", priority, strerror(rc));
        return false;
    }
    int nice = 0;
    if (priority >= ZV_THREAD_PRIORITY_TIME_CRITICAL)
        nice = -10;
    else if (priority > 0)
        nice = -5 * priority;
    else if (priority < 0)
        nice = priority <= ZV_THREAD_PRIORITY_IDLE ? 19 : -5 * priority;
    if (setpriority(PRIO_PROCESS, (id_t)m_tid.load(), nice) == 0)
        return true;
    ZVPlatformLog(2, "ZVThread::SetPriority(%d): nice %d refused: %s", priority, nice, strerror(errno));
    return false;
}
