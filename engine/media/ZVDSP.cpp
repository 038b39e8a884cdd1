#include "ZVDSP.h"

#include <chrono>
#include <new>
#include <thread>

#include <cstring>

#include "ZVDSPAudioApp.h"
#include "ZVEventInterface.h"
#include "ZVLog.h"
#include "zvmediapath.h"
#include "ZVSampleUtil.h"
#include "ZVServer.h"  // model: a frame is coded as the server's media format says
#include "zvtick.h"

// --- CZVDSPApp ---

CZVDSPApp::~CZVDSPApp()
{
    if (CZVDSP* dsp = GetDSP()) {
        DeleteTimer();
        dsp->RemoveApp(this);
    }
}

void CZVDSPApp::OnInputFrame(WORD, DWORD, const BYTE*, int) {}
void CZVDSPApp::OnOutputFrame(WORD, DWORD, const BYTE*, int) {}
void CZVDSPApp::OnTick(DWORD, const BYTE*, int) {}
void CZVDSPApp::OnTimer() {}

ZV_MEDIA_PATH int CZVDSPApp::PutInputFrame(WORD seq, DWORD timestamp, const void* data, int length)
{
    CZVDSP* dsp = GetDSP();
    return dsp ? dsp->PutInput(this, seq, timestamp, data, length) : 0;
}

ZV_MEDIA_PATH int CZVDSPApp::PutOutputFrame(WORD seq, DWORD timestamp, const void* data, int length)
{
    CZVDSP* dsp = GetDSP();
    return dsp ? dsp->PutOutput(this, seq, timestamp, data, length) : 0;
}

CZVMediaPipeEx* CZVDSPApp::GetInputPipe() const
{
    CZVDSP* dsp = GetDSP();
    return dsp ? dsp->GetInputPipe() : nullptr;
}

CZVMediaPipeEx* CZVDSPApp::GetOutputPipe() const
{
    CZVDSP* dsp = GetDSP();
    return dsp ? dsp->GetOutputPipe() : nullptr;
}

int CZVDSPApp::ListenToPipe(bool input, bool on)
{
    CZVMediaPipeEx* pipe = input ? GetInputPipe() : GetOutputPipe();
    if (!pipe)
        return 0;
    pipe->SetListener(this, on);
    return 1;
}

void CZVDSPApp::TimerCallback(void* context, int32_t, DWORD) { static_cast<CZVDSPApp*>(context)->OnTimer(); }

int CZVDSPApp::CreateTimer()
{
    CZVDSP* dsp = GetDSP();
    if (!dsp)
        return 0;
    if (!m_timer)
        m_timer = dsp->CreateTimer(this, 0, &CZVDSPApp::TimerCallback);
    return m_timer ? 1 : 0;
}

int CZVDSPApp::DeleteTimer()
{
    CZVDSP* dsp = GetDSP();
    if (!dsp || !m_timer)
        return 0;
    dsp->CTimer::DeleteTimer(m_timer);
    m_timer = nullptr;
    return 1;
}

int CZVDSPApp::StartTimer(int32_t ms)
{
    CZVDSP* dsp = GetDSP();
    if (!dsp || !m_timer)
        return 0;
    dsp->SetCallback(m_timer, &CZVDSPApp::TimerCallback, this);
    return dsp->CTimer::StartTimer(m_timer, ms, 1) ? 1 : 0;
}

int CZVDSPApp::StopTimer()
{
    CZVDSP* dsp = GetDSP();
    if (!dsp || !m_timer)
        return 0;
    return dsp->CTimer::StopTimer(m_timer) ? 1 : 0;
}

// --- CZVDSP ---

namespace {
// The DSP whose tick this thread is processing.
thread_local const CZVDSP* t_ticking = nullptr;

// The DSPs whose applications this thread is calling, innermost last (deliveries nest when an
// application's callback feeds another DSP).
constexpr int kMaxNestedDeliveries = 16;
thread_local const CZVDSP* t_delivering[kMaxNestedDeliveries];
thread_local int t_deliveryDepth = 0;

bool ThisThreadDelivers(const CZVDSP* dsp)
{
    const int depth = t_deliveryDepth < kMaxNestedDeliveries ? t_deliveryDepth : kMaxNestedDeliveries;
    for (int i = 0; i < depth; i++)
        if (t_delivering[i] == dsp)
            return true;
    return false;
}
}  // namespace

