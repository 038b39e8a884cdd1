#include "ZVUDPServerThread.h"

#include <new>

#include "ZVLog.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "zvtick.h"

CUDPServerThread::CUDPServerThread()
{
    SetThreadName("zv-udp");
    m_pRecvBuffer = new (std::nothrow) char[kRecvBufferSize];
    if (!m_pRecvBuffer)
        m_nRecvBufferSize = 0;
}

CUDPServerThread::~CUDPServerThread()
{
    StopAndJoin(200);
    CloseAll();
    delete[] m_pRecvBuffer;
}

bool CUDPServerThread::Stop(int32_t ms)
{
    bool stopped = ZVAPI::CBaseThread::Stop(ms);
    CloseAll();
    return stopped;
}

CUDPSocket* CUDPServerThread::NewSocket() { return new (std::nothrow) CUDPSocket(); }

void CUDPServerThread::DeleteSocket(CUDPSocket* s) { delete s; }

CUDPSocket* CUDPServerThread::OpenSocket(const char* address, uint16_t port)
{
    const char* shown = address ? address : "";
    CUDPSocket* s = NewSocket();
    if (!s) {
        CZVLogInterface::Log(1, "UDP socket cannot be opened, IP:%s,Port:%d: out of memory", shown, port);
        return nullptr;
    }
    ZVUDPSocketEntry* entry = nullptr;
    if (!s->Create() || !s->Bind(port, address) || !(entry = new (std::nothrow) ZVUDPSocketEntry())) {
        int e = WSAGetLastError();
        CZVLogInterface::Log(1, "UDP socket cannot be opened, IP:%s,Port:%d: %d, %s", shown, port, e, ZVSocketErrorText(e));
        s->Close();
        DeleteSocket(s);
        return nullptr;
    }
    uint16_t bound = port;
    s->GetLocalAddr(nullptr, &bound);
    entry->socket = s;
    ZVStrCopyN(entry->address, sizeof(entry->address), shown);
    entry->port = bound;

    s->SetOwnerLine(&GetWaker());
    m_sockets.Lock();
    s->SetState(ZV_SOCKET_CONNECTED);
    s->OnConnect();
    OnSocketOpened(s);
    bool added = m_sockets.Add(entry) >= 0;
    const bool first = added && m_sockets.GetCount() == 1;
    m_sockets.Unlock();
    if (!added) {
        delete entry;
        s->Close();
        s->OnClose();
        DeleteSocket(s);
        return nullptr;
    }
    if (first && m_threadKind)
        FormatThreadName("%s:%u", m_threadKind, (unsigned)bound);
    // A thread waiting in poll takes the new socket into its set now.
    GetWaker().Wake();
    return s;
}

int32_t CUDPServerThread::FindEntry(CUDPSocket* s)
{
    for (int32_t i = 0; i < m_sockets.GetCount(); i++)
        if (static_cast<ZVUDPSocketEntry*>(m_sockets.ItemAt(i))->socket == s)
            return i;
    return -1;
}

bool CUDPServerThread::GetEntry(CUDPSocket* s, ZVUDPSocketEntry* entry)
{
    m_sockets.Lock();
    int32_t i = FindEntry(s);
    if (i >= 0 && entry)
        *entry = *static_cast<ZVUDPSocketEntry*>(m_sockets.ItemAt(i));
    m_sockets.Unlock();
    return i >= 0;
}

int32_t CUDPServerThread::GetSocketCount()
{
    m_sockets.Lock();
    int32_t n = m_sockets.GetCount();
    m_sockets.Unlock();
    return n;
}

void CUDPServerThread::CloseSocket(CUDPSocket* s)
{
    if (!s)
        return;
    m_sockets.Lock();
    int32_t i = FindEntry(s);
    if (i >= 0)
        delete static_cast<ZVUDPSocketEntry*>(m_sockets.RemoveAt(i));
    for (CUDPSocket*& p : m_passSockets)
        if (p == s)
            p = nullptr;
    m_sockets.Unlock();
    if (i < 0)
        return;
    s->Close();
    s->OnClose();
    DeleteSocket(s);
    // A thread waiting in poll drops the closed socket from its set now.
    GetWaker().Wake();
}

void CUDPServerThread::CloseAll()
{
    m_sockets.Lock();
    while (m_sockets.GetCount() > 0)
        CloseSocket(static_cast<ZVUDPSocketEntry*>(m_sockets.ItemAt(m_sockets.GetCount() - 1))->socket);
    m_sockets.Unlock();
}

CUDPSocket* CUDPServerThread::ReopenSocket(CUDPSocket* s)
{
    ZVUDPSocketEntry entry;
    if (!GetEntry(s, &entry))
        return nullptr;
    CloseSocket(s);
    SleepWhileRunning(kReopenDelayMs);
    if (IsStopRequested())
        return nullptr;
    return OpenSocket(entry.address, entry.port);
}

void CUDPServerThread::DropEmptyDatagram(CUDPSocket* s)
{
    char none[1];
    char* buffer = m_nRecvBufferSize > 0 ? m_pRecvBuffer : none;
    int size = m_nRecvBufferSize > 0 ? m_nRecvBufferSize : (int)sizeof(none);
    uint32_t ip = 0;
    uint16_t port = 0;
    int n = s->RecvFrom(buffer, size, &ip, &port);
    if (n >= 0) {
        CZVLogInterface::Log(4, "An empty datagram from %s:%d is dropped.", ZVInetNtoa(ip), port);
        return;
    }
    int e = WSAGetLastError();
    // An error the network reported for an earlier send (port unreachable and the like): the
    // socket itself is fine, and reading took the error off it.
    if (e != WSAEWOULDBLOCK)
        CZVLogInterface::Log(2, "UDP socket reports error %d, %s", e, ZVSocketErrorText(e));
}

