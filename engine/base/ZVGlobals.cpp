// Construction and destruction of the module's globals. One builder makes them all, in the order
// below, under one lock; the teardown, registered as a module exit handler once the build is
// complete, runs when the module is unloaded or the process exits and undoes them in reverse
// order. Statics of other files that were built before the first use are destroyed after the
// globals, and find the accessors giving null.
#include "ZVGlobals.h"

#include <atomic>
#include <mutex>

#include "ZVConfigFileThread.h"
#include "ZVLogFile.h"
#include "ZVSocketUtil.h"
#include "ZVTimer.h"
#include "zvatexit.h"
#include "zvplatformlog.h"

namespace {

enum Stage { kNotBuilt, kBuilding, kBuilt, kGone };
std::atomic<int> g_stage{kNotBuilt};

std::atomic<ZVAPI::CMutex*> g_commandMutex{nullptr};
std::atomic<CConfigFileThread*> g_configStore{nullptr};
std::atomic<TCQueue<zv_log_str>*> g_logQueue{nullptr};
std::atomic<CZVLog*> g_log{nullptr};
std::atomic<CZVSocketHolder*> g_socketHolder{nullptr};
std::atomic<ZVAPI::CMutex*> g_secondMutex{nullptr};
std::atomic<CTimerThread*> g_timerThreadObject{nullptr};

std::recursive_mutex& BuildLock()
{
    static std::recursive_mutex lock;
    return lock;
}

template <class T>
void Destroy(std::atomic<T*>& global)
{
    delete global.exchange(nullptr);
}

void ZVModuleGlobalsTeardown()
{
    std::lock_guard<std::recursive_mutex> lock(BuildLock());
    g_stage.store(kGone);
    // Reverse order of construction. The timer thread stops first, so that no timer callback
    // runs while the objects below it go.
    if (CTimerThread* t = g_timerThreadObject.exchange(nullptr)) {
        t->Stop(1000);
        delete t;
    }
    Destroy(g_secondMutex);
    Destroy(g_socketHolder);
    // Closing the log stops its writer and writes the lines still queued; platform messages go
    // back to standard error.
    ZVPlatformSetLogSink(nullptr);
    Destroy(g_log);
    Destroy(g_logQueue);
    // Its destructor stops the reload thread (200 ms) and frees the entries.
    Destroy(g_configStore);
    Destroy(g_commandMutex);
}

// Waits for a build running on another thread, or makes the build; true when the caller may go on
// to read the globals.
bool EnsureBuilt()
{
    const int stage = g_stage.load();
    if (stage == kBuilt)
        return true;
    if (stage == kGone)
        return false;
    ZVModuleGlobalsInit();
    return true;
}

}  // namespace

void ZVModuleGlobalsInit()
{
    if (g_stage.load() == kBuilt)
        return;
    std::lock_guard<std::recursive_mutex> lock(BuildLock());
    if (g_stage.load() != kNotBuilt)
        return;  // built, gone, or being built by this thread (a constructor below got here)
    g_stage.store(kBuilding);

    g_commandMutex.store(new ZVAPI::CMutex());

    g_configStore.store(new CConfigFileThread(5000, true));

    auto* logQueue = new TCQueue<zv_log_str>(128, false, true);
    g_logQueue.store(logQueue);
    g_log.store(new CZVLog(*logQueue));

    // Takes the host's address list now; a failure is logged and the module goes on without it.
    g_socketHolder.store(new CZVSocketHolder());

    g_secondMutex.store(new ZVAPI::CMutex());

    auto* timerThread = new CTimerThread(true);
    g_timerThreadObject.store(timerThread);
    ZVTimerThreadStart();

    g_stage.store(kBuilt);
    ZVAtModuleExit(ZVModuleGlobalsTeardown);
}

ZVAPI::CMutex* ZVGetCommandMutex()
{
    ZVAPI::CMutex* m = g_commandMutex.load();
    if (m || !EnsureBuilt())
        return m;
    return g_commandMutex.load();
}

ZVAPI::CMutex* ZVGetSecondMutex()
{
    ZVAPI::CMutex* m = g_secondMutex.load();
    if (m || !EnsureBuilt())
        return m;
    return g_secondMutex.load();
}

TCQueue<zv_log_str>* ZVGetLogQueue()
{
    TCQueue<zv_log_str>* q = g_logQueue.load();
    if (q || !EnsureBuilt())
        return q;
    return g_logQueue.load();
}

CZVLog* ZVGetLog()
{
    CZVLog* log = g_log.load();
    if (log || !EnsureBuilt())
        return log;
    return g_log.load();
}

CConfigFileThread* ZVGetConfigStore()
{
    CConfigFileThread* s = g_configStore.load();
    if (s || !EnsureBuilt())
        return s;
    return g_configStore.load();
}