// Counts a delivery of this DSP's applications from before its copy of the list is taken until
// its last callback returns, so that RemoveApp can wait for callbacks still running.
class CZVDSP::DeliveryScope {
public:
    explicit DeliveryScope(CZVDSP* dsp) : m_dsp(dsp)
    {
        m_dsp->m_delivering.fetch_add(1, std::memory_order_relaxed);
        if (t_deliveryDepth < kMaxNestedDeliveries)
            t_delivering[t_deliveryDepth] = dsp;
        t_deliveryDepth++;
    }
    ~DeliveryScope()
    {
        t_deliveryDepth--;
        m_dsp->m_delivering.fetch_sub(1, std::memory_order_release);
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    CZVDSP* m_dsp;
};

CZVDSP::CZVDSP(CZVServer* server, int kind) : CZVDSP(server, kind, nullptr) {}

CZVDSP::CZVDSP(CZVServer* server, int kind, CZVMediaPipeEx* shared) : m_server(server), m_kind(kind)
{
    SetThreadName("zv-dsp");
    if (shared) {
        shared->SetOwner(this);
        m_input = m_output = shared;
    } else {
        m_input = new CZVMediaPipeEx(this);
        m_output = new CZVMediaPipeEx(this);
    }
    // A started timer (the tick, an application's) ends the wait of the clock's pass.
    SetWaker(&m_clockLine);
    m_tickTimer = CreateTimer(this, 0, &CZVDSP::TickCallback);
    // Every clock can play and record: its own audio application rides on it from the start.
    SetAudioApp(new (std::nothrow) CZVDSPAudioApp());
}

CZVDSP::~CZVDSP()
{
    // The thread runs this object's pass: it ends before anything here goes.
    StopAndJoin(200);
    SetWaker(nullptr);
    SetAudioApp(nullptr);
    if (m_tickTimer)
        CTimer::DeleteTimer(m_tickTimer);
    m_tickTimer = nullptr;
    m_apps.Lock();
    for (int32_t i = 0; i < m_apps.GetCount(); i++) {
        auto* app = static_cast<CZVDSPApp*>(m_apps.ItemAt(i));
        // Its timer is one of this list's records, freed with the list.
        app->m_timer = nullptr;
        app->m_dsp.store(nullptr, std::memory_order_release);
    }
    m_apps.SetCountUnlocked(0);
    m_appsVersion.fetch_add(1, std::memory_order_release);
    m_apps.Unlock();
    if (m_output != m_input)
        delete m_output;
    delete m_input;
    m_input = m_output = nullptr;
}

bool CZVDSP::RunOnce()
{
    // Cleared before the list is read: a timer started from here on rings the line again.
    m_clockLine.Clear();
    ProcessTimers();
    if (IsStopRequested())
        return true;
    const uint64_t nowUs = ZVMonotonicUs();
    DWORD wait = m_idleWaitMs;
    DWORD due = 0;
    if (MsUntilNextDue(&due) && due < wait)
        wait = due;
    if (wait == 0)
        return true;
    // An absolute deadline just past the due millisecond: a tick is late only by the wake-up.
    const uint64_t deadline = ZVDueDeadlineUs(nowUs, wait);
    m_clockLine.WaitUntilUs(deadline);
    m_late.Check(deadline, ZVMonotonicUs());
    return true;
}

void CZVDSP::SignalStop()
{
    CZVBaseThread::SignalStop();
    m_clockLine.Wake();
}

ZV_MEDIA_PATH void CZVDSP::TickCallback(void* context, int32_t, DWORD)
{
    auto* dsp = static_cast<CZVDSP*>(context);
    TZVEvent event{};
    event.type = ZV_EVENT_MEDIA_TICK;
    event.object = dsp;
    dsp->Process(event);
}

ZV_MEDIA_PATH int CZVDSP::FrameBytes(DWORD period) const
{
    const int coding = m_server ? m_server->m_mediaFormat[0] : ZV_CODING_LINEAR_ALT;
    return ZVFrameBytes(coding, (int)period);
}

int CZVDSP::SnapshotApps(CZVDSPApp** apps)
{
    m_apps.Lock();
    int n = m_apps.GetCount();
    if (n > kMaxApps)
        n = kMaxApps;
    for (int i = 0; i < n; i++)
        apps[i] = static_cast<CZVDSPApp*>(m_apps.ItemAt(i));
    m_apps.Unlock();
    return n;
}

ZV_MEDIA_PATH bool CZVDSP::InOwnTick() const { return t_ticking == this; }

template <typename Call>
ZV_MEDIA_PATH void CZVDSP::ForEachApp(Call&& call)
{
    if (InOwnTick()) {
        // Read entry by entry: an application leaving inside the tick clears its entry.
        for (int i = 0; i < m_tickAppCount; i++)
            if (CZVDSPApp* app = m_tickApps[i])
                call(app);
        return;
    }
    DeliveryScope delivery(this);
    CZVDSPApp* apps[kMaxApps];
    const int n = SnapshotApps(apps);
    for (int i = 0; i < n; i++)
        if (apps[i])
            call(apps[i]);
}

ZV_MEDIA_PATH void CZVDSP::RefreshTickApps()
{
    if (m_appsVersion.load(std::memory_order_acquire) == m_tickAppsVersion)
        return;
    m_apps.Lock();
    m_tickAppsVersion = m_appsVersion.load(std::memory_order_relaxed);
    int n = m_apps.GetCount();
    if (n > kMaxApps)
        n = kMaxApps;
    for (int i = 0; i < n; i++)
        m_tickApps[i] = static_cast<CZVDSPApp*>(m_apps.ItemAt(i));
    m_tickAppCount = n;
    m_apps.Unlock();
}

ZV_MEDIA_PATH void CZVDSP::DeliverInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length)
{
    ForEachApp([&](CZVDSPApp* app) { app->OnInputFrame(seq, timestamp, data, length); });
}

