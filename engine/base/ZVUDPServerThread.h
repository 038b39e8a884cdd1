// A thread that owns bound UDP sockets, polls them and turns readiness into virtual calls. The
// SIP UDP transport and the UDP switch derive from it. Queued datagrams are drained without pauses:
// a pass that read something polls again at once. An idle pass waits in poll, its wake-up line
// beside the sockets, until input, a ring (a socket opened or closed, output queued, a stop) or
// the time PollWaitMs reports; the socket list is left to other threads while it waits.
#pragma once
#include <cstdint>
#include <vector>

#include "ZVPtArray.h"
#include "ZVSocket.h"
#include "ZVThread.h"

struct ZVUDPSocketEntry {
    CUDPSocket* socket;
    char address[256];  // as given; empty for any address
    uint16_t port;      // the port bound (the system's choice when 0 was asked for)
};

class CUDPServerThread : public ZVAPI::CBaseThread {
public:
    static constexpr int32_t kRecvBufferSize = 1048576;
    static constexpr DWORD kReopenDelayMs = 500;
    // Longest wait of an idle pass when the subclass reports nothing due sooner.
    static constexpr int kIdleWaitMs = ZVAPI::ZV_IDLE_WAIT_MS;

    CUDPServerThread();
    ~CUDPServerThread() override;

    // Stops the thread (200 ms unless told otherwise), then closes every socket.
    bool Stop(int32_t ms = 200) override;
    bool RunOnce() override;

    virtual CUDPSocket* NewSocket();
    virtual void DeleteSocket(CUDPSocket* s);
    virtual void OnSocketOpened(CUDPSocket* s) { (void)s; }
    virtual void OnSocketRead(CUDPSocket* s, int n) { s->OnRead(n); }
    // A subclass that empties a readable socket by itself, without being told the size of the
    // first datagram, does so here and answers true: the pass then asks the socket for no size
    // and does not poll again at once (the socket is empty). false (the default): the pass reads
    // one datagram through OnSocketRead and polls again at once for the next.
    virtual bool OnSocketDrain(CUDPSocket* s)
    {
        (void)s;
        return false;
    }
    virtual void OnSocketWrite(CUDPSocket* s) { s->OnWrite(); }
    // Closes s and opens a new socket on the same address and port after a pause. Users that keep
    // socket pointers look them up again.
    virtual CUDPSocket* ReopenSocket(CUDPSocket* s);
    // How long an idle pass may wait in poll: until the subclass's next due work (0: none may
    // wait). Called by the thread after its line was cleared; whoever makes work due sooner from
    // another thread rings GetWaker().
    virtual int PollWaitMs() { return kIdleWaitMs; }
    // Microseconds a pass that read datagrams rests, its sockets unpolled, when the pass before it
    // read some too less than twice that long ago (0: never). Under steady traffic the datagrams
    // that come meanwhile are then read together, a wake of the thread (and of whoever it hands
    // them to) for several rather than one each; sparse traffic is read at once.
    virtual int BusyRestUs() { return 0; }
    // Notes a read at nowUs in *lastReadUs; true when traffic is steady (the read before it was
    // less than two rests of restUs ago), so that the reader rests before its next read. For any
    // reader that paces its reads so (this thread, or one that took a socket's reading over).
    static bool NoteReadWhileBusy(uint64_t* lastReadUs, uint64_t nowUs, int restUs)
    {
        const bool busy = *lastReadUs != 0 && nowUs - *lastReadUs < 2 * (uint64_t)restUs;
        *lastReadUs = nowUs;
        return busy;
    }

    // Binds a new socket to address (any when null or empty) and port; null, logged, on failure.
    CUDPSocket* OpenSocket(const char* address, uint16_t port);
    void CloseSocket(CUDPSocket* s);
    void CloseAll();

    int32_t GetSocketCount();
    // Copy of the entry of s; false when s is not held.
    bool GetEntry(CUDPSocket* s, ZVUDPSocketEntry* entry);
    CPtArray& GetSockets() { return m_sockets; }

protected:
    // The thread's name is this kind and the port of its first socket ("zv-udp:5060"); a
    // subclass that names its thread itself sets it null.
    const char* m_threadKind = "zv-udp";
    CPtArray m_sockets{true};  // ZVUDPSocketEntry*, each allocated on its own
    int32_t m_nWait = 50;
    char* m_pRecvBuffer;
    int32_t m_nRecvBufferSize = kRecvBufferSize;

private:
    int32_t FindEntry(CUDPSocket* s);
    // A readable socket with nothing pending holds an empty datagram or a reported error.
    void DropEmptyDatagram(CUDPSocket* s);
    // After a pass that read: rests BusyRestUs when traffic is steady.
    void RestIfBusy(ZVWaker& line);
    // true when the error condition is one the socket survives.
    bool TakeSocketError(CUDPSocket* s);

    // Guarded by the list lock; the thread's poll reads only its own copy of the descriptors.
    std::vector<CUDPSocket*> m_passSockets;
    std::vector<ZVPollItem> m_passItems;
    bool m_lastPassRead = false;
    uint64_t m_lastReadUs = 0;
    // The last poll found the wake-up line readable (true before the first pass): only then, or
    // while a ring is on its way, does the next pass read the line.
    bool m_lineReadable = true;
};
