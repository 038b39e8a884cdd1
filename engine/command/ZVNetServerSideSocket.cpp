/*
 * Holds the output and input of one client connection. Event lines enter m_out through
 * AppendOutput and leave through Flush, both under m_outMutex; m_outStart marks what the socket
 * has taken, and m_pending repeats the size of the rest for readers without the lock. For input,
 * ReadInput fetches one chunk, and FrameLines must cut it up completely before the next read,
 * handing finished lines to the server's QueueLine. Too much waiting output or a failed send drops
 * the output and asks for the close.
 */
#include "ZVNetServerSideSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ZVLog.h"
#include "ZVNetCmd.h"
#include "ZVNetTCPServerThread.h"
#include "ZVSocketUtil.h"

namespace {
std::atomic<uint32_t> g_outputLimit{CZVNetTCPServerSideSocket::kOutputLimit};
}

uint32_t CZVNetTCPServerSideSocket::SetOutputLimit(uint32_t bytes)
{
    return g_outputLimit.exchange(bytes ? bytes : kOutputLimit);
}

uint32_t CZVNetTCPServerSideSocket::GetOutputLimit() { return g_outputLimit.load(std::memory_order_relaxed); }

CZVNetTCPServerSideSocket::CZVNetTCPServerSideSocket(CZVNetTCPServerThread* server) : m_server(server) {}

CZVNetTCPServerSideSocket::~CZVNetTCPServerSideSocket() = default;

bool CZVNetTCPServerSideSocket::Covers(int channel, int channelCount) const
{
    if (channel == -1)
        return true;
    if (m_allChannels.load(std::memory_order_relaxed))
        return channel >= 0 && channel < channelCount;
    // The initial range 1 to 0 holds no channel, so a connection gets just the lines for channel
    // -1 until SetRange or FollowAllChannels is called.
    return m_range.Begin <= channel && channel <= m_range.End;
}

void CZVNetTCPServerSideSocket::SetRange(int32_t begin, int32_t end)
{
    m_range.Begin = begin;
    m_range.End = end;
    m_allChannels.store(false);
}

void CZVNetTCPServerSideSocket::FollowAllChannels() { m_allChannels.store(true); }

bool CZVNetTCPServerSideSocket::AppendOutput(const char* line, uint32_t length, bool* wasEmpty)
{
    ZVAPI::CMutexLock lock(&m_outMutex);
    uint32_t pending = (uint32_t)m_out.size() - m_outStart;
    if (wasEmpty)
        *wasEmpty = pending == 0;
    if (m_overflowed)
        return false;
    const uint32_t limit = GetOutputLimit();
    // Subtracting from the limit avoids a 32-bit overflow of pending + length. With a limit of
    // 1048576 and 1000000 bytes waiting, a line of 48576 still fits and one of 48577 does not; the
    // first test covers a limit lowered below what already waits.
    if (pending > limit || length > limit - pending) {
        m_overflowed = true;
        m_out.clear();
        m_out.shrink_to_fit();
        m_outStart = 0;
        m_pending.store(0);
        RequestClose();
        CZVLogInterface::LogCat(0x700, 1, "%s does not read its event lines: %u bytes wait, the connection is closed",
                                m_peerText, pending);
        return false;
    }
    // Sent bytes are dropped from the front once they are the larger part of the buffer.
    if (m_outStart > 65536 && m_outStart * 2 > m_out.size()) {
        // With 70000 of 100000 bytes sent, 140000 > 100000 and the 30000 unsent bytes move to the
        // front; with 70000 of 200000 nothing moves yet.
        m_out.erase(m_out.begin(), m_out.begin() + m_outStart);
        m_outStart = 0;
    }
    m_out.insert(m_out.end(), line, line + length);
    m_pending.store((uint32_t)m_out.size() - m_outStart);
    return true;
}

int CZVNetTCPServerSideSocket::Flush(bool together)
{
    ZVAPI::CMutexLock lock(&m_outMutex);
    uint32_t pending = (uint32_t)m_out.size() - m_outStart;
    if (pending == 0)
        return 0;
    const char* text = m_out.data() + m_outStart;
    size_t chunk = ZVNetCmd::FlushChunk(text, pending);
    if (together && chunk < pending) {
        // All that waits, up to the last line that ends within the limit.
        chunk = std::min<size_t>(pending, kTogetherLimit);
        if (chunk < pending) {
            // With 100000 bytes waiting and the last line feed of the first 65536 at offset 65000,
            // 65001 bytes are offered; without a line feed there, FlushChunk sets the size again.
            const void* lf = memrchr(text, '\n', chunk);
            chunk = lf ? (size_t)((const char*)lf - text) + 1 : ZVNetCmd::FlushChunk(text, pending);
        }
    }
    int sent = Send(text, (int)chunk);
    if (sent < 0) {
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK)
            return 0;
        CZVLogInterface::LogCat(0x700, 2, "Sending to %s failed (%d, %s): the connection is closed", m_peerText, e,
                                ZVSocketErrorText(e));
        m_out.clear();
        m_outStart = 0;
        m_pending.store(0);
        RequestClose();
        return -1;
    }
    m_outStart += (uint32_t)sent;
    if (m_outStart == m_out.size()) {
        m_out.clear();
        m_outStart = 0;
    }
    m_pending.store((uint32_t)m_out.size() - m_outStart);
    return sent;
}

bool CZVNetTCPServerSideSocket::SendWaiting()
{
    // A partial send returns a positive count, so the loop tries again until the socket takes
    // nothing or fails. A failure also leaves nothing pending, hence the close test below.
    while (Flush(true) > 0) {
    }
    return GetPendingOutput() == 0 && !IsCloseRequested();
}

uint32_t CZVNetTCPServerSideSocket::GetPendingOutput() { return m_pending.load(); }

int CZVNetTCPServerSideSocket::ReadInput()
{
    if (HasUnframedInput())
        return -2;
    m_raw.resize(kReadChunk);
    m_rawStart = 0;
    int n = Recv(m_raw.data(), kReadChunk);
    m_raw.resize(n > 0 ? (size_t)n : 0);
    if (n < 0)
        return WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
    if (n == 0)
        m_framer.End(m_peerText);
    return n;
}

bool CZVNetTCPServerSideSocket::FrameLines(size_t maxLines)
{
    if (!HasUnframedInput())
        return false;
    m_readLines.clear();
    // Feed may stop at maxLines; the start moves past the bytes it used, and the next call goes on
    // from there.
    m_rawStart += m_framer.Feed(m_raw.data() + m_rawStart, m_raw.size() - m_rawStart, m_readLines, m_peerText,
                                maxLines);
    for (std::string& line : m_readLines)
        m_server->QueueLine(this, std::move(line));
    m_readLines.clear();
    return HasUnframedInput();
}

void CZVNetTCPServerSideSocket::NotePeer()
{
    char address[32] = "";
    uint16_t port = 0;
    if (GetPeerAddress(address, sizeof(address), &port))
        snprintf(m_peerText, sizeof(m_peerText), "%s:%u", address, (unsigned)port);
}
