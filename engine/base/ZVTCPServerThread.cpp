/*
 * Runs a listening TCP socket and its accepted clients on one thread. StartServer opens the
 * listener before starting the thread; each RunOnce pass then polls listener, clients and waker
 * together, accepts at most one client and acts on the clients' results. Clients are removed by
 * CloseClient, which also nulls their entry in the running pass. The client list lock is released
 * for the poll but held while client results are handled, and it is taken again inside itself, so
 * it must allow nested locking by one thread.
 */
#include "ZVTCPServerThread.h"

#include <new>

#include "ZVLog.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "ZVTCPReadiness.h"
#include "zvtick.h"

CTCPServerThread::CTCPServerThread()
{
    SetThreadName("zv-tcp");
    // As the allocation does not throw, failure shows as null, and the size is set to 0 to match.
    m_pRecvBuffer = new (std::nothrow) char[kRecvBufferSize];
    if (!m_pRecvBuffer)
        m_nRecvBufferSize = 0;
}

CTCPServerThread::~CTCPServerThread()
{
    // Stops the thread before its sockets are taken away. The CloseAll that follows is this
    // class's own, and the callbacks it makes also resolve to this class, not to a subclass.
    StopAndJoin(200);
    CTCPServerThread::CloseAll();
    delete[] m_pRecvBuffer;
}

bool CTCPServerThread::StartServer(const char* address, uint16_t port)
{
    if (!Listen(address, port))
        return false;
    // Must follow Listen, which stores the port actually bound; a request for port 0 would
    // otherwise put 0 in the name.
    if (m_threadKind)
        FormatThreadName("%s:%u", m_threadKind, (unsigned)m_nListenPort);
    if (!Start(true)) {
        CZVLogInterface::Log(1, "TCP Server thread cannot be started, IP:%s,Port:%d", m_szListenAddress, m_nListenPort);
        m_listenSocket.Close();
        return false;
    }
    return true;
}

// The thread is stopped before CloseAll so that no pass is polling the sockets while they are
// closed.
void CTCPServerThread::StopServer(int32_t ms)
{
    StopAndJoin(ms);
    CloseAll();
}

bool CTCPServerThread::Listen(const char* address, uint16_t port)
{
    const char* shown = address ? address : "";
    int32_t state = m_listenSocket.GetState();
    // Only a new or closed socket is created afresh. One that is already listening fails the next
    // check and is left open as it is.
    if (state == ZV_SOCKET_NEW || state == ZV_SOCKET_CLOSED) {
        if (!m_listenSocket.Create()) {
            CZVLogInterface::Log(1, "TCP Server Socket cannot be created, IP:%s,Port:%d", shown, port);
            return false;
        }
    }
    if (m_listenSocket.GetState() != ZV_SOCKET_CREATED) {
        CZVLogInterface::Log(1, "TCP Server Socket is in wrong status when starting listen, IP:%s,Port:%d", shown, port);
        return false;
    }
    if (!m_listenSocket.Bind(port, address)) {
        int e = WSAGetLastError();
        CZVLogInterface::Log(1, "Cann't bind listen socket, IP:%s,Port:%d (%d, %s)", shown, port, e, ZVSocketErrorText(e));
        m_listenSocket.Close();
        return false;
    }
    // Non-blocking, because a client may vanish between poll and accept, and a blocking accept
    // would then hold up the whole pass.
    if (!m_listenSocket.SetBlocking(false) || !m_listenSocket.Listen(m_nBacklog)) {
        int e = WSAGetLastError();
        CZVLogInterface::Log(1, "Cann't open listen socket, IP:%s,Port:%d (%d, %s)", shown, port, e, ZVSocketErrorText(e));
        m_listenSocket.Close();
        return false;
    }
    // Keeps the real port for listening again. If port 0 was asked for and the system chose 40000,
    // 40000 is stored, and OnListenError comes back on that same port.
    uint16_t bound = port;
    m_listenSocket.GetLocalAddr(nullptr, &bound);
    ZVStrCopyN(m_szListenAddress, sizeof(m_szListenAddress), shown);
    m_nListenPort = bound;
    return true;
}

int32_t CTCPServerThread::GetClientCount()
{
    m_clients.Lock();
    int32_t n = m_clients.GetCount();
    m_clients.Unlock();
    return n;
}

