/*
 * Keeps links to command servers, sends command lines to them and runs the lines queued for this
 * side. Each link is a ZVClientTarget: ConnectTo adds it and starts an attempt, OnConnected makes
 * it linked, and DeleteSocket turns it into failed or, if it was linked before and not cancelled,
 * into lost, which ReconnectDue tries again. DoUnblockedLoop is one pass of the thread, and
 * PollWaitMs tells how long it may wait before the next. m_targetsMutex guards the targets,
 * m_connectMutex the attempt being started, and m_inputMutex the queued lines.
 */
#include "ZVNetTCPClientThread.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <new>

#include "ZVAPIEnv.h"
#include "ZVLog.h"
#include "ZVNetCmd.h"
#include "ZVNetCmdClientI.h"
#include "ZVNetCmdClientLine.h"
#include "zvsocket.h"
#include "zvtick.h"

namespace {

constexpr DWORD kLogCategory = 0x700;

// One copy per thread, not per client object: ConnectTo therefore also refuses a call made on the
// thread of another client object.
thread_local bool t_onClientThread = false;

}  // namespace

void CZVNetTCPClientThread::OnStart() { t_onClientThread = true; }

bool CZVNetTCPClientThread::IsClientThread() { return t_onClientThread; }

CZVNetTCPClientThread::CZVNetTCPClientThread() { SetThreadName("zv-cmdclient"); }

CZVNetTCPClientThread::~CZVNetTCPClientThread()
{
    StopAndJoin(200);
    LeaveEnvironment();
    CZVNetTCPClientThread::CloseAll();
    // Cleared last, since DeleteSocket still writes to the target of a socket it removes.
    std::lock_guard<std::mutex> lock(m_targetsMutex);
    m_targets.clear();
}

// Starts the first attempt, waits up to ms for its outcome and returns whether the link stands.
// The target goes on the list before the attempt starts, so that a second call for the same server
// finds it, and awaited keeps ForgetEndedTargets from freeing it while this call still uses the
// raw pointer t.
bool CZVNetTCPClientThread::ConnectTo(const char* host, uint16_t port, DWORD ms)
{
    if (!host || !*host) {
        CZVLogInterface::LogCat(kLogCategory, 1, "Command client: no host to connect to");
        return false;
    }
    if (IsClientThread()) {
        // The attempt's outcome is seen by this very thread's pass, which would wait for itself.
        CZVLogInterface::LogCat(kLogCategory, 1, "Command client: a connection to %s:%d cannot be made from its own thread",
                                host, port);
        return false;
    }
    uint32_t ip = 0;
    // An unresolved name leaves 0, which matches no address below; such a host is compared by its
    // text alone.
    if (!ZVSockResolveIPv4(host, &ip))
        ip = 0;
    ZVClientTarget* t = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_targetsMutex);
        for (const auto& other : m_targets) {
            if (other->state == ZVClientTarget::kFailed || other->cancelled)
                continue;
            if (other->port == port && ((ip && other->ip == ip) || strcasecmp(other->host.c_str(), host) == 0)) {
                CZVLogInterface::LogCat(kLogCategory, 1,
                                        "Command client is linked to %s:%d already: a second connection would run "
                                        "every command twice, it is refused",
                                        host, port);
                return false;
            }
        }
        auto target = std::make_unique<ZVClientTarget>();
        target->host = host;
        target->ip = ip;
        target->port = port;
        target->awaited = true;
        target->attemptTick = GetTickCount();
        t = target.get();
        m_targets.push_back(std::move(target));
    }
    GetWaker().Wake();
    {
        // Held over the whole start of the attempt, because NewSocket learns its target from the
        // shared m_attemptTarget.
        std::lock_guard<std::mutex> lock(m_connectMutex);
        StartAttempt(t);
    }
    std::unique_lock<std::mutex> lock(m_targetsMutex);
    bool ended = m_targetsChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                           [t] { return t->state != ZVClientTarget::kConnecting; });
    bool linked = t->state == ZVClientTarget::kLinked;
    t->awaited = false;
    if (!ended) {
        // The thread closes the attempt on its next pass.
        t->cancelled = true;
        GetWaker().Wake();
        CZVLogInterface::LogCat(kLogCategory, 1, "Command client: the connection to %s:%d was not made within %u ms",
                                host, port, ms);
    }
    // A target whose socket still exists is left on the list: DeleteSocket has to settle it first,
    // and ForgetEndedTargets removes it then.
    if (t->state == ZVClientTarget::kFailed && !t->socket) {
        for (auto it = m_targets.begin(); it != m_targets.end(); ++it)
            if (it->get() == t) {
                m_targets.erase(it);
                break;
            }
    }
    return linked;
}

