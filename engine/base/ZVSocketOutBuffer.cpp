/*
 * Queues output from any thread and sends it from the thread that owns the socket. Write appends
 * under the mutex and wakes the owner, which polls for writability while GetPending is above zero
 * and then calls OnWrite to flush. The bytes before m_start are already sent and stay in the
 * vector until it is emptied or needs their room. A refused append or a failed send only requests
 * a close, since closing is the owning thread's job.
 */
#include "ZVSocketOutBuffer.h"

#include <cstring>

#include "ZVLog.h"
#include "ZVSocketUtil.h"

bool CSocketOutBuffer::Append(const void* data, uint32_t length)
{
    if (length == 0)
        return true;
    if (!data)
        return false;
    ZVAPI::CMutexLock lock(m_mutex);
    // Held in 64 bits so that adding a length near the 32-bit maximum cannot wrap round and slip
    // under the limit.
    uint64_t pending = m_bytes.size() - m_start;
    if (pending + length > m_limit)
        return false;
    // Sent bytes at the front are dropped before the vector would have to grow.
    if (m_start > 0 && m_bytes.size() + length > m_bytes.capacity()) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + m_start);
        m_start = 0;
    }
    const char* p = static_cast<const char*>(data);
    m_bytes.insert(m_bytes.end(), p, p + length);
    return true;
}

// The mutex stays locked during Send, so no append can move the bytes being sent. The socket must
// be non-blocking, or writers would wait as long as the send does.
int CSocketOutBuffer::Flush(CBaseSocket* socket)
{
    ZVAPI::CMutexLock lock(m_mutex);
    int total = 0;
    while (m_start < m_bytes.size()) {
        uint32_t pending = (uint32_t)(m_bytes.size() - m_start);
        // Send takes an int, so one call is given at most 1 GiB and the loop goes on with the
        // rest.
        int chunk = pending > 0x40000000u ? 0x40000000 : (int)pending;
        int n = socket->Send(m_bytes.data() + m_start, chunk);
        if (n < 0) {
            // The socket takes no more for now; the unsent bytes stay queued for the next writable
            // pass.
            if (WSAGetLastError() == WSAEWOULDBLOCK)
                break;
            m_bytes.clear();
            m_start = 0;
            return -1;
        }
        if (n == 0)
            break;
        m_start += (uint32_t)n;
        total += n;
    }
    if (m_start == m_bytes.size()) {
        m_bytes.clear();
        m_start = 0;
    }
    return total;
}

uint32_t CSocketOutBuffer::GetPending()
{
    ZVAPI::CMutexLock lock(m_mutex);
    return (uint32_t)(m_bytes.size() - m_start);
}

void CSocketOutBuffer::Clear()
{
    ZVAPI::CMutexLock lock(m_mutex);
    m_bytes.clear();
    m_start = 0;
}

bool CTCPBufferedSocket::Write(const void* data, uint32_t length)
{
    // Once a close is requested, later writes stop here, so a full buffer is not logged again for
    // each of them.
    if (IsCloseRequested())
        return false;
    if (m_out.Append(data, length)) {
        // The owning thread polls for writability only while output waits.
        WakeOwner();
        return true;
    }
    char address[64] = "";
    uint16_t port = 0;
    GetPeerAddress(address, sizeof(address), &port);
    CZVLogInterface::Log(2, "Output buffer of %s:%d is full (%u bytes pending, %u more refused), closing the connection.",
                         address, port, m_out.GetPending(), length);
    RequestClose();
    return false;
}

bool CTCPBufferedSocket::Write(const char* text) { return text ? Write(text, (uint32_t)strlen(text)) : false; }

void CTCPBufferedSocket::OnWrite()
{
    if (m_out.Flush(this) < 0) {
        int e = WSAGetLastError();
        CZVLogInterface::Log(2, "send error: %d, %s", e, ZVSocketErrorText(e));
        RequestClose();
    }
}
