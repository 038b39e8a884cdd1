#include "ZVRTPSIPCCSession.h"

#include <cstring>
#include <mutex>
#include <new>

#include "ZVRTPAppSession.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPServer.h"
#include "ZVString.h"
#include "zvmediapath.h"

namespace ZVRTP {

namespace {

// The kept sessions. Never destroyed: a call control ending while the process exits may still
// hand one back; those kept at exit are released with the process.
struct SessionPool {
    std::mutex lock;
    ZVRTPSIPCCSession* sessions[ZVRTPSIPCCSession::kPoolSize] = {};
    int count = 0;
};

SessionPool& Pool()
{
    static SessionPool* pool = new SessionPool;
    return *pool;
}

}  // namespace

ZVRTPSIPCCSession* ZVRTPSIPCCSession::Acquire(WORD localPort)
{
    SessionPool& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.count > 0) {
            // The session still bound to the port, else the last kept (whose sockets then close).
            int pick = pool.count - 1;
            for (int i = 0; localPort != 0 && i < pool.count; i++) {
                if (pool.sessions[i]->GetAppSession()->KeptPort() == localPort) {
                    pick = i;
                    break;
                }
            }
            ZVRTPSIPCCSession* session = pool.sessions[pick];
            pool.sessions[pick] = pool.sessions[--pool.count];
            pool.sessions[pool.count] = nullptr;
            return session;
        }
    }
    return new (std::nothrow) ZVRTPSIPCCSession();
}

void ZVRTPSIPCCSession::Release(ZVRTPSIPCCSession* session)
{
    if (!session)
        return;
    session->Attach(nullptr, nullptr);
    // Its channel's next call binds the same port: the sockets stay bound for it.
    session->GetAppSession()->KeepSocketsWhenStopped(true);
    session->Stop();
    // Reset before it is seen in the pool, outside the pool's lock.
    if (session->ResetStopped()) {
        SessionPool& pool = Pool();
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.count < kPoolSize) {
            pool.sessions[pool.count++] = session;
            return;
        }
    }
    delete session;
}

int ZVRTPSIPCCSession::PooledCount()
{
    SessionPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.count;
}

ZVRTPSIPCCSession::~ZVRTPSIPCCSession()
{
    Attach(nullptr, nullptr);
    Stop();
}

bool ZVRTPSIPCCSession::ResetStopped()
{
    if (!ZVRTPSession::ResetStopped())
        return false;
    ZVAPI::CMutexLock lock(m_mutex);
    m_haveFirstPacket = false;
    m_firstPacketMs = 0;
    m_checkOver.store(false, std::memory_order_release);
    return true;
}

void ZVRTPSIPCCSession::Attach(CZVSIPAPICC* call, ZVSIPAPI::CZVSIPServer* server)
{
    ZVAPI::CMutexLock lock(m_mutex);
    SetOwner(call, server);
}

bool ZVRTPSIPCCSession::GetFirstPacketTime(DWORD* ms)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (ms)
        *ms = m_firstPacketMs;
    return m_haveFirstPacket;
}

ZV_MEDIA_PATH void ZVRTPSIPCCSession::OnRTPPacketArrived(ZVRTPPacket* packet, const char* senderAddress, WORD senderPort)
{
    CheckPacketSender(packet, senderAddress, senderPort);
}

ZV_MEDIA_PATH void ZVRTPSIPCCSession::OnRTPPacket(ZVRTPPacket* packet, const char*, WORD)
{
    // Without the session mutex: this hook runs only inside ProcessIncoming's pass, which holds
    // the library's locks, and Stop waits for such a pass. A call is detached before its session
    // is stopped, so a pass begun before the detach ends before Stop returns and the call goes;
    // one begun after it finds no call. What the call does with the packet is its own (the tick
    // holds the channel mutex), and the arrival hook's state is not touched here.
    CZVSIPAPICC* call = GetCall();
    if (!call || !GetServer() || !packet)
        return;
    call->OnRTPPacketReceived(packet);
}

ZV_MEDIA_PATH void ZVRTPSIPCCSession::CheckPacketSender(ZVRTPPacket* packet, const char* senderAddress, WORD senderPort)
{
    if (m_checkOver.load(std::memory_order_acquire))
        return;
    ZVAPI::CMutexLock lock(m_mutex);
    CZVSIPAPICC* call = GetCall();
    ZVSIPAPI::CZVSIPServer* server = GetServer();
    if (!call || !server || !packet || !senderAddress)
        return;
    // Differences of the unsigned session clock: the windows hold across the tick count's wrap.
    const DWORD now = GetElapsedMs();
    if (!m_haveFirstPacket) {
        m_haveFirstPacket = true;
        m_firstPacketMs = now;
    }
    const DWORD elapsed = now - m_firstPacketMs;
    if (elapsed > kCheckEndMs) {
        m_checkOver.store(true, std::memory_order_release);
        return;
    }
    ZVSIPRTPPeer& peer = call->RTPPeer();
    // Comfort noise, video or a stray stream on our port must not decide where our audio goes.
    const int type = packet->GetPayloadType();
    if (type != peer.codecPayload && type != peer.dtmfPayload)
        return;
    const uint32_t ssrc = packet->GetSSRC();
    if (!ZVSdp_Settings(server).dynCheckRemoteRtp) {
        peer.remoteSSRC = ssrc;
        peer.haveSSRC = true;
        return;
    }
    if (!peer.expectedAddress[0] || peer.expectedPort == 0)
        return;
    const bool expected = strcmp(senderAddress, peer.expectedAddress) == 0 && senderPort == peer.expectedPort;
    if (!expected) {
        // A confirmed sender keeps the call's RTP: packets from elsewhere later neither move it nor
        // write a line each.
        if (peer.senderConfirmed || elapsed < kConfirmMs || elapsed >= kCheckEndMs)
            return;
        call->Log(1, "Expected RTP Packet from %s:%d, but the real sender is %s:%d! Switched to send real address RTP packet!",
                  peer.expectedAddress, (int)peer.expectedPort, senderAddress, (int)senderPort);
        ZVStrCopyN(peer.expectedAddress, sizeof(peer.expectedAddress), senderAddress);
        peer.expectedPort = senderPort;
        peer.switchPending = true;
        peer.remoteSSRC = ssrc;
        peer.haveSSRC = true;
        return;
    }
    if (elapsed < kConfirmMs) {
        peer.senderConfirmed = true;
        peer.remoteSSRC = ssrc;
        peer.haveSSRC = true;
    } else if (!peer.haveSSRC) {
        peer.remoteSSRC = ssrc;
        peer.haveSSRC = true;
    }
}

}  // namespace ZVRTP