ZV_MEDIA_PATH void CZVDSP::DeliverOutputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length)
{
    ForEachApp([&](CZVDSPApp* app) { app->OnOutputFrame(seq, timestamp, data, length); });
}

ZV_MEDIA_PATH void CZVDSP::TickApps(DWORD period, const BYTE* frame, int length)
{
    ForEachApp([&](CZVDSPApp* app) { app->OnTick(period, frame, length); });
}

ZV_MEDIA_PATH void CZVDSP::Process(const TZVEvent& event)
{
    if (event.type != ZV_EVENT_MEDIA_TICK) {
        OnProcessed();
        return;
    }
    const DWORD period = GetPeriod();
    if (period == 0 || period >= kMaxPeriod)
        return;
    int length = FrameBytes(period);
    // Long linear periods ask for more than a frame holds: the pipes refuse them, and the ticked
    // applications see no more than the buffer.
    const int tickLength = length < kFrameBufferBytes ? length : kFrameBufferBytes;
    // Only what the ticked applications see is cleared: the pipes write what they give. Left
    // out of the release build's clearing of locals, which would write all 2 KB every tick.
    [[gnu::uninitialized]] alignas(8) BYTE frame[kFrameBufferBytes];
    memset(frame, 0, (size_t)(tickLength > 0 ? tickLength : 0));
    DeliveryScope delivery(this);
    // One copy of the application list for the whole tick, taken anew only after it changed.
    RefreshTickApps();
    const CZVDSP* outer = t_ticking;
    t_ticking = this;
    WORD seq = 0;
    DWORD timestamp = 0;
    int got = m_input->GetFrame(&seq, &timestamp, frame, length);
    if (got > 0)
        DeliverInputFrame(seq, timestamp, frame, got);
    if (m_output != m_input) {
        got = m_output->GetFrame(&seq, &timestamp, frame, length);
        if (got > 0)
            DeliverOutputFrame(seq, timestamp, frame, got);
    } else if (got > 0) {
        DeliverOutputFrame(seq, timestamp, frame, got);
    }
    TickApps(period, frame, tickLength);
    t_ticking = outer;
    OnProcessed();
}

