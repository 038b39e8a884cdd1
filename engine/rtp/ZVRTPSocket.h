// A non-blocking IPv4 UDP socket, and the even/odd pair an RTP session binds. Without
// SO_REUSEADDR on purpose: on Linux it would let a second session bind a pair already in use.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ZVRTPDefs.h"

namespace ZVRTP {

// One datagram of a batch read: the caller's buffer, and what the read put there.
struct CRTPDatagram {
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    size_t length = 0;  // the datagram's full length, which may exceed capacity
    CRTPAddress from;
};

class CRTPUdpSocket {
public:
    CRTPUdpSocket() = default;
    ~CRTPUdpSocket() { Close(); }
    CRTPUdpSocket(const CRTPUdpSocket&) = delete;
    CRTPUdpSocket& operator=(const CRTPUdpSocket&) = delete;

    // Binds ip:port (port 0: one the system picks). A library result.
    // receiveBuffer: bytes of receive buffer to ask for, 0 for the system's default.
    static constexpr int kMediaReceiveBuffer = 256 * 1024;
    int Open(uint32_t ip, uint16_t port, int receiveBuffer = kMediaReceiveBuffer);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    uint16_t LocalPort() const { return m_port; }
    // Exchanges the bound sockets of two holders.
    void Swap(CRTPUdpSocket& other) noexcept
    {
        const int fd = m_fd;
        const uint16_t port = m_port;
        m_fd = other.m_fd;
        m_port = other.m_port;
        other.m_fd = fd;
        other.m_port = port;
    }
    // Reads and drops every datagram waiting (at most a bounded number, so that a flood cannot
    // hold the caller): how many were dropped.
    int DropPending();
    // DropPending on both sockets of a pair, after one look at both: a pair with nothing waiting
    // (the usual case) costs one system call rather than one read each.
    static void DropPendingPair(CRTPUdpSocket& a, CRTPUdpSocket& b);

    // ZV_RTP_OK or ZV_RTP_ERR_SEND.
    int SendTo(const uint8_t* data, size_t length, const CRTPAddress& to);
    // Bytes received (the datagram's full length, which may exceed capacity), 0 when nothing is
    // waiting, negative on a socket error.
    long ReceiveFrom(uint8_t* buffer, size_t capacity, CRTPAddress& from);
    // Has the kernel stamp each datagram with its arrival on the wall clock (SO_TIMESTAMPNS), so
    // that a late read still knows when it came. False when the system refuses.
    bool EnableArrivalStamps();
    // ReceiveFrom with the datagram's arrival stamp in nanoseconds of CLOCK_REALTIME, 0 when the
    // datagram carries none.
    long ReceiveStamped(uint8_t* buffer, size_t capacity, CRTPAddress& from, int64_t& stampNs);
    // The datagrams waiting, up to count (at most kMaxBatch), read in one call: how many were
    // read, 0 when nothing is waiting, negative on a socket error. Fewer than count means the
    // socket had no more, which saves the read that would find nothing.
    int ReceiveMany(CRTPDatagram* datagrams, int count);
    // One datagram with one plain read, as ReceiveMany reads it: 1, 0 when nothing is waiting (an
    // empty datagram is 1 with length 0), negative on a socket error. Cheaper than a batch when one
    // is expected: the kernel does not look for a second.
    int ReceiveOne(CRTPDatagram& datagram);
    static constexpr int kMaxBatch = 16;

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Binds RTP on port (even) and RTCP on port + 1, both or neither. port 0 finds a free pair.
int ZVRTPOpenPair(uint32_t ip, uint16_t port, CRTPUdpSocket& rtp, CRTPUdpSocket& rtcp);

}  // namespace ZVRTP
