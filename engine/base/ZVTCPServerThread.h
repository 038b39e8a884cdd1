// A thread that owns a listening TCP socket and the clients it accepted, polls them and turns
// readiness into virtual calls. Subsystems derive from it (the SIP TCP transport, the command
// server) and override the callbacks; NewSocket decides the class of each client socket. An idle
// pass waits in poll, its wake-up line beside the sockets, until input, a ring (a close request,
// output queued, a stop) or the time PollWaitMs reports; the client list is left to other threads
// while it waits.
#pragma once
#include <cstdint>
#include <vector>

#include "ZVPtArray.h"
#include "ZVSocket.h"
#include "ZVThread.h"

class CTCPServerThread : public ZVAPI::CBaseThread {
public:
    static constexpr int32_t kMaxClients = 200;
    static constexpr int32_t kRecvBufferSize = 1048576;
    static constexpr int kBacklog = 5;
    // Longest wait of an idle pass when the subclass reports nothing due sooner.
    static constexpr int kIdleWaitMs = ZVAPI::ZV_IDLE_WAIT_MS;

    CTCPServerThread();
    // Stops the thread and closes every socket. A subclass whose sockets need its own callbacks on
    // the way out calls Stop and CloseAll in its own destructor.
    ~CTCPServerThread() override;

    // Listens on address:port (any address when null or empty; port 0 lets the system choose),
    // then starts the thread. false, with nothing left open and no thread running, when either
    // step fails (a port in use, for one).
    bool StartServer(const char* address, uint16_t port);
    // Stops the thread (waiting up to ms) and closes the listener and every client.
    void StopServer(int32_t ms = 200);

    bool RunOnce() override;
    // How long an idle pass may wait in poll: until the subclass's next due work (0: none may
    // wait). Called by the thread after its line was cleared; whoever makes work due sooner from
    // another thread rings GetWaker().
    virtual int PollWaitMs() { return kIdleWaitMs; }

    virtual void Accept();
    virtual void OnListenError();
    virtual void CloseAll();
    virtual CTCPSocket* NewSocket();
    virtual void DeleteSocket(CTCPSocket* s);
    virtual void OnConnected(CTCPSocket* s);
    virtual void OnDisconnected(CTCPSocket* s);
    virtual void OnNewClient(CTCPSocket* s) { (void)s; }
    virtual void OnSocketRead(CTCPSocket* s, int n) { s->OnRead(n); }
    virtual void OnSocketWrite(CTCPSocket* s) { s->OnWrite(); }
    virtual void OnSocketError(CTCPSocket* s) { s->OnError(); }

    // Creates the listener when needed, binds and listens; each failure is logged and gives false
    // (the listener is then closed again). The address and the port actually bound are kept for
    // listening again after an error.
    bool Listen(const char* address, uint16_t port);
    // Removes s from the clients, closes it, calls its OnClose and deletes it. Takes the client
    // list lock; other threads ask a client to close with RequestClose instead.
    void CloseClient(CTCPSocket* s);

    uint16_t GetListenPort() const { return m_nListenPort; }
    const char* GetListenAddress() const { return m_szListenAddress; }
    CTCPSocket& GetListenSocket() { return m_listenSocket; }
    // Number of clients (takes the list lock).
    int32_t GetClientCount();
    // The client list; lock it (Lock/Unlock) around any walk from another thread.
    CPtArray& GetClients() { return m_clients; }

protected:
    // The thread's name is this kind and the port it listens on ("zv-tcp:5060"); a subclass
    // that names its thread itself sets it null.
    const char* m_threadKind = "zv-tcp";
    CTCPSocket m_listenSocket;
    CPtArray m_clients{true};
    int32_t m_nMaxClients = kMaxClients;
    int m_nBacklog = kBacklog;
    char m_szListenAddress[256] = {};
    uint16_t m_nListenPort = 0;
    char* m_pRecvBuffer;
    int32_t m_nRecvBufferSize = kRecvBufferSize;

private:
    // Acts on the poll results of the pass's clients, whose items start at first.
    void PollClients(size_t first);

    // Reused from pass to pass, so that a steady pass allocates nothing. The pass sockets are
    // guarded by the client list lock; the poll reads only the thread's own copy of descriptors.
    std::vector<CTCPSocket*> m_passSockets;
    std::vector<ZVPollItem> m_passItems;
};