bool CZVDSP::AddApp(CZVDSPApp* app)
{
    if (!app)
        return false;
    CZVDSP* previous = app->GetDSP();
    if (previous && previous != this)
        previous->RemoveApp(app);
    m_apps.Lock();
    int32_t index;
    bool ok = true;
    if (!m_apps.Find(app, &index)) {
        ok = m_apps.GetCount() < kMaxApps && m_apps.Add(app) >= 0;
        if (ok)
            m_appsVersion.fetch_add(1, std::memory_order_release);
        if (ok)
            app->m_dsp.store(this, std::memory_order_release);
    }
    m_apps.Unlock();
    if (!ok)
        CZVLogInterface::Log(1, "CZVDSP(%u)::AddApp: no room for application(%x), %d at most", (unsigned)(uintptr_t)this,
                             (unsigned)(uintptr_t)app, kMaxApps);
    return ok;
}

bool CZVDSP::RemoveApp(CZVDSPApp* app)
{
    if (!app)
        return false;
    m_apps.Lock();
    const bool was = m_apps.Remove(app);
    if (was)
        m_appsVersion.fetch_add(1, std::memory_order_release);
    // An application that leaves from inside this DSP's tick is not called again in that tick.
    if (was && InOwnTick())
        for (int i = 0; i < m_tickAppCount; i++)
            if (m_tickApps[i] == app)
                m_tickApps[i] = nullptr;
    m_apps.Unlock();
    if (was) {
        m_input->RemoveSource(app);
        if (m_output != m_input)
            m_output->RemoveSource(app);
        // Another thread may be inside one of its callbacks, from a copy of the list taken before
        // it left: the caller is about to free it, so wait until that delivery is over; until then
        // the application still sees its DSP. A thread that is itself calling this DSP's
        // applications does not wait for itself.
        if (!ThisThreadDelivers(this))
            for (int spins = 0; m_delivering.load(std::memory_order_acquire) > 0; spins++) {
                if (spins < 64)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        CZVDSP* self = this;
        app->m_dsp.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
    return was;
}

int CZVDSP::GetAppCount()
{
    m_apps.Lock();
    const int n = m_apps.GetCount();
    m_apps.Unlock();
    return n;
}

void CZVDSP::SetAudioApp(CZVDSPApp* app)
{
    if (app == m_audioApp)
        return;
    if (m_audioApp) {
        CZVDSPApp* old = m_audioApp;
        m_audioApp = nullptr;
        delete old;  // leaves this DSP in its destructor
    }
    if (app && AddApp(app))
        m_audioApp = app;
    else
        delete app;
}

bool CZVDSP::StartTick(DWORD period)
{
    if (period == 0) {
        StopTick();
        return true;
    }
    if (!m_tickTimer)
        return false;
    SetCallback(m_tickTimer, &CZVDSP::TickCallback, this);
    if (!StartTimer(m_tickTimer, (int32_t)period, -1))
        return false;
    m_period.store(period, std::memory_order_relaxed);
    return true;
}

void CZVDSP::StopTick()
{
    m_period.store(0, std::memory_order_relaxed);
    if (m_tickTimer)
        StopTimer(m_tickTimer);
}

bool CZVDSP::JoinPipes(CZVDSP* other)
{
    if (!other || other == this)
        return false;
    return FeedingPipe()->Link(other->FedPipe()) == 1;
}

bool CZVDSP::LeavePipes(CZVDSP* other)
{
    if (!other || other == this)
        return false;
    return FeedingPipe()->Unlink(other->FedPipe()) == 1;
}

bool CZVDSP::JoinPipesBoth(CZVDSP* other)
{
    if (!other || other == this)
        return false;
    const bool there = JoinPipes(other);
    const bool back = other->JoinPipes(this);
    if (there && back)
        return true;
    if (there)
        LeavePipes(other);
    if (back)
        other->LeavePipes(this);
    return false;
}

bool CZVDSP::LeavePipesBoth(CZVDSP* other)
{
    if (!other || other == this)
        return false;
    const bool there = LeavePipes(other);
    const bool back = other->LeavePipes(this);
    return there && back;
}

ZV_MEDIA_PATH int CZVDSP::PutInput(const CZVDSPBaseObj* app, WORD seq, DWORD timestamp, const void* data, int length)
{
    return m_input->Put(app, seq, timestamp, data, length);
}

ZV_MEDIA_PATH int CZVDSP::PutOutput(const CZVDSPBaseObj* app, WORD seq, DWORD timestamp, const void* data, int length)
{
    return m_output->Put(app, seq, timestamp, data, length);
}