CTCPSocket* CTCPServerThread::NewSocket() { return new (std::nothrow) CTCPSocket(); }

void CTCPServerThread::DeleteSocket(CTCPSocket* s) { delete s; }

void CTCPServerThread::OnConnected(CTCPSocket* s)
{
    char address[64];
    uint16_t port = 0;
    if (s->GetPeerAddress(address, sizeof(address), &port))
        CZVLogInterface::Log(3, "%s:%d is connected to the server.", address, port);
    else
        CZVLogInterface::Log(1, "a client is connected to the server, but cannot get IP address and port");
    OnNewClient(s);
}

void CTCPServerThread::OnDisconnected(CTCPSocket* s)
{
    char address[64];
    uint16_t port = 0;
    if (s->GetPeerAddress(address, sizeof(address), &port))
        CZVLogInterface::Log(3, "%s:%d is disconnected to the server.", address, port);
    else
        CZVLogInterface::Log(1, "a client is disconnected to the server, but cannot get IP address and port");
}

// Takes one connection from the listener. The new client is not in the running pass's arrays, so
// its first poll comes in the next pass.
void CTCPServerThread::Accept()
{
    CTCPSocket* s = NewSocket();
    if (!s)
        return;
    if (!m_listenSocket.Accept(s)) {
        DeleteSocket(s);
        return;
    }
    s->SetOwnerLine(&GetWaker());
    m_clients.Lock();
    // The count check and the add share one lock hold. With a limit of 200, a client arriving when
    // 199 are held is added; when 200 are held, 200 < 200 fails and Add is not tried.
    bool room = m_clients.GetCount() < m_nMaxClients && m_clients.Add(s) >= 0;
    m_clients.Unlock();
    if (!room) {
        char address[64] = "";
        uint16_t port = 0;
        s->GetPeerAddress(address, sizeof(address), &port);
        CZVLogInterface::Log(2, "%s:%d is refused: the server holds %d clients already.", address, port, m_nMaxClients);
        // A refused client was never announced, so it is closed and deleted without OnDisconnected
        // or OnClose.
        s->Close();
        DeleteSocket(s);
        return;
    }
    OnConnected(s);
}

// Replaces a broken listener after a pause and keeps the existing clients. If a stop was requested
// or listening fails again, every client is closed and the thread is told to stop.
void CTCPServerThread::OnListenError()
{
    int err = 0;
    ZVSockTakeError(m_listenSocket.GetHandle(), &err);
    CZVLogInterface::Log(1, "exception on select, server socket get error: %d, %s", err, ZVSocketErrorText(err));
    m_listenSocket.Close();
    SleepWhileRunning(500);
    // Listen writes its address argument back into m_szListenAddress, so it is given a copy;
    // passing the member itself would make source and destination the same buffer.
    char address[256];
    ZVStrCopyN(address, sizeof(address), m_szListenAddress);
    if (IsStopRequested() || !Listen(address, m_nListenPort)) {
        CloseAll();
        SignalStop();
    }
}

void CTCPServerThread::CloseClient(CTCPSocket* s)
{
    if (!s)
        return;
    m_clients.Lock();
    bool held = m_clients.Remove(s);
    // A callback of the running pass may close another client that the pass has still to visit.
    for (CTCPSocket*& p : m_passSockets)
        if (p == s)
            p = nullptr;
    m_clients.Unlock();
    // A socket no longer in the list has already been closed by another call, so nothing is
    // announced, closed or deleted twice.
    if (!held)
        return;
    // Comes before Close because the log line needs the peer address of a socket that is still
    // open.
    OnDisconnected(s);
    s->Close();
    s->OnClose();
    DeleteSocket(s);
}

void CTCPServerThread::CloseAll()
{
    m_clients.Lock();
    m_listenSocket.Close();
    // Each CloseClient call removes the last item, which is what ends the loop. It takes the list
    // lock again while this method already holds it.
    while (m_clients.GetCount() > 0)
        CloseClient(static_cast<CTCPSocket*>(m_clients.ItemAt(m_clients.GetCount() - 1)));
    m_clients.Unlock();
}

