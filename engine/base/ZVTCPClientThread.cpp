/*
 * Keeps outgoing TCP connections on one thread. Connect starts a socket, adds it to the locked
 * list and rings the waker; each RunOnce pass copies that list into matching arrays of sockets and
 * poll items, waits, then settles connection attempts or hands results to the shared readiness
 * handler. A listed socket leaves through Drop, which nulls its entry in the running pass so that
 * the pass skips it. Callbacks run without the list lock held.
 */
#include "ZVTCPClientThread.h"

#include <new>

#include "ZVLog.h"
#include "ZVSocketUtil.h"
#include "ZVTCPReadiness.h"
#include "zvtick.h"

CTCPClientThread::CTCPClientThread()
{
    SetThreadName("zv-tcpclient");
    // A failed allocation gives null instead of an exception, and the size then drops to 0, so a
    // null buffer never goes with a non-zero size.
    m_pRecvBuffer = new (std::nothrow) char[kRecvBufferSize];
    if (!m_pRecvBuffer)
        m_nRecvBufferSize = 0;
}

CTCPClientThread::~CTCPClientThread()
{
    // The stop comes first because CloseAll and a running pass would otherwise work on the same
    // sockets. Virtual calls made from here reach this class's versions, even where a subclass
    // overrides them.
    StopAndJoin(200);
    CTCPClientThread::CloseAll();
    delete[] m_pRecvBuffer;
}

CTCPSocket* CTCPClientThread::NewSocket() { return new (std::nothrow) CTCPSocket(); }

void CTCPClientThread::DeleteSocket(CTCPSocket* s) { delete s; }

void CTCPClientThread::OnConnected(CTCPSocket* s)
{
    char address[64];
    uint16_t port = 0;
    if (s->GetPeerAddress(address, sizeof(address), &port))
        CZVLogInterface::Log(3, "Connected to %s:%d .", address, port);
    else
        CZVLogInterface::Log(1, "a client is connected, but cannot get remote IP address and port");
    // Runs whether or not the address was found; an override that leaves out the base call also
    // loses OnNewConnection.
    OnNewConnection(s);
}

void CTCPClientThread::OnDisconnected(CTCPSocket* s)
{
    char address[64];
    uint16_t port = 0;
    if (s->GetPeerAddress(address, sizeof(address), &port))
        CZVLogInterface::Log(3, "Disconnected to %s:%d .", address, port);
    else
        CZVLogInterface::Log(1, "a client is disconnected, but cannot get remote IP address and port");
}

CTCPSocket* CTCPClientThread::Connect(const char* host, uint16_t port)
{
    CTCPSocket* s = NewSocket();
    if (!s)
        return nullptr;
    if (!s->Create() || !s->Bind(0, nullptr) || !s->Connect(host, port)) {
        // Read before Close, which may make socket calls of its own and replace the error.
        int e = WSAGetLastError();
        CZVLogInterface::Log(2, "Cannot connect to %s:%d: %d, %s", host ? host : "", port, e, ZVSocketErrorText(e));
        s->Close();
        DeleteSocket(s);
        return nullptr;
    }
    // Set before the socket is listed, since the thread may pick it up as soon as the lock is
    // released.
    s->SetOwnerLine(&GetWaker());
    m_connections.Lock();
    bool added = m_connections.Add(s) >= 0;
    m_connections.Unlock();
    if (!added) {
        s->Close();
        DeleteSocket(s);
        return nullptr;
    }
    // A thread waiting in poll takes the new connection into its set now.
    GetWaker().Wake();
    return s;
}

int32_t CTCPClientThread::GetConnectionCount()
{
    m_connections.Lock();
    int32_t n = m_connections.GetCount();
    m_connections.Unlock();
    return n;
}

// Removal from the list decides who closes the socket. When a handler such as OnSocketError has
// already dropped s, Remove fails and the pointer is not used again.
void CTCPClientThread::Drop(CTCPSocket* s, bool wasConnected)
{
    m_connections.Lock();
    bool held = m_connections.Remove(s);
    for (CTCPSocket*& p : m_passSockets)
        if (p == s)
            p = nullptr;
    m_connections.Unlock();
    if (!held)
        return;
    // Told before Close, because OnDisconnected still asks the socket for its peer address.
    if (wasConnected)
        OnDisconnected(s);
    s->Close();
    s->OnClose();
    DeleteSocket(s);
}

void CTCPClientThread::CloseSocket(CTCPSocket* s)
{
    if (s)
        Drop(s, s->GetState() == ZV_SOCKET_CONNECTED);
}

