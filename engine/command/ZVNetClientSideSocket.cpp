/*
 * Moves bytes between one client connection and its owner. Writers append whole lines to a bounded
 * buffer under m_outMutex and wake the client thread, whose OnWrite empties it through Flush;
 * OnRead passes received chunks through the framer and queues the finished lines with the owner.
 * m_pending mirrors the unsent byte count, so that WantsWrite can ask for it without the mutex.
 */
#include "ZVNetClientSideSocket.h"

#include <cstdio>

#include "ZVLog.h"
#include "ZVNetCmd.h"
#include "ZVNetTCPClientThread.h"
#include "ZVSocketUtil.h"

CZVNetTCPClientSideSocket::CZVNetTCPClientSideSocket(CZVNetTCPClientThread* owner, ZVClientTarget* target)
    : m_owner(owner), m_target(target)
{
}

CZVNetTCPClientSideSocket::~CZVNetTCPClientSideSocket() = default;

void CZVNetTCPClientSideSocket::OnConnect()
{
    char address[32] = "";
    uint16_t port = 0;
    if (GetPeerAddress(address, sizeof(address), &port))
        snprintf(m_peerText, sizeof(m_peerText), "%s:%u", address, (unsigned)port);
}

void CZVNetTCPClientSideSocket::OnRead(int ready)
{
    m_raw.resize(kReadChunk);
    int n = Recv(m_raw.data(), kReadChunk);
    int expected = ready < kReadChunk ? ready : kReadChunk;
    if (n < expected)
        CZVLogInterface::LogCat(0x700, 3, "tcp read:%d < data ready:%d", n, ready);
    if (n < 0) {
        int e = WSAGetLastError();
        // A socket with nothing to give after all is no failure; any other error ends the
        // connection.
        if (e != WSAEWOULDBLOCK) {
            CZVLogInterface::LogCat(0x700, 2, "Reading from %s failed (%d, %s): the connection is closed", m_peerText,
                                    e, ZVSocketErrorText(e));
            RequestClose();
        }
        return;
    }
    if (n == 0)
        return;
    if (ZVLogWants(3))
        CZVLogInterface::LogCat(0x700, 3, "NetTCPClientSideSocket - get tcp message[%s] from %s",
                                ZVNetCmd::TextForLog(m_raw.data(), (size_t)n).c_str(), m_peerText);
    m_readLines.clear();
    m_framer.Feed(m_raw.data(), (size_t)n, m_readLines, m_peerText);
    if (!m_readLines.empty())
        m_owner->QueueLines(m_readLines);
    m_readLines.clear();
}

bool CZVNetTCPClientSideSocket::AppendOutput(const char* line, uint32_t length)
{
    {
        ZVAPI::CMutexLock lock(&m_outMutex);
        size_t pending = m_out.size() - m_outStart;
        // Since every append passes this test, pending stays at or below the limit and the
        // subtraction cannot wrap. With 1048000 bytes pending there is room for 576, so a line of
        // 600 is refused whole.
        if (length > kOutputLimit - pending)
            return false;
        // Sent bytes are dropped from the front once they are the larger part of the buffer.
        if (m_outStart > 65536 && m_outStart * 2 > m_out.size()) {
            m_out.erase(0, m_outStart);
            m_outStart = 0;
        }
        m_out.append(line, length);
        m_pending.store((uint32_t)(m_out.size() - m_outStart));
    }
    // The client thread, perhaps waiting in poll without asking to write, takes the socket's
    // writability into its set now.
    WakeOwner();
    return true;
}

void CZVNetTCPClientSideSocket::OnWrite()
{
    uint32_t sent = 0;
    // The budget is tested between chunks, so the last one may run past it; what is left stays in
    // the buffer for a later pass.
    while (sent < kWriteBudget && GetPendingOutput() > 0) {
        int n = Flush();
        if (n <= 0)
            break;
        sent += (uint32_t)n;
    }
}

int CZVNetTCPClientSideSocket::Flush()
{
    // Held across Send, because an append could move the buffer that text points into.
    ZVAPI::CMutexLock lock(&m_outMutex);
    size_t pending = m_out.size() - m_outStart;
    if (pending == 0)
        return 0;
    const char* text = m_out.data() + m_outStart;
    size_t chunk = ZVNetCmd::FlushChunk(text, pending);
    int sent = Send(text, (int)chunk);
    if (sent < 0) {
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK)
            return 0;
        CZVLogInterface::LogCat(0x700, 2, "Sending to %s failed (%d, %s): the connection is closed", m_peerText, e,
                                ZVSocketErrorText(e));
        RequestClose();
        return -1;
    }
    // The socket may take less than the chunk; the next flush then starts in the middle of a line,
    // right after the last byte taken.
    m_outStart += (size_t)sent;
    if (m_outStart == m_out.size()) {
        m_out.clear();
        m_outStart = 0;
    }
    m_pending.store((uint32_t)(m_out.size() - m_outStart));
    return sent;
}
