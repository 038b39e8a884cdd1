/*
 * Carries SIP messages between the sockets and the group's queues. What arrives over UDP or TCP is
 * put into a pool buffer, ended with a zero byte and pushed to the group with both addresses; the
 * group then owns the buffer. Outgoing datagrams leave either from the group's queue in Send, or
 * at once through SendNow and SendBatchNow, which use the socket m_direct under m_directMutex. A
 * datagram the socket cannot take yet is held by Send or left to the caller by the direct paths.
 * The UDP thread also logs how many datagrams the system dropped.
 */
#include "ZVSIPTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "ZVLog.h"
#include "ZVSIPBufferPool.h"
#include "ZVSIPGroup.h"
#include "ZVSocketUtil.h"
#include "zvtick.h"

bool CSIPUDPSocket::WantsWrite() { return m_group && m_group->HasOutgoing(); }

// Clears the owner's m_direct if it points here, so that a direct send cannot reach a destroyed
// socket.
CSIPUDPSocket::~CSIPUDPSocket()
{
    if (m_owner)
        m_owner->ForgetSocket(this);
}

// Forgetting comes before closing. Direct senders hold m_directMutex while they use the socket, so
// once ForgetSocket returns none is still sending on the handle and none can start.
void CSIPUDPSocket::Close()
{
    if (m_owner)
        m_owner->ForgetSocket(this);
    CUDPSocket::Close();
}

void CSIPUDPServerThread::OnSocketOpened(CUDPSocket* s)
{
    // A new socket may lie at the address of an old one, so the cached local address must not be
    // matched by pointer to it.
    m_own.addressOf = nullptr;
    // A burst of SIP traffic (a thousand calls a second, a registrar's peers coming back at once)
    // outgrows the system's default buffer within milliseconds of a late read.
    const int fd = (int)s->GetHandle();
    int want = kRecvBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0)
        CZVLogInterface::Log(2, "SIP UDP: the receive buffer of %d bytes is refused: %d, %s", want, errno, strerror(errno));
    // Linux caps the requested size and reports back double the value it set, so the granted
    // number is read rather than assumed. One smaller than asked is logged at the more urgent
    // level 2.
    int granted = 0;
    socklen_t len = sizeof(granted);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0) {
        m_recvBufferBytes.store(granted);
        CZVLogInterface::Log(granted < want ? 2 : 3, "SIP UDP: receive buffer of %d bytes asked for, %d granted.", want,
                             granted);
    }
    // Asks the kernel to attach its running count of dropped datagrams to those received, which
    // DrainBatch reads. That count belongs to one socket, so the tracking restarts with the new
    // one.
    int on = 1;
    m_drops.Restart();
    if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) != 0)
        CZVLogInterface::Log(2, "SIP UDP: the system will not count the datagrams it drops: %d, %s", errno, strerror(errno));
    // The first socket opened serves the direct sends; a later one takes over only after the first
    // has been forgotten.
    ZVAPI::CMutexLock lock(m_directMutex);
    if (!m_direct)
        m_direct = s;
}

void CSIPUDPServerThread::ForgetSocket(CUDPSocket* s)
{
    // Waits for a direct send in progress, and leaves m_direct alone when it names another socket.
    ZVAPI::CMutexLock lock(m_directMutex);
    if (m_direct == s)
        m_direct = nullptr;
}

// Shortens the poll so that a waiting drop report is written on time. With a report due in 40 ms
// and a longer idle wait the answer is 40; one already due gives 1, not 0, and a negative time
// means the full idle wait.
int CSIPUDPServerThread::PollWaitMs()
{
    const int64_t due = m_drops.MsUntilDue(ZVMonotonicMs());
    if (due < 0 || due >= kIdleWaitMs)
        return kIdleWaitMs;
    return due > 0 ? (int)due : 1;
}

bool CSIPUDPServerThread::RunOnce()
{
    const bool on = CUDPServerThread::RunOnce();
    // Run after every round, so a report that has fallen due is logged even if no further datagram
    // arrives.
    LogDrops();
    return on;
}

