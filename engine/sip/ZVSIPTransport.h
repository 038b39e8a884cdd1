// The SIP transports: raw records between the sockets and the stack, the transport settings, and
// the UDP and TCP threads that only move bytes. Parsing and everything above it (retransmissions,
// the dialog check) run later on the thread that pulls the stack's events. The UDP thread alone
// reads the UDP socket, and waits on nothing but its sockets and its wake-up line: however long
// the puller of the events is held up (a channel mutex, the server mutex, a slow pass), the socket
// is read and its datagrams queue up (to the incoming queue's bound, beyond which they are dropped
// and counted). The socket asks the system for a receive buffer of kRecvBufferBytes, and counts
// (and logs at most once a second) the datagrams the system dropped for want of room in it. The
// transport threads wait in poll until a datagram, a connection or queued output (which rings the
// UDP thread).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "TCQueue.h"
#include "ZVMutex.h"
#include "ZVTCPServerThread.h"
#include "ZVUDPServerThread.h"

class sip_group;

// One raw message, copied by value into and out of the queues. The queue that holds a record owns
// its buffer; whoever pops the record frees the buffer with ZVFree.
struct sip_cmd {
    uint32_t src_ip;    // incoming: peer (network order); outgoing: 0
    uint16_t src_port;  // incoming: peer port; outgoing: 0
    uint32_t dst_ip;    // incoming: local address of the socket; outgoing: destination
    uint16_t dst_port;  // incoming: local port; outgoing: destination port
    char* buffer;       // incoming: the bytes, NUL-terminated; outgoing: exactly length bytes
    uint32_t length;
    uint32_t position;  // how far the message processing has consumed an incoming buffer
};

// A datagram to send: its bytes (not owned) and its destination (network order).
struct sip_out_datagram {
    const char* data;
    uint32_t length;
    uint32_t ip;
    uint16_t port;
};

// Transport bits of the settings.
enum : uint32_t {
    ZV_SIP_TRANSPORT_UDP = 1,
    ZV_SIP_TRANSPORT_TCP = 2,
};

// The transport settings that the configuration entries copy in and out whole.
struct zv_sip_transport_cfg {
    char local_address[256];  // empty: all interfaces
    uint16_t local_port;
    uint32_t transport;       // ZV_SIP_TRANSPORT_* bits
};

// Largest datagram taken from the socket; a larger one is dropped.
constexpr uint32_t ZV_SIP_MAX_DATAGRAM = 16383;
// Largest piece of a TCP stream put in one record; the rest stays in the socket for the next read.
constexpr uint32_t ZV_SIP_MAX_STREAM_READ = 65535;

// Drops an outgoing datagram when it returns true (tests lose datagrams on purpose with it).
typedef bool (*ZVSIPSendFilter)(void* user, const char* data, uint32_t length, uint32_t ip, uint16_t port);

class CSIPUDPServerThread;

// The datagrams the system dropped at a socket for want of room in its receive buffer, from the
// running count that each datagram read carries (SO_RXQ_OVFL), and when to log them: at once for
// the first drops, then at most once a second, each line with the drops since the last one.
class CSIPSocketDrops {
public:
    // A socket opened anew counts from 0.
    void Restart() { m_running = 0; }
    // The running count read with a datagram; the drops it adds.
    uint32_t Note(uint32_t running)
    {
        const uint32_t added = running - m_running;  // a count that wrapped still subtracts right
        m_running = running;
        if (added) {
            m_unlogged += added;
            m_total.fetch_add(added, std::memory_order_relaxed);
        }
        return added;
    }
    // Drops noted and not logged yet, when nowMs is a second past the last line (or no line was
    // written yet): *dropped is set, and they count as logged at nowMs. false otherwise.
    // With force (the socket is closing), any drops noted are due.
    bool TakeDue(uint64_t nowMs, uint64_t* dropped, bool force = false)
    {
        if (m_unlogged == 0 || (!force && m_loggedMs != 0 && nowMs - m_loggedMs < kLogEveryMs))
            return false;
        *dropped = m_unlogged;
        m_unlogged = 0;
        m_loggedMs = nowMs ? nowMs : 1;
        return true;
    }
    // Milliseconds until drops noted can be logged; -1 when none wait.
    int64_t MsUntilDue(uint64_t nowMs) const
    {
        if (m_unlogged == 0)
            return -1;
        if (m_loggedMs == 0 || nowMs - m_loggedMs >= kLogEveryMs)
            return 0;
        return (int64_t)(kLogEveryMs - (nowMs - m_loggedMs));
    }
    uint64_t Total() const { return m_total.load(std::memory_order_relaxed); }
    static constexpr uint64_t kLogEveryMs = 1000;

private:
    uint32_t m_running = 0;
    uint64_t m_unlogged = 0;
    uint64_t m_loggedMs = 0;
    std::atomic<uint64_t> m_total{0};
};

// The UDP socket of the stack: it asks to be woken for writing only while something is queued.
// Other threads send on it directly (CSIPUDPServerThread::SendNow), so its owner forgets it before
// its handle closes.
class CSIPUDPSocket : public CUDPSocket {
public:
    CSIPUDPSocket(sip_group* group, CSIPUDPServerThread* owner) : m_group(group), m_owner(owner) {}
    ~CSIPUDPSocket() override;
    bool WantsWrite() override;
    void Close() override;

private:
    sip_group* m_group;
    CSIPUDPServerThread* m_owner;
};

class CSIPUDPServerThread : public CUDPServerThread {
public:
    explicit CSIPUDPServerThread(sip_group* group) : m_group(group) {}
    ~CSIPUDPServerThread() override;