void CTCPClientThread::CloseAll()
{
    // Fetches the last item anew each round with the lock released in between, so changes a
    // callback makes to the list are picked up.
    for (;;) {
        m_connections.Lock();
        CTCPSocket* s = m_connections.GetCount() > 0 ? static_cast<CTCPSocket*>(m_connections.ItemAt(m_connections.GetCount() - 1)) : nullptr;
        m_connections.Unlock();
        if (!s)
            break;
        CloseSocket(s);
    }
}

bool CTCPClientThread::RunOnce()
{
    ZVWaker& line = GetWaker();
    // Cleared before the set and the wait are worked out: a ring from here on ends the wait.
    line.Clear();
    // The list lock is held only to copy it: Connect may add from another thread meanwhile, and
    // only this thread removes, so the copied pointers stay valid through the pass.
    bool closing = false;
    m_connections.Lock();
    m_passSockets.clear();
    m_passItems.clear();
    for (int32_t i = 0; i < m_connections.GetCount(); i++) {
        CTCPSocket* s = static_cast<CTCPSocket*>(m_connections.ItemAt(i));
        m_passSockets.push_back(s);
        // A close request whose ring was just cleared is still seen here and goes into the wait
        // calculation.
        closing = closing || s->IsCloseRequested();
        short events = ZV_POLL_IN;
        // Writability is asked for only when needed: an idle connected socket is usually writable
        // and would end every poll at once.
        if (s->GetState() == ZV_SOCKET_CONNECTING || s->WantsWrite())
            events |= ZV_POLL_OUT;
        m_passItems.push_back(ZVPollItem{s->GetHandle(), events, 0});
    }
    m_connections.Unlock();
    // The waker's item goes behind the connections, so index i means the same socket in both
    // arrays. With 3 connections they hold items 0 to 2 and the waker item 3; without a valid
    // waker, rung stays false.
    const size_t count = m_passItems.size();
    if (line.IsValid())
        m_passItems.push_back(ZVPollItem{line.Fd(), ZV_POLL_IN, 0});

    const int wait = PassWaitMs(closing, PollWaitMs());
    if (PollOrSleep(m_passItems.data(), m_passItems.size(), wait) < 0)
        return false;
    const bool rung = count < m_passItems.size() && (m_passItems[count].revents & ZV_POLL_IN) != 0;

    bool anyRead = false;
    bool anyReady = false;
    for (size_t i = 0; i < count; i++) {
        CTCPSocket* s = m_passSockets[i];
        short got = m_passItems[i].revents;
        if (!s)
            continue;
        anyReady = anyReady || got != 0;
        if (s->IsCloseRequested()) {
            CloseSocket(s);
            continue;
        }
        if (s->GetState() == ZV_SOCKET_CONNECTING) {
            if (!(got & (ZV_POLL_OUT | ZV_POLL_ERR | ZV_POLL_HUP | ZV_POLL_NVAL)))
                continue;
            anyRead = true;
            // Writable means the attempt ended, not that it succeeded: the pending error says.
            int err = 0;
            uint32_t ip = 0;
            uint16_t port = 0;
            if (ZVSockTakeError(s->GetHandle(), &err) != 0)
                err = WSAGetLastError();
            // No pending error is not enough: the socket must also have a peer. If that lookup
            // fails without leaving an error code, WSAENOTCONN stands in, so err cannot stay 0.
            if (err == 0 && !s->GetPeerAddr(&ip, &port))
                err = WSAGetLastError() ? WSAGetLastError() : WSAENOTCONN;
            if (err != 0) {
                CZVLogInterface::Log(2, "Connection attempt failed: %d, %s", err, ZVSocketErrorText(err));
                OnSocketError(s);
                // Passes false because OnConnected never ran for this socket, so OnDisconnected is
                // left out; OnClose is still called.
                Drop(s, false);
                continue;
            }
            // The state changes before the callbacks so that they see a connected socket. Input
            // that is already waiting is handled in the next pass.
            s->SetState(ZV_SOCKET_CONNECTED);
            s->OnConnect();
            OnConnected(s);
            continue;
        }
        anyRead = anyRead || (got & (ZV_POLL_IN | ZV_POLL_HUP | ZV_POLL_ERR | ZV_POLL_NVAL)) != 0;
        ZVHandleTCPReadiness(
            s, got, m_passSockets[i], [this](CTCPSocket* x, int n) { OnSocketRead(x, n); },
            [this](CTCPSocket* x) { OnSocketWrite(x); }, [this](CTCPSocket* x) { OnSocketError(x); },
            [this](CTCPSocket* x) { CloseSocket(x); });
    }
    // When only writability woke the poll (a socket that always asks to write), the pass still
    // rests a millisecond, so that it does not spin; a ring ends the rest.
    if (!anyRead && anyReady && !rung && !closing && !IsStopRequested())
        line.WaitMs(1);
    return true;
}