bool CUDPServerThread::TakeSocketError(CUDPSocket* s)
{
    int err = 0;
    if (ZVSockTakeError(s->GetHandle(), &err) != 0)
        return false;
    if (err != 0)
        CZVLogInterface::Log(2, "UDP socket reports error %d, %s", err, ZVSocketErrorText(err));
    return true;
}

void CUDPServerThread::RestIfBusy(ZVWaker& line)
{
    const int rest = BusyRestUs();
    if (rest <= 0)
        return;
    const uint64_t now = ZVMonotonicUs();
    if (!NoteReadWhileBusy(&m_lastReadUs, now, rest))
        return;
    // Work due sooner (the subclass's timers) shortens the rest; a ring (a stop, output queued, a
    // socket opened or closed) ends it, and the next pass takes it up.
    const int due = PollWaitMs();
    if (due == 0)
        return;
    uint64_t until = now + (uint64_t)rest;
    if (due > 0 && now + (uint64_t)due * 1000u < until)
        until = now + (uint64_t)due * 1000u;
    if (line.WaitUntilUs(until))
        m_lineReadable = false;
}

bool CUDPServerThread::RunOnce()
{
    ZVWaker& line = GetWaker();
    // Cleared before the set and the wait are worked out: a ring from here on ends the wait. A
    // line that was not rung has nothing to read: a pass that only datagrams woke makes no system
    // call for it. (A ring whose write lands after the poll leaves the line readable: the next
    // poll returns at once and that pass reads it.)
    if (m_lineReadable || line.IsRung())
        line.Clear();
    m_sockets.Lock();
    m_passSockets.clear();
    m_passItems.clear();
    for (int32_t i = 0; i < m_sockets.GetCount(); i++) {
        CUDPSocket* s = static_cast<ZVUDPSocketEntry*>(m_sockets.ItemAt(i))->socket;
        m_passSockets.push_back(s);
        short events = s->WantsRead() ? ZV_POLL_IN : 0;
        if (s->WantsWrite())
            events |= ZV_POLL_OUT;
        m_passItems.push_back(ZVPollItem{s->GetHandle(), events, 0});
    }
    const size_t count = m_passItems.size();
    m_sockets.Unlock();
    if (line.IsValid())
        m_passItems.push_back(ZVPollItem{line.Fd(), ZV_POLL_IN, 0});

    // A pass after a one-datagram read (OnSocketRead) polls again at once, so that a burst is drained without pauses. The
    // wait runs without the list lock: other threads open and close sockets meanwhile (each rings
    // the line), and a socket closed during the wait has its pass entry cleared under the lock.
    const int wait = PassWaitMs(m_lastPassRead, PollWaitMs());
    const int ready = PollOrSleep(m_passItems.data(), m_passItems.size(), wait);
    if (ready < 0)
        return false;
    const bool rung = count < m_passItems.size() && (m_passItems[count].revents & ZV_POLL_IN) != 0;
    m_lineReadable = rung;

    bool anyRead = false;
    bool anyDrained = false;
    bool anyReady = false;
    m_sockets.Lock();
    for (size_t i = 0; i < count; i++) {
        CUDPSocket* s = m_passSockets[i];
        short got = m_passItems[i].revents;
        if (!s || !got)
            continue;
        anyReady = true;
        if ((got & ZV_POLL_IN) && s->GetState() == ZV_SOCKET_CONNECTED && OnSocketDrain(s)) {
            anyDrained = true;
        } else if ((got & ZV_POLL_IN) && s->GetState() == ZV_SOCKET_CONNECTED) {
            uint32_t pending = 0;
            if (ZVSockPending(s->GetHandle(), &pending) != 0) {
                int e = WSAGetLastError();
                CZVLogInterface::Log(1, "FD is readable, but ioctl is error. doing nothing right now. error:%d,%s", e, ZVSocketErrorText(e));
            } else if (pending > 0) {
                OnSocketRead(s, (int)(pending > 0x7FFFFFFFu ? 0x7FFFFFFF : pending));
                anyRead = true;
            } else {
                DropEmptyDatagram(s);
                anyRead = true;
            }
        }
        if (!m_passSockets[i])
            continue;
        if ((got & ZV_POLL_OUT) && s->GetState() == ZV_SOCKET_CONNECTED)
            OnSocketWrite(s);
        if (!m_passSockets[i])
            continue;
        if ((got & ZV_POLL_NVAL) || ((got & ZV_POLL_ERR) && !TakeSocketError(s)))
            ReopenSocket(s);
    }
    m_passSockets.clear();
    m_sockets.Unlock();
    m_lastPassRead = anyRead;
    if ((anyRead || anyDrained) && !IsStopRequested())
        RestIfBusy(line);
    // When only writability or an error woke the poll (a socket that always asks to write), the
    // pass still rests a millisecond, so that it does not spin; a ring ends the rest.
    if (!anyRead && !anyDrained && anyReady && !rung && !IsStopRequested())
        line.WaitMs(1);
    return true;
}
