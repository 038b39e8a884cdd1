// A thread that owns outgoing TCP connections, polls them and turns readiness into virtual calls.
// Any thread may open a connection; only the thread itself (and CloseAll once it has stopped)
// removes and deletes them. Other threads ask a connection to close with RequestClose. A pass
// waits in poll, its wake-up line beside the connections, until input, a ring (a connection
// started, a close request, output queued, a stop) or the time PollWaitMs reports.
#pragma once
#include <cstdint>
#include <vector>

#include "ZVPtArray.h"
#include "ZVSocket.h"
#include "ZVThread.h"

class CTCPClientThread : public ZVAPI::CBaseThread {
public:
    static constexpr int32_t kRecvBufferSize = 1048576;
    // Longest wait of an idle pass for a subclass that reports its next due work.
    static constexpr int kIdleWaitMs = ZVAPI::ZV_IDLE_WAIT_MS;

    CTCPClientThread();
    ~CTCPClientThread() override;

    bool RunOnce() override;
    // How long a pass may wait in poll for its sockets and its line. 1 ms here: a subclass may do
    // work of its own in each pass (the thread then keeps a 1 ms pace); one that reports its next
    // due work instead (at most kIdleWaitMs) and rings GetWaker() when handed work lets the
    // thread sleep while idle.
    virtual int PollWaitMs() { return 1; }

    virtual CTCPSocket* NewSocket();
    virtual void DeleteSocket(CTCPSocket* s);
    virtual void OnConnected(CTCPSocket* s);
    virtual void OnDisconnected(CTCPSocket* s);
    virtual void OnNewConnection(CTCPSocket* s) { (void)s; }
    virtual void OnSocketRead(CTCPSocket* s, int n) { s->OnRead(n); }
    virtual void OnSocketWrite(CTCPSocket* s) { s->OnWrite(); }
    // Also called, before the socket is dropped, for a connection attempt that failed.
    virtual void OnSocketError(CTCPSocket* s) { s->OnError(); }

    // Starts a connection to host:port; the socket is returned while the connection is under way
    // (state 3) and becomes connected (state 4, OnConnected) once the thread sees it writable
    // without a pending error. null, logged, when it cannot even be started.
    CTCPSocket* Connect(const char* host, uint16_t port);
    // Removes s, closes it, calls its OnClose and deletes it; the thread's own call.
    void CloseSocket(CTCPSocket* s);
    // Closes and deletes every connection; for a stopped thread (the destructor calls it).
    virtual void CloseAll();

    int32_t GetConnectionCount();
    CPtArray& GetConnections() { return m_connections; }

protected:
    CPtArray m_connections{true};
    int32_t m_nWait = 50;
    char* m_pRecvBuffer;
    int32_t m_nRecvBufferSize = kRecvBufferSize;

private:
    void Drop(CTCPSocket* s, bool wasConnected);

    std::vector<CTCPSocket*> m_passSockets;
    std::vector<ZVPollItem> m_passItems;
};
