// The SIP transports: raw records between the sockets and the stack, the transport settings, and
// the UDP and TCP threads that only move bytes. Parsing and everything above it (retransmissions,
// the dialog check) run later on the thread that pulls the stack's events. The transport threads
// wait in poll until a datagram, a connection or queued output (which rings the UDP thread).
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

// The UDP socket of the stack: it asks to be woken for writing only while something is queued.
// Other threads send on it directly (CSIPUDPServerThread::SendNow), so its owner forgets it before
// its handle closes.
class CSIPUDPSocket : public CUDPSocket {
public:
    CSIPUDPSocket(sip_group* group, CSIPUDPServerThread* owner) : m_group(group), m_owner(owner) {}
    ~CSIPUDPSocket() override;
    bool WantsWrite() override;
    // The socket SendNow uses is read by the thread that pulls the stack's events while that
    // thread has taken its reading over (sip_group::TakeOverReading).
    bool WantsRead() override;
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
    // is the one SendNow uses.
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

    // For the thread that pulls the stack's events, once it has taken the reading over: reads at
    // most `most` datagrams waiting on the socket SendNow uses into the incoming queue, without
    // ringing that thread's line (it is the caller). The number read; *more is set when the
    // socket may hold more. 0 when there is no such socket.
    int DrainHere(int most, bool* more);
    // The descriptor of the socket SendNow uses, for the caller to poll for input; -1 when none.
    // It stays valid until the socket closes: a caller that polls it without the lock sees at
    // worst a wake for nothing, and takes the descriptor again for its next wait.
    int DirectHandle();
    // Whether s is the socket SendNow uses (any thread).
    bool IsDirect(const CUDPSocket* s) const { return m_directSeen.load(std::memory_order_acquire) == s; }

private:
    // What one reading thread keeps between its reads: the local address of the socket read last
    // (it does not change while the socket lives) and the slots a batch is read into first. A
    // datagram longer than ZV_SIP_MAX_DATAGRAM fills its slot and is dropped as too long.
    struct CReadSide {
        CUDPSocket* addressOf = nullptr;
        uint32_t localIp = 0;
        uint16_t localPort = 0;
        bool ring = true;  // push rings the line of the thread that pulls the events
        char batch[kDrainBatch][ZV_SIP_MAX_DATAGRAM + 1];
    };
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
    // holds through its passes. m_directSeen follows it for readers that take no lock.
    ZVAPI::CMutex m_directMutex;
    CUDPSocket* m_direct = nullptr;
    std::atomic<const CUDPSocket*> m_directSeen{nullptr};
    sip_cmd m_held{};
    bool m_hasHeld = false;
    // This thread's reading side, and the event thread's (made at its first read, under
    // m_directMutex).
    CReadSide m_own;
    std::unique_ptr<CReadSide> m_here;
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