void CSIPUDPServerThread::LogDrops(bool all)
{
    uint64_t dropped = 0;
    if (m_drops.TakeDue(ZVMonotonicMs(), &dropped, all))
        CZVLogInterface::Log(1, "SIP UDP: the system dropped %llu received datagrams (%llu in all): the socket's buffer was full.",
                             (unsigned long long)dropped, (unsigned long long)m_drops.Total());
}

CSIPUDPServerThread::~CSIPUDPServerThread()
{
    // The sockets call back into this class's code on the way out.
    StopAndJoin(200);
    CloseAll();
    // Drops still waiting for their line are not left out of the log.
    LogDrops(true);
    // A held datagram has already left the group's queue, so nobody else would free its buffer or
    // report it done.
    if (m_hasHeld) {
        ZVSIPBufferFree(m_held.buffer);
        m_group->OnOutgoingDone();
    }
}

// The size n announced for the next datagram picks the path: one that fits a batch slot is left to
// Drain, a longer one is read by itself first. Either way at most kDrainPerWake further datagrams
// are read, so a flood cannot keep the thread here.
void CSIPUDPServerThread::OnReadable(CUDPSocket* s, int n)
{
    if (n <= 0)
        return;
    if ((uint32_t)n <= ZV_SIP_MAX_DATAGRAM) {
        // The announced datagram fits a batch slot: it comes with the first batch, which saves a
        // system call per wake.
        Drain(m_own, s, kDrainPerWake);
        return;
    }
    // A datagram longer than we keep is still read whole (and dropped), so that its tail does not
    // linger in the socket.
    const size_t size = (size_t)n + 1;
    // The extra byte is for the zero that Take writes behind the data.
    char* buffer = ZVSIPBufferAlloc(size);
    if (!buffer) {
        // Reading a single byte removes the whole datagram, since UDP discards what does not fit.
        // Otherwise the same datagram would be announced again and again.
        char discard[1];
        s->RecvFrom(discard, sizeof(discard), nullptr, nullptr);
        CZVLogInterface::Log(1, "SIP UDP: no memory for a datagram of %d bytes; dropped.", n);
        return;
    }
    uint32_t peerIp = 0;
    uint16_t peerPort = 0;
    int got = s->RecvFrom(buffer, n, &peerIp, &peerPort);
    Take(m_own, s, buffer, got, peerIp, peerPort);
    Drain(m_own, s, kDrainPerWake);
}

// Reads up to most datagrams in batches and returns how many came. Were kDrainBatch 32 and most
// 100, a first batch of 32 and a second of 10 would end the loop with 42, without another system
// call. A read error counts as 0 and ends it too.
int CSIPUDPServerThread::Drain(CReadSide& side, CUDPSocket* s, int most)
{
    // The socket does not block: a batch short of its size means the socket is empty.
    int left = most;
    while (left > 0) {
        const int want = left < kDrainBatch ? left : kDrainBatch;
        const int read = DrainBatch(side, s, want);
        left -= read;
        if (read < want)
            break;
    }
    return most - left;
}