    CUDPSocket* NewSocket() override { return new (std::nothrow) CSIPUDPSocket(m_group, this); }
    // A socket opened anew may have another address than the one read last; the first one open
    // is the one SendNow uses. Each asks for its receive buffer and for the system's drop count.
    void OnSocketOpened(CUDPSocket* s) override;
    // A socket about to close (or go) is no longer used by SendNow.
    void ForgetSocket(CUDPSocket* s);
    void OnSocketRead(CUDPSocket* s, int n) override { OnReadable(s, n); }
    // A readable socket is drained in batches straight away (no size query first): each datagram
    // comes with its real length, so one too long to keep is still dropped and logged as such.
    bool OnSocketDrain(CUDPSocket* s) override
    {
        Drain(m_own, s, kDrainPerWake);
        return true;
    }
    void OnSocketWrite(CUDPSocket* s) override { Send(s); }
    // Ends the wait in time to log drops that wait for their line.
    int PollWaitMs() override;
    // A pass, then the drops that are due.
    bool RunOnce() override;
    // Datagrams the system dropped at the stack's sockets (none counted where the system does
    // not report them), and the receive buffer the system granted the last socket opened (0 when
    // none was asked for yet).
    uint64_t GetSocketDrops() const { return m_drops.Total(); }
    int GetRecvBufferBytes() const { return m_recvBufferBytes.load(); }
    static constexpr int kRecvBufferBytes = 4 * 1024 * 1024;
    // Under steady traffic the socket is read every 2 ms: a wake of this thread and of the event
    // thread costs more than a few more datagrams in one read, and 2 ms is nothing to SIP's timers.
    int BusyRestUs() override { return kBusyRestUs; }
    static constexpr int kBusyRestUs = 2000;

    // The datagram of n announced bytes into the incoming queue, then any others already waiting
    // (at most kDrainPerWake in all beside a datagram too long to keep), so that a burst costs one
    // wake of the thread rather than one each; they are read kDrainBatch to a system call.
    void OnReadable(CUDPSocket* s, int n);
    static constexpr int kDrainPerWake = 64;
    static constexpr int kDrainBatch = 8;
    // Sends what the outgoing queue holds. A send the socket cannot take now is held and tried
    // first at the next writable event; a send that fails otherwise drops that record and ends
    // the pass.
    void Send(CUDPSocket* s);
    // Sends one datagram from the calling thread on the first socket, as Send would: true when it
    // is dealt with here (sent, dropped by the send filter, or refused for good, logged and noted
    // as a failed send); false when the caller must queue it (no open socket, or the socket cannot
    // take it now). The socket list lock keeps the socket open meanwhile.
    bool SendNow(const char* data, uint32_t length, uint32_t ip, uint16_t port);
    // SendNow for count datagrams in order, up to kSendBatch to a system call: how many of them
    // (from the first) are dealt with; the rest are for the caller to queue.
    int SendBatchNow(const sip_out_datagram* items, int count);
    // A peer reading with a small socket buffer (64 KB) takes a whole batch of full-sized answers.
    static constexpr int kSendBatch = 16;

private:
    // What the reading thread keeps between its reads: the local address of the socket read last
    // (it does not change while the socket lives), the slots a batch is read into first and the
    // room for each datagram's drop count. A datagram longer than ZV_SIP_MAX_DATAGRAM fills its
    // slot and is dropped as too long.
    struct CReadSide {
        CUDPSocket* addressOf = nullptr;
        uint32_t localIp = 0;
        uint16_t localPort = 0;
        char batch[kDrainBatch][ZV_SIP_MAX_DATAGRAM + 1];
        alignas(8) char control[kDrainBatch][64];
    };
    // Logs the drops that are due (all: every drop noted, as the socket closes).
    void LogDrops(bool all = false);
    // Queues a datagram read into buffer (got bytes; the buffer is given up either way).
    void Take(CReadSide& side, CUDPSocket* s, char* buffer, int got, uint32_t peerIp, uint16_t peerPort);
    // Reads waiting datagrams, at most most of them, a batch to a system call, until the socket
    // is empty; how many were read.
    int Drain(CReadSide& side, CUDPSocket* s, int most);
    // Reads up to kDrainBatch waiting datagrams into the side's slots and queues them; the number
    // read, 0 when the socket is empty (or failed: the error the network reported is logged and
    // taken off the socket). An empty datagram counts as read and is dropped.
    int DrainBatch(CReadSide& side, CUDPSocket* s, int most);

    sip_group* m_group;
    // The socket SendNow uses, under its own lock rather than the socket list's, which the thread
    // holds through its passes.
    ZVAPI::CMutex m_directMutex;
    CUDPSocket* m_direct = nullptr;
    sip_cmd m_held{};
    bool m_hasHeld = false;
    CReadSide m_own;
    // Written by this thread only (sockets open on it or before it starts).
    CSIPSocketDrops m_drops;
    std::atomic<int> m_recvBufferBytes{0};
};

// A client of the TCP transport: the stack sends over UDP only, so it never asks to write.
class CSIPTCPSocket : public CTCPSocket {
public:
    bool WantsWrite() override { return false; }
};

class CSIPTCPServerThread : public CTCPServerThread {
public:
    explicit CSIPTCPServerThread(sip_group* group) : m_group(group) {}
    ~CSIPTCPServerThread() override;

    CTCPSocket* NewSocket() override { return new (std::nothrow) CSIPTCPSocket(); }
    void OnSocketRead(CTCPSocket* s, int n) override { OnReceive(s, n); }
    // Whatever part of the stream is there (at most ZV_SIP_MAX_STREAM_READ bytes) as one record.
    void OnReceive(CTCPSocket* s, int n);

private:
    sip_group* m_group;
};