bool CTCPServerThread::RunOnce()
{
    ZVWaker& line = GetWaker();
    // Cleared before the set and the wait are worked out: a ring from here on ends the wait.
    line.Clear();
    m_clients.Lock();
    m_passSockets.clear();
    m_passItems.clear();
    // Without an open listener the pass still serves its clients.
    const bool listening = m_listenSocket.GetHandle() != INVALID_SOCKET;
    if (listening)
        m_passItems.push_back(ZVPollItem{m_listenSocket.GetHandle(), ZV_POLL_IN, 0});
    // Offset from a client's place in m_passSockets to its poll item: 1 with a listener, otherwise
    // 0. With a listener and 3 clients, the items are 0 for the listener, 1 to 3 for the clients
    // and 4 for the waker.
    const size_t first = m_passItems.size();
    bool closing = false;
    for (int32_t i = 0; i < m_clients.GetCount(); i++) {
        CTCPSocket* s = static_cast<CTCPSocket*>(m_clients.ItemAt(i));
        m_passSockets.push_back(s);
        closing = closing || s->IsCloseRequested();
        short events = ZV_POLL_IN;
        if (s->WantsWrite())
            events |= ZV_POLL_OUT;
        m_passItems.push_back(ZVPollItem{s->GetHandle(), events, 0});
    }
    m_clients.Unlock();
    const size_t lineAt = m_passItems.size();
    if (line.IsValid())
        m_passItems.push_back(ZVPollItem{line.Fd(), ZV_POLL_IN, 0});

    // The wait runs without the list lock (other threads count and walk the clients meanwhile);
    // only this thread removes clients, and CloseClient clears a pass entry under the lock.
    const int wait = PassWaitMs(closing, PollWaitMs());
    const int ready = PollOrSleep(m_passItems.data(), m_passItems.size(), wait);
    if (ready < 0) {
        // A failed poll ends service altogether: the listener and every client are closed before
        // false is returned.
        CloseAll();
        return false;
    }
    const bool rung = lineAt < m_passItems.size() && (m_passItems[lineAt].revents & ZV_POLL_IN) != 0;

    bool anyRead = false;
    bool anyReady = false;
    if (listening) {
        const short got = m_passItems[0].revents;
        if ((got & ZV_POLL_IN) && m_listenSocket.GetState() == ZV_SOCKET_LISTENING) {
            Accept();
            anyRead = true;
        } else if (got & (ZV_POLL_ERR | ZV_POLL_NVAL)) {
            m_clients.Lock();
            // May close every client. Their pass entries are null afterwards, so the rest of this
            // pass runs through without touching them.
            OnListenError();
            m_clients.Unlock();
            anyRead = true;
        }
    }
    for (size_t i = 0; i < m_passSockets.size(); i++) {
        const short got = m_passItems[first + i].revents;
        anyReady = anyReady || got != 0;
        anyRead = anyRead || (got & (ZV_POLL_IN | ZV_POLL_HUP | ZV_POLL_ERR | ZV_POLL_NVAL)) != 0;
    }
    // Held through all client callbacks, so another thread that counts or walks the clients waits
    // until they return. Clearing the pass sockets under the same lock leaves no old pointers for
    // later CloseClient calls to search.
    m_clients.Lock();
    PollClients(first);
    m_passSockets.clear();
    m_clients.Unlock();
    // When only writability woke the poll (a socket that always asks to write), the pass still
    // rests a millisecond, so that it does not spin; a ring ends the rest.
    if (!anyRead && anyReady && !rung && !closing && !IsStopRequested())
        line.WaitMs(1);
    return true;
}

void CTCPServerThread::PollClients(size_t first)
{
    for (size_t i = 0; i < m_passSockets.size(); i++) {
        CTCPSocket* s = m_passSockets[i];
        short got = m_passItems[first + i].revents;
        // Null when a callback earlier in this pass closed the client.
        if (!s)
            continue;
        // A close request goes before the poll result, so input still waiting on that client is
        // not read.
        if (s->IsCloseRequested()) {
            CloseClient(s);
            continue;
        }
        // The array entry is passed by reference: when a handler closes s, the entry turns null
        // and the helper stops before using the deleted socket.
        ZVHandleTCPReadiness(
            s, got, m_passSockets[i], [this](CTCPSocket* x, int n) { OnSocketRead(x, n); },
            [this](CTCPSocket* x) { OnSocketWrite(x); }, [this](CTCPSocket* x) { OnSocketError(x); },
            [this](CTCPSocket* x) { CloseClient(x); });
    }
}
