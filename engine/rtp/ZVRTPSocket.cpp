#include "ZVRTPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include "zvmediapath.h"

namespace ZVRTP {

namespace {

// A failed read to try again at once: an interrupted call, or an ICMP error queued on the socket,
// which is reported once and does not stop the reads behind it.
bool ReadAgain(int error)
{
    return error == EINTR || error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

}  // namespace

int CRTPUdpSocket::Open(uint32_t ip, uint16_t port, int receiveBuffer)
{
    Close();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ZV_RTP_ERR_SOCKET;
    // Media: room for bursts while the poll thread is busy, about a second of 20 ms audio and more.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
        int err = errno;
        close(fd);
        return err == EADDRINUSE ? ZV_RTP_ERR_PORT_IN_USE
                                 : (err == EADDRNOTAVAIL ? ZV_RTP_ERR_BAD_ADDRESS : ZV_RTP_ERR_SOCKET);
    }
    // A port asked for is the port bound; only the system's pick needs reading back.
    if (port == 0) {
        socklen_t len = sizeof(sa);
        getsockname(fd, (sockaddr*)&sa, &len);
    }
    m_fd = fd;
    m_port = ntohs(sa.sin_port);
    return ZV_RTP_OK;
}

int CRTPUdpSocket::DropPending()
{
    if (m_fd < 0)
        return 0;
    // A kernel buffer of 256 KB holds at most a few thousand small datagrams. A queued ICMP error
    // does not stop the reads behind it; an empty queue does. Bounded either way.
    constexpr int kMaxReads = 8192;
    uint8_t sink[1];
    int dropped = 0;
    for (int reads = 0; reads < kMaxReads; reads++) {
        const ssize_t n = recv(m_fd, sink, sizeof(sink), MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0)
            dropped++;
        else if (!ReadAgain(errno))
            break;
    }
    return dropped;
}

void CRTPUdpSocket::DropPendingPair(CRTPUdpSocket& a, CRTPUdpSocket& b)
{
    pollfd items[2] = {{a.m_fd, POLLIN, 0}, {b.m_fd, POLLIN, 0}};
    int ready;
    do
        ready = poll(items, 2, 0);
    while (ready < 0 && errno == EINTR);
    // A failed look reads both, as if each had something waiting.
    if (ready < 0 || items[0].revents != 0)
        a.DropPending();
    if (ready < 0 || items[1].revents != 0)
        b.DropPending();
}

void CRTPUdpSocket::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_port = 0;
}

ZV_MEDIA_PATH int CRTPUdpSocket::SendTo(const uint8_t* data, size_t length, const CRTPAddress& to)
{
    if (m_fd < 0)
        return ZV_RTP_ERR_SEND;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.ip);
    sa.sin_port = htons(to.port);
    ssize_t n;
    do {
        n = sendto(m_fd, data, length, MSG_NOSIGNAL, (sockaddr*)&sa, sizeof(sa));
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)length ? ZV_RTP_OK : ZV_RTP_ERR_SEND;
}