CTCPSocket* CZVNetTCPClientThread::StartAttempt(ZVClientTarget* target)
{
    m_attemptTarget = target;
    CTCPSocket* s = Connect(target->host.c_str(), target->port);
    m_attemptTarget = nullptr;
    if (!s) {
        std::lock_guard<std::mutex> lock(m_targetsMutex);
        // Settles an attempt that ended without a socket. If DeleteSocket has already recorded the
        // outcome, the state is no longer connecting and stays as it is.
        if (!target->socket && target->state == ZVClientTarget::kConnecting) {
            // A first attempt ends as failed and is given up. A later one goes back to lost, and
            // since ReconnectDue set attemptTick, the next try waits a full interval.
            target->state = target->first ? ZVClientTarget::kFailed : ZVClientTarget::kLost;
            m_targetsChanged.notify_all();
        }
    }
    return s;
}

CTCPSocket* CZVNetTCPClientThread::NewSocket()
{
    auto* s = new (std::nothrow) CZVNetTCPClientSideSocket(this, m_attemptTarget);
    if (s && m_attemptTarget) {
        std::lock_guard<std::mutex> lock(m_targetsMutex);
        m_attemptTarget->socket = s;
        m_attemptTarget->state = ZVClientTarget::kConnecting;
    }
    return s;
}

void CZVNetTCPClientThread::DeleteSocket(CTCPSocket* base)
{
    auto* s = static_cast<CZVNetTCPClientSideSocket*>(base);
    {
        std::lock_guard<std::mutex> lock(m_targetsMutex);
        ZVClientTarget* t = s->GetTarget();
        // Only the socket that the target names may change its state.
        if (t && t->socket == s) {
            t->socket = nullptr;
            bool wasLinked = t->state == ZVClientTarget::kLinked;
            if (t->first || t->cancelled) {
                t->state = ZVClientTarget::kFailed;
            } else {
                t->state = ZVClientTarget::kLost;
                if (wasLinked) {
                    // The first attempt to make it again is due at once.
                    t->attemptTick = GetTickCount() - kReconnectIntervalMs;
                    if (!IsStopRequested())
                        CZVLogInterface::LogCat(kLogCategory, 1,
                                                "Command link to %s:%d is lost: it is made again while the engine runs",
                                                t->host.c_str(), t->port);
                }
            }
            m_targetsChanged.notify_all();
        }
        s->DetachTarget();
    }
    delete s;
}

void CZVNetTCPClientThread::OnConnected(CTCPSocket* base)
{
    auto* s = static_cast<CZVNetTCPClientSideSocket*>(base);
    m_bConnected.store(1);
    CZVLogInterface::LogCat(kLogCategory, 3, "Connected");
    std::lock_guard<std::mutex> lock(m_targetsMutex);
    ZVClientTarget* t = s->GetTarget();
    if (!t || t->socket != s)
        return;
    if (t->cancelled) {
        // ConnectTo gave up before the link came: the target is not marked linked, and
        // DeleteSocket turns it to failed.
        s->RequestClose();
    } else {
        if (!t->first)
            CZVLogInterface::LogCat(kLogCategory, 2,
                                    "Command link to %s:%d is made again; %llu command lines were dropped while it was lost",
                                    t->host.c_str(), t->port, (unsigned long long)t->dropped);
        t->state = ZVClientTarget::kLinked;
        t->first = false;
        // dropped counts one outage and restarts here, so the first drop of the next one is logged
        // again; droppedAll keeps the running sum.
        t->dropped = 0;
    }
    m_targetsChanged.notify_all();
}

void CZVNetTCPClientThread::OnDisconnected(CTCPSocket*)
{
    m_bConnected.store(0);
    CZVLogInterface::LogCat(kLogCategory, 3, "Disconnected");
}