// At most kDrainBatch datagrams may be asked for, the size of the arrays. The slots and control
// buffers in side are overwritten by each call, so two threads must not read with the same side.
int CSIPUDPServerThread::DrainBatch(CReadSide& side, CUDPSocket* s, int most)
{
    mmsghdr msgs[kDrainBatch];
    iovec iov[kDrainBatch];
    sockaddr_in from[kDrainBatch];
    memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < most; i++) {
        // The kernel overwrites the control and name lengths with what it delivered, so they are
        // set anew for each batch.
        msgs[i].msg_hdr.msg_control = side.control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof(side.control[i]);
        iov[i].iov_base = side.batch[i];
        iov[i].iov_len = sizeof(side.batch[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    // MSG_TRUNC: a datagram longer than its slot gives its real length (and is dropped whole).
    int n;
    do
        n = recvmmsg(s->GetHandle(), msgs, (unsigned)most, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Saved at once, since logging may change errno.
        const int e = errno;
        // An error the network reported for an earlier send (port unreachable and the like): the
        // socket itself is fine, and reading took the error off it.
        if (e != EAGAIN && e != EWOULDBLOCK)
            CZVLogInterface::Log(2, "UDP socket reports error %d, %s", e, ZVSocketErrorText(e));
        return 0;
    }
    uint32_t running = 0;
    bool counted = false;
    for (int i = 0; i < n; i++) {
        // The drop count comes as a control message; its level, type and length are checked before
        // it is copied. Later datagrams overwrite running, which leaves the newest count of the
        // batch.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
                memcpy(&running, CMSG_DATA(c), sizeof(running));
                counted = true;
            }
        }
        // Without a full IPv4 address the peer becomes 0 and port 0. The address stays in network
        // byte order while the port is turned to host order.
        const bool inet = msgs[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && from[i].sin_family == AF_INET;
        const uint32_t peerIp = inet ? from[i].sin_addr.s_addr : 0;
        const uint16_t peerPort = inet ? ntohs(from[i].sin_port) : 0;
        const int got = (int)msgs[i].msg_len;
        if (got == 0 && ZVLogWants(4))
            CZVLogInterface::Log(4, "An empty datagram from %s:%d is dropped.", ZVInetNtoa(peerIp), peerPort);
        // Take refuses these lengths, so nothing is copied and it gets no buffer, only the real
        // length for its log line.
        if (got == 0 || (uint32_t)got > ZV_SIP_MAX_DATAGRAM) {
            Take(side, s, nullptr, got, peerIp, peerPort);
            continue;
        }
        // The copy has the datagram's own size plus the closing zero, which frees the slot for the
        // next batch.
        char* buffer = ZVSIPBufferAlloc((size_t)got + 1);
        if (!buffer) {
            CZVLogInterface::Log(1, "SIP UDP: no memory for a datagram of %d bytes; dropped.", got);
            continue;
        }
        memcpy(buffer, side.batch[i], (size_t)got);
        Take(side, s, buffer, got, peerIp, peerPort);
    }
    // Only the count of the batch's last datagram matters: the counts only grow.
    if (counted && m_drops.Note(running))
        LogDrops();
    return n;
}

// Takes over the buffer in every case: it is freed here when the length is refused, else handed to
// the group. The buffer must have room for got + 1 bytes.
void CSIPUDPServerThread::Take(CReadSide& side, CUDPSocket* s, char* buffer, int got, uint32_t peerIp,
                               uint16_t peerPort)
{
    if (got <= 0 || (uint32_t)got > ZV_SIP_MAX_DATAGRAM) {
        if (got > 0)
            CZVLogInterface::Log(2, "SIP UDP: a datagram of %d bytes from %s:%d is too long; dropped.", got,
                                 ZVInetNtoa(peerIp), peerPort);
        ZVSIPBufferFree(buffer);
        return;
    }
    // The local address is asked for once per socket instead of per datagram. If the lookup fails
    // the address stays zero and addressOf is not set, so the next datagram from s asks again.
    if (s != side.addressOf) {
        side.localIp = 0;
        side.localPort = 0;
        if (s->GetLocalAddr(&side.localIp, &side.localPort))
            side.addressOf = s;
    }
    buffer[got] = '\0';
    sip_cmd cmd{peerIp, peerPort, side.localIp, side.localPort, buffer, (uint32_t)got, 0};
    m_group->PushIncoming(cmd);
}

// Empties the group's queue until the socket is full, an error occurs or nothing is left. Each
// datagram taken is freed and reported done exactly once, except one that is held for the next
// call.
void CSIPUDPServerThread::Send(CUDPSocket* s)
{
    sip_cmd cmd;
    for (;;) {
        // The held datagram goes before the queue, which keeps the order of sending.
        if (m_hasHeld) {
            cmd = m_held;
            m_hasHeld = false;
        } else if (!m_group->PopOutgoing(&cmd)) {
            return;
        }
        int sent = 0;
        if (m_group->FilterSend(cmd.buffer, cmd.length, cmd.dst_ip, cmd.dst_port))
            sent = (int)cmd.length;  // lost on the way, as far as anyone can tell
        else
            sent = s->SendTo(cmd.buffer, (int)cmd.length, cmd.dst_ip, cmd.dst_port);
        if (sent < 0) {
            int e = WSAGetLastError();
            if (e == WSAEWOULDBLOCK) {
                // The buffer stays alive in m_held and is not reported done, because it is still
                // to be sent.
                m_held = cmd;
                m_hasHeld = true;
                return;
            }
            CZVLogInterface::Log(2, "SIP UDP: send of %u bytes to %s:%d failed: %d, %s", cmd.length,
                                 ZVInetNtoa(cmd.dst_ip), cmd.dst_port, e, ZVSocketErrorText(e));
            // Only the failed datagram is dropped; the rest of the queue waits for the next call.
            m_group->OnSendFailed(cmd.dst_ip, cmd.dst_port, e);
            ZVSIPBufferFree(cmd.buffer);
            m_group->OnOutgoingDone();
            return;
        }
        m_group->OnSent();
        if (ZVLogWants(4))
            CZVLogInterface::Log(4, "Sending out %d bytes! %s:%d\n", sent, ZVInetNtoa(cmd.dst_ip), cmd.dst_port);
        ZVSIPBufferFree(cmd.buffer);
        m_group->OnOutgoingDone();
    }
}

// True means the datagram is dealt with, whether sent, filtered out or dropped after an error.
// False means nothing was sent, because there is no connected socket or it is full, and the caller
// still has to queue it. The data remains the caller's.
bool CSIPUDPServerThread::SendNow(const char* data, uint32_t length, uint32_t ip, uint16_t port)
{
    int sent = 0;
    int e = 0;
    {
        // The lock ends with this block, so logging and the group's callbacks run without it; the
        // error code is therefore fetched inside.
        ZVAPI::CMutexLock lock(m_directMutex);
        CUDPSocket* s = m_direct;
        if (!s || s->GetState() != ZV_SOCKET_CONNECTED)
            return false;
        if (m_group->FilterSend(data, length, ip, port)) {
            sent = (int)length;  // lost on the way, as far as anyone can tell
        } else {
            sent = s->SendTo(data, (int)length, ip, port);
            if (sent < 0)
                e = WSAGetLastError();
        }
    }
    if (sent < 0) {
        if (e == WSAEWOULDBLOCK)
            return false;
        CZVLogInterface::Log(2, "SIP UDP: send of %u bytes to %s:%d failed: %d, %s", length, ZVInetNtoa(ip), port, e,
                             ZVSocketErrorText(e));
        m_group->OnSendFailed(ip, port, e);
        return true;
    }
    m_group->OnSent();
    if (ZVLogWants(4))
        CZVLogInterface::Log(4, "Sending out %d bytes! %s:%d\n", sent, ZVInetNtoa(ip), port);
    return true;
}

// Returns how many items from the front are dealt with; the caller keeps the rest. Of items 0 to
// 4, say the filter swallows 1 and the socket fills up at 3: the batch is 0, 2, 3, 4, two messages
// go out, and index[2] gives 3, so items 3 and 4 are left to the caller.
int CSIPUDPServerThread::SendBatchNow(const sip_out_datagram* items, int count)
{
    ZVAPI::CMutexLock lock(m_directMutex);
    CUDPSocket* s = m_direct;
    if (!s || s->GetState() != ZV_SOCKET_CONNECTED)
        return 0;
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    sockaddr_in to[kSendBatch];
    int index[kSendBatch];  // the item each message of the batch sends
    int done = 0;
    while (done < count) {
        // The datagrams the filter lets through, from done on, into one batch.
        int n = 0;
        // Counts items while n counts messages; the two drift apart with every datagram the filter
        // swallows, which is why index is needed.
        int next = done;
        for (; next < count && n < kSendBatch; next++) {
            const sip_out_datagram& d = items[next];
            if (m_group->FilterSend(d.data, d.length, d.ip, d.port))
                continue;  // lost on the way, as far as anyone can tell
            iov[n].iov_base = const_cast<char*>(d.data);
            iov[n].iov_len = d.length;
            memset(&to[n], 0, sizeof(to[n]));
            to[n].sin_family = AF_INET;
            to[n].sin_addr.s_addr = d.ip;
            to[n].sin_port = htons(d.port);
            memset(&msgs[n], 0, sizeof(msgs[n]));
            msgs[n].msg_hdr.msg_name = &to[n];
            msgs[n].msg_hdr.msg_namelen = sizeof(to[n]);
            msgs[n].msg_hdr.msg_iov = &iov[n];
            msgs[n].msg_hdr.msg_iovlen = 1;
            index[n] = next;
            n++;
        }
        // sendmmsg may send only part of the batch and reports an error only when its first
        // message fails. Each round therefore starts at the first unsent message, and a failure
        // always concerns that one.
        int sent = 0;
        while (sent < n) {
            int r;
            do
                r = sendmmsg(s->GetHandle(), msgs + sent, (unsigned)(n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            while (r < 0 && errno == EINTR);
            if (r > 0) {
                for (int i = sent; i < sent + r; i++) {
                    m_group->OnSent();
                    if (ZVLogWants(4))
                        CZVLogInterface::Log(4, "Sending out %d bytes! %s:%d\n", (int)msgs[i].msg_len,
                                             ZVInetNtoa(items[index[i]].ip), items[index[i]].port);
                }
                sent += r;
                continue;
            }
            // The first datagram left was refused: one the socket cannot take now ends the batch
            // there, the caller queues it and what follows; any other error drops it alone.
            const int e = ZVWSAErrorFromErrno(r < 0 ? errno : EAGAIN);
            const sip_out_datagram& d = items[index[sent]];
            // A result of 0 was turned into EAGAIN above and ends here as well, so the loop cannot
            // spin without progress.
            if (e == WSAEWOULDBLOCK)
                return index[sent];
            CZVLogInterface::Log(2, "SIP UDP: send of %u bytes to %s:%d failed: %d, %s", d.length, ZVInetNtoa(d.ip),
                                 d.port, e, ZVSocketErrorText(e));
            m_group->OnSendFailed(d.ip, d.port, e);
            // Steps over the refused datagram, so one bad destination does not hold up the others.
            sent++;
        }
        // Also passes the filtered items; a batch left empty by the filter skips the sending loop
        // and still moves on.
        done = next;
    }
    return count;
}

// The thread is stopped here rather than in the base class, because once this destructor is over a
// call to OnReceive would no longer reach this class.
CSIPTCPServerThread::~CSIPTCPServerThread()
{
    StopServer(200);
    StopAndJoin(200);
    CloseAll();
}

// Pushes one read of the stream as it came: it may hold part of a message or several, and no
// boundaries are sought here. Bytes beyond ZV_SIP_MAX_STREAM_READ stay in the socket for a later
// read.
void CSIPTCPServerThread::OnReceive(CTCPSocket* s, int n)
{
    if (n <= 0)
        return;
    uint32_t want = (uint32_t)n > ZV_SIP_MAX_STREAM_READ ? ZV_SIP_MAX_STREAM_READ : (uint32_t)n;
    uint32_t peerIp = 0, localIp = 0;
    uint16_t peerPort = 0, localPort = 0;
    s->GetPeerAddr(&peerIp, &peerPort);
    s->GetLocalAddr(&localIp, &localPort);
    char* buffer = ZVSIPBufferAlloc((size_t)want + 1);
    if (!buffer) {
        CZVLogInterface::Log(1, "SIP TCP: no memory for %u bytes; the connection is closed.", want);
        // Skipping bytes of a stream would lose the message boundaries, so unlike a UDP datagram
        // they cannot simply be dropped.
        s->RequestClose();
        return;
    }
    int got = s->Recv(buffer, (int)want);
    // On an end of stream or an error nothing reaches the group, and only the buffer has to be
    // given back.
    if (got <= 0) {
        ZVSIPBufferFree(buffer);
        return;
    }
    buffer[got] = '\0';
    sip_cmd cmd{peerIp, peerPort, localIp, localPort, buffer, (uint32_t)got, 0};
    m_group->PushIncoming(cmd);
}