long CRTPUdpSocket::ReceiveFrom(uint8_t* buffer, size_t capacity, CRTPAddress& from)
{
    if (m_fd < 0)
        return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    for (;;) {
        // MSG_TRUNC makes the result the datagram's real size, so oversized ones can be refused.
        ssize_t n = recvfrom(m_fd, buffer, capacity, MSG_TRUNC, (sockaddr*)&sa, &len);
        if (n >= 0) {
            from.ip = ntohl(sa.sin_addr.s_addr);
            from.port = ntohs(sa.sin_port);
            return (long)n;
        }
        if (ReadAgain(errno))
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool CRTPUdpSocket::EnableArrivalStamps()
{
    int on = 1;
    return m_fd >= 0 && setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
}

long CRTPUdpSocket::ReceiveStamped(uint8_t* buffer, size_t capacity, CRTPAddress& from, int64_t& stampNs)
{
    stampNs = 0;
    if (m_fd < 0)
        return -1;
    sockaddr_in sa{};
    iovec vector{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &sa;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    for (;;) {
        message.msg_namelen = sizeof(sa);
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(m_fd, &message, MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 0) {
            from.ip = ntohl(sa.sin_addr.s_addr);
            from.port = ntohs(sa.sin_port);
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                    timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                    stampNs = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
                }
            }
            return (long)n;
        }
        if (ReadAgain(errno))
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

ZV_MEDIA_PATH int CRTPUdpSocket::ReceiveMany(CRTPDatagram* datagrams, int count)
{
    if (m_fd < 0)
        return -1;
    if (count > kMaxBatch)
        count = kMaxBatch;
    if (count <= 0)
        return 0;
    // Left uninitialised even where the build zeroes locals (1.5 KB a pass): the first count
    // entries, the only ones the kernel reads, are written field by field below, and it fills in
    // only the senders of the datagrams it returns.
    [[gnu::uninitialized]] mmsghdr messages[kMaxBatch];
    [[gnu::uninitialized]] iovec vectors[kMaxBatch];
    [[gnu::uninitialized]] sockaddr_in senders[kMaxBatch];
    for (int i = 0; i < count; i++) {
        vectors[i].iov_base = datagrams[i].buffer;
        vectors[i].iov_len = datagrams[i].capacity;
        msghdr& h = messages[i].msg_hdr;
        h.msg_name = &senders[i];
        h.msg_namelen = sizeof(senders[i]);
        h.msg_iov = &vectors[i];
        h.msg_iovlen = 1;
        h.msg_control = nullptr;
        h.msg_controllen = 0;
        h.msg_flags = 0;
        messages[i].msg_len = 0;
    }
    for (;;) {
        // MSG_TRUNC makes each length the datagram's real size, so oversized ones can be refused.
        const int n = recvmmsg(m_fd, messages, (unsigned)count, MSG_TRUNC | MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            for (int i = 0; i < n; i++) {
                datagrams[i].length = messages[i].msg_len;
                datagrams[i].from.ip = ntohl(senders[i].sin_addr.s_addr);
                datagrams[i].from.port = ntohs(senders[i].sin_port);
            }
            return n;
        }
        if (ReadAgain(errno))
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

ZV_MEDIA_PATH int CRTPUdpSocket::ReceiveOne(CRTPDatagram& datagram)
{
    if (m_fd < 0)
        return -1;
    [[gnu::uninitialized]] sockaddr_in sa;
    for (;;) {
        socklen_t len = sizeof(sa);
        // MSG_TRUNC makes the result the datagram's real size, so an oversized one can be refused.
        const ssize_t n =
            recvfrom(m_fd, datagram.buffer, datagram.capacity, MSG_TRUNC | MSG_DONTWAIT, (sockaddr*)&sa, &len);
        if (n >= 0) {
            datagram.length = (size_t)n;
            datagram.from.ip = ntohl(sa.sin_addr.s_addr);
            datagram.from.port = ntohs(sa.sin_port);
            return 1;
        }
        if (ReadAgain(errno))
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int ZVRTPOpenPair(uint32_t ip, uint16_t port, CRTPUdpSocket& rtp, CRTPUdpSocket& rtcp)
{
    if (port & 1)
        return ZV_RTP_ERR_ODD_PORT;
    if (port == 0xFFFE)
        return ZV_RTP_ERR_INVALID_PARAM;  // no room for RTCP above it
    if (port != 0) {
        int r = rtp.Open(ip, port);
        if (r != ZV_RTP_OK)
            return r;
        // RTCP brings a report every few seconds: the system's default buffer holds plenty.
        r = rtcp.Open(ip, (uint16_t)(port + 1), 0);
        if (r != ZV_RTP_OK)
            rtp.Close();
        return r;
    }
    // Let the system pick RTP ports until one is even and its neighbour is free.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int r = rtp.Open(ip, 0);
        if (r != ZV_RTP_OK)
            return r;
        uint16_t p = rtp.LocalPort();
        if ((p & 1) == 0 && p != 0xFFFE && rtcp.Open(ip, (uint16_t)(p + 1), 0) == ZV_RTP_OK)
            return ZV_RTP_OK;
        rtp.Close();
    }
    return ZV_RTP_ERR_PORT_IN_USE;
}

}  // namespace ZVRTP