// Offers the line to the targets that are neither failed nor cancelled and counts it as dropped
// where the link is down or its output refuses it; nothing is kept for a later reconnect. The lock
// is held throughout because DeleteSocket needs it before it deletes a socket, so s stays valid
// during AppendOutput.
void CZVNetTCPClientThread::SendLine(const char* line, size_t length)
{
    std::lock_guard<std::mutex> lock(m_targetsMutex);
    for (const auto& t : m_targets) {
        if (t->state == ZVClientTarget::kFailed || t->cancelled)
            continue;
        CZVNetTCPClientSideSocket* s = t->socket;
        if (t->state == ZVClientTarget::kLinked && s && !s->IsCloseRequested() &&
            s->AppendOutput(line, (uint32_t)length))
            continue;
        if (t->dropped == 0)
            CZVLogInterface::LogCat(kLogCategory, 2, "Command lines to %s:%d are dropped: %s", t->host.c_str(), t->port,
                                    t->state == ZVClientTarget::kLinked ? "the server takes none" : "the link is not made");
        t->dropped++;
        t->droppedAll++;
    }
}

void CZVNetTCPClientThread::QueueLines(std::vector<std::string>& lines)
{
    std::lock_guard<std::mutex> lock(m_inputMutex);
    for (std::string& line : lines)
        m_input.push_back(std::move(line));
    // The thread's own read needs no ring: its next pass runs the lines before it waits again
    // (PollWaitMs gives 0 while lines wait). A pass driven from another thread rings it.
    if (!lines.empty() && !IsCurrentThread())
        GetWaker().Wake();
}

// true says that an environment was there to run the line, not that the command succeeded: an
// exception is caught and logged here, so the lines after it still run.
bool CZVNetTCPClientThread::handleClientCmd(const char* line)
{
    if (!line || !*line)
        return false;
    CZVClientEnvironmentUse env;
    if (!env.Get())
        return false;
    DWORD start = GetTickCount();
    try {
        ZVNetCmd::RunClientLine(line, *env.Get());
    } catch (...) {
        CZVLogInterface::Log(1, "********handleClientCmd reached exception");
    }
    DWORD took = ZVTickElapsed(GetTickCount(), start);
    if (took > kSlowLineMs)
        CZVLogInterface::Log(2, "handleClientCmd takes %u ms to run[%s]", took, ZVNetCmd::TextForLog(line, strlen(line)).c_str());
    return true;
}

// Runs the queued lines first, then the environment's events, then the upkeep of the targets, and
// last the base class's own pass. The swap lets the lines run without m_inputMutex, so QueueLines
// can go on meanwhile; what it adds waits for the next pass, for which PollWaitMs returns 0.
bool CZVNetTCPClientThread::DoUnblockedLoop()
{
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_lines.swap(m_input);
    }
    for (const std::string& line : m_lines)
        handleClientCmd(line.c_str());
    m_lines.clear();
    {
        CZVClientEnvironmentUse env;
        if (env.Get()) {
            try {
                env.Get()->ProcessEvents();
            } catch (...) {
                CZVLogInterface::Log(1, "********ProcessEvents reached exception");
            }
        }
    }
    CloseStaleAttempts();
    ReconnectDue();
    ForgetEndedTargets();
    return CTCPClientThread::RunOnce();
}

void CZVNetTCPClientThread::ServeEnvironment(ZVNetCmdClientI* env)
{
    // Looked at on every pass, not only when the pointer changes: an environment made where a
    // gone one was would otherwise keep no line. The one served before is not touched (it may
    // be gone); the destructor takes the line off the current one.
    auto* engineEnv = dynamic_cast<CZVAPIEnv*>(env);
    if (engineEnv)
        engineEnv->SetEventLine(&GetWaker());
    // Events posted straight to another environment's queue ring nothing.
    m_envRings = !env || engineEnv || !env->GetEventQueue();
}

void CZVNetTCPClientThread::LeaveEnvironment()
{
    CZVClientEnvironmentUse env;
    if (auto* engineEnv = dynamic_cast<CZVAPIEnv*>(env.Get()))
        engineEnv->ClearEventLine(&GetWaker());
}

