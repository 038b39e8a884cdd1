/*
 * Serves TCP clients from one thread by polling: a pass of RunOnce takes at most one new
 * connection, then polls the clients in m_clients and hands their readiness to the OnSocket
 * callbacks. StartServer opens the listening socket before the thread starts, and StopServer stops
 * the thread before closing the sockets. The client list's lock is held through the polling and
 * the callbacks, and Accept, CloseClient and CloseAll take it again inside, so it must allow the
 * same thread to lock it repeatedly.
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
    // A failed allocation does not throw; it shows as a buffer size of 0.
    m_pRecvBuffer = new (std::nothrow) char[kRecvBufferSize];
    if (!m_pRecvBuffer)
        m_nRecvBufferSize = 0;
}

CTCPServerThread::~CTCPServerThread()
{
    // The thread works on the client list, so it is stopped before the list is emptied.
    StopAndJoin(200);
    CTCPServerThread::CloseAll();
    delete[] m_pRecvBuffer;
}

bool CTCPServerThread::StartServer(const char* address, uint16_t port)
{
    if (!Listen(address, port))
        return false;
    if (!Start(true)) {
        CZVLogInterface::Log(1, "TCP Server thread cannot be started, IP:%s,Port:%d", m_szListenAddress, m_nListenPort);
        m_listenSocket.Close();
        return false;
    }
    return true;
}

void CTCPServerThread::StopServer(int32_t ms)
{
    StopAndJoin(ms);
    CloseAll();
}

bool CTCPServerThread::Listen(const char* address, uint16_t port)
{
    const char* shown = address ? address : "";
    int32_t state = m_listenSocket.GetState();
    // A socket that is already created is used as it is. One that is listening fails the next
    // check, so a second start does not bind again.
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
        // The error is read before logging and closing, since either may replace it.
        int e = WSAGetLastError();
        CZVLogInterface::Log(1, "Cann't bind listen socket, IP:%s,Port:%d (%d, %s)", shown, port, e, ZVSocketErrorText(e));
        m_listenSocket.Close();
        return false;
    }
    if (!m_listenSocket.SetBlocking(false) || !m_listenSocket.Listen(m_nBacklog)) {
        int e = WSAGetLastError();
        CZVLogInterface::Log(1, "Cann't open listen socket, IP:%s,Port:%d (%d, %s)", shown, port, e, ZVSocketErrorText(e));
        m_listenSocket.Close();
        return false;
    }
    // With port 0 the system picks the port. Reading it back lets OnListenError reopen the same
    // one.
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

void CTCPServerThread::Accept()
{
    CTCPSocket* s = NewSocket();
    if (!s)
        return;
    if (!m_listenSocket.Accept(s)) {
        DeleteSocket(s);
        return;
    }
    m_clients.Lock();
    // The limit check and the add share one lock. With a limit of 100, a client is taken at a
    // count of 99 and refused at 100; a refused one never reaches OnConnected or OnDisconnected.
    bool room = m_clients.GetCount() < m_nMaxClients && m_clients.Add(s) >= 0;
    m_clients.Unlock();
    if (!room) {
        char address[64] = "";
        uint16_t port = 0;
        s->GetPeerAddress(address, sizeof(address), &port);
        CZVLogInterface::Log(2, "%s:%d is refused: the server holds %d clients already.", address, port, m_nMaxClients);
        s->Close();
        DeleteSocket(s);
        return;
    }
    // The client is already in the list here, so a callback may close it with CloseClient.
    OnConnected(s);
}

void CTCPServerThread::OnListenError()
{
    int err = 0;
    ZVSockTakeError(m_listenSocket.GetHandle(), &err);
    CZVLogInterface::Log(1, "exception on select, server socket get error: %d, %s", err, ZVSocketErrorText(err));
    m_listenSocket.Close();
    // The pause keeps a lasting fault from reopening the socket in a tight loop, and ends early on
    // a stop request.
    SleepWhileRunning(500);
    // Listen writes m_szListenAddress, so it is given a copy and not the buffer it writes to.
    char address[256];
    ZVStrCopyN(address, sizeof(address), m_szListenAddress);
    if (IsStopRequested() || !Listen(address, m_nListenPort)) {
        CloseAll();
        SignalStop();
    }
}

// Removal from the list decides who deletes the socket: a second call for the same pointer finds
// nothing to remove and returns.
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
    if (!held)
        return;
    // The peer address can be read only while the socket is open, so this comes before Close. The
    // object is deleted last.
    OnDisconnected(s);
    s->Close();
    s->OnClose();
    DeleteSocket(s);
}

void CTCPServerThread::CloseAll()
{
    m_clients.Lock();
    m_listenSocket.Close();
    // CloseClient shortens the list by one, so taking the last item each time ends the loop.
    while (m_clients.GetCount() > 0)
        CloseClient(static_cast<CTCPSocket*>(m_clients.ItemAt(m_clients.GetCount() - 1)));
    m_clients.Unlock();
}

bool CTCPServerThread::RunOnce()
{
    m_clients.Lock();
    if (m_listenSocket.GetHandle() != INVALID_SOCKET) {
        ZVPollItem item{m_listenSocket.GetHandle(), ZV_POLL_IN, 0};
        if (ZVSockPoll(&item, 1, 0) < 0) {
            CloseAll();
            m_clients.Unlock();
            return false;
        }
        if ((item.revents & ZV_POLL_IN) && m_listenSocket.GetState() == ZV_SOCKET_LISTENING)
            Accept();
        else if (item.revents & (ZV_POLL_ERR | ZV_POLL_NVAL))
            OnListenError();
    }
    // The two vectors run in parallel: item i holds the poll result of socket i. A client accepted
    // just above is included.
    m_passSockets.clear();
    m_passItems.clear();
    for (int32_t i = 0; i < m_clients.GetCount(); i++) {
        CTCPSocket* s = static_cast<CTCPSocket*>(m_clients.ItemAt(i));
        m_passSockets.push_back(s);
        short events = ZV_POLL_IN;
        // An idle socket is nearly always writable, so write readiness is asked for only when
        // there is something to send.
        if (s->WantsWrite())
            events |= ZV_POLL_OUT;
        m_passItems.push_back(ZVPollItem{s->GetHandle(), events, 0});
    }
    if (!m_passItems.empty() && ZVSockPoll(m_passItems.data(), m_passItems.size(), 0) < 0) {
        CloseAll();
        m_clients.Unlock();
        return false;
    }
    PollClients();
    m_clients.Unlock();
    // Both polls return at once, so this sleep paces the loop; the lock is free meanwhile for
    // other threads.
    ZVSleep(1);
    return true;
}

// CloseClient only sets entries to null and never shortens the vectors, so the indexes stay valid
// while callbacks close clients.
void CTCPServerThread::PollClients()
{
    for (size_t i = 0; i < m_passSockets.size(); i++) {
        CTCPSocket* s = m_passSockets[i];
        short got = m_passItems[i].revents;
        if (!s)
            continue;
        if (s->IsCloseRequested()) {
            CloseClient(s);
            continue;
        }
        ZVHandleTCPReadiness(
            s, got, m_passSockets[i], [this](CTCPSocket* x, int n) { OnSocketRead(x, n); },
            [this](CTCPSocket* x) { OnSocketWrite(x); }, [this](CTCPSocket* x) { OnSocketError(x); },
            [this](CTCPSocket* x) { CloseClient(x); });
    }
}