// Computes how long the thread may wait: 0 when events, lines or target upkeep are due, 1 while
// the environment's queue rings nothing, otherwise the time to the nearest target deadline, at
// most kIdleWaitMs.
int CZVNetTCPClientThread::PollWaitMs()
{
    {
        CZVClientEnvironmentUse env;
        ServeEnvironment(env.Get());
        if (!m_envRings)
            return 1;
        if (TCQueue<TZVEvent>* queue = env.Get() ? env.Get()->GetEventQueue() : nullptr) {
            // Events queued while ProcessEvents ran wait for a pass; their ring was cleared.
            queue->Lock();
            const int32_t queued = queue->GetCount();
            queue->Unlock();
            if (queued > 0)
                return 0;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        if (!m_input.empty())
            return 0;
    }
    int32_t wait = kIdleWaitMs;
    const DWORD now = GetTickCount();
    std::lock_guard<std::mutex> lock(m_targetsMutex);
    for (const auto& t : m_targets) {
        int32_t due = wait;
        if (t->state == ZVClientTarget::kConnecting && t->socket) {
            // Once the close is requested, the cancel alone no longer forces a wait of 0, which
            // would keep the thread spinning until the socket is gone.
            if (t->cancelled && !t->socket->IsCloseRequested())
                return 0;
            // CloseStaleAttempts closes an attempt once more than kConnectWaitMs have passed.
            due = (int32_t)kConnectWaitMs + 1 - ZVTickDiff(now, t->attemptTick);
        } else if (t->state == ZVClientTarget::kLost && !t->socket) {
            // Matches the >= in ReconnectDue: at exactly kReconnectIntervalMs this gives 0. The
            // limit for attempts above adds 1 because CloseStaleAttempts asks for strictly more:
            // at exactly kConnectWaitMs it gives 1.
            due = (int32_t)kReconnectIntervalMs - ZVTickDiff(now, t->attemptTick);
        } else if (t->state == ZVClientTarget::kFailed && !t->awaited && !t->socket) {
            due = 0;  // ForgetEndedTargets removes it
        }
        // A deadline that has already passed gives a negative value, which counts as 0.
        if (due < wait)
            wait = due < 0 ? 0 : due;
    }
    return (int)wait;
}

void CZVNetTCPClientThread::CloseStaleAttempts()
{
    DWORD now = GetTickCount();
    std::lock_guard<std::mutex> lock(m_targetsMutex);
    for (const auto& t : m_targets)
        if (t->state == ZVClientTarget::kConnecting && t->socket &&
            (t->cancelled || ZVTickDiff(now, t->attemptTick) > (int32_t)kConnectWaitMs))
            t->socket->RequestClose();
}

void CZVNetTCPClientThread::ReconnectDue()
{
    if (IsStopRequested())
        return;
    // Collected first and started after the lock is released: StartAttempt and NewSocket lock
    // m_targetsMutex themselves, and one thread cannot lock a std::mutex twice.
    std::vector<ZVClientTarget*> due;
    {
        DWORD now = GetTickCount();
        std::lock_guard<std::mutex> lock(m_targetsMutex);
        for (const auto& t : m_targets)
            if (t->state == ZVClientTarget::kLost && !t->socket &&
                ZVTickDiff(now, t->attemptTick) >= (int32_t)kReconnectIntervalMs) {
                t->state = ZVClientTarget::kConnecting;
                // Starts the connect timeout and, should this try fail, also the interval before
                // the next one.
                t->attemptTick = now;
                due.push_back(t.get());
            }
    }
    // Lost targets are removed only by the destructor, so the pointers hold.
    for (ZVClientTarget* t : due) {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        StartAttempt(t);
    }
}

void CZVNetTCPClientThread::ForgetEndedTargets()
{
    std::lock_guard<std::mutex> lock(m_targetsMutex);
    for (auto it = m_targets.begin(); it != m_targets.end();) {
        const ZVClientTarget& t = **it;
        // awaited marks a target that ConnectTo still points to, and an existing socket still
        // needs its target in DeleteSocket.
        if (t.state == ZVClientTarget::kFailed && !t.awaited && !t.socket)
            it = m_targets.erase(it);
        else
            ++it;
    }
}

int CZVNetTCPClientThread::GetLinkCount()
{
    std::lock_guard<std::mutex> lock(m_targetsMutex);
    int n = 0;
    for (const auto& t : m_targets)
        n += t->state == ZVClientTarget::kLinked ? 1 : 0;
    return n;
}

// Sums over the targets still on the list, so a target removed after a failed attempt takes its
// count with it.
uint64_t CZVNetTCPClientThread::GetDroppedLineCount()
{
    std::lock_guard<std::mutex> lock(m_targetsMutex);
    uint64_t n = 0;
    for (const auto& t : m_targets)
        n += t->droppedAll;
    return n;
}
