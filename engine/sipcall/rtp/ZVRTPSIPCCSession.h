// The RTP session of one SIP call: the wrapper's session with a mutex of its own that orders the
// arrival hook against the call. The arrival hook (the poll thread, or the tick's incoming pass
// without one) learns where the peer really sends from under that mutex; the delivery hook
// (inside the tick's incoming pass) hands each packet to the call without it, as Stop waits for
// that pass (detach, then Stop, then delete).
//
// Locks: a thread holding the session mutex never takes the RTP library's poll or data lock, and
// Stop is never called with it held: the library calls both hooks with those locks held, and the
// hooks wait on the session mutex.
#pragma once
#include <atomic>

#include "ZVMutex.h"
#include "ZVRTPSession.h"
#include "zvtypes.h"

namespace ZVRTP {

class ZVRTPSIPCCSession : public ZVRTPSession {
public:
    // Within this many ms of the first packet a sender seen at the expected address confirms it.
    static constexpr DWORD kConfirmMs = 1000;
    // Between kConfirmMs and this many ms a sender elsewhere takes the call's RTP to itself; later
    // nothing is checked.
    static constexpr DWORD kCheckEndMs = 5000;

    ZVRTPSIPCCSession() = default;
    // Stops the session: no hook runs on what is going away.
    ~ZVRTPSIPCCSession() override;

    // Sessions of ended calls kept for the next calls, at most this many: a call's session and its
    // buffers are a few tens of KB that a new call would otherwise take from the heap (and its
    // pages from the kernel) again, and its two sockets two system calls each to open and close.
    // A server answering thousands of short calls a second has a few dozen channels busy at once,
    // each wanting its own session back; at most 128 descriptors stay bound.
    static constexpr int kPoolSize = 64;
    // A session for a call that will bind localPort: a kept one, as constructed, or a new one;
    // null when memory is short. A kept session still bound to localPort (the channel's last
    // call's) comes first: its sockets serve again.
    static ZVRTPSIPCCSession* Acquire(WORD localPort = 0);
    // Takes back a session its call is done with: detached, stopped and kept as constructed while
    // the pool has room, its sockets still bound for the next call on the same port; else
    // deleted. Null does nothing.
    static void Release(ZVRTPSIPCCSession* session);
    // Sessions kept now.
    static int PooledCount();

    bool ResetStopped() override;

    // Attaches (call and server) or detaches (nulls) under the session mutex: an arrival hook
    // running now finishes first, and none sees the call afterwards. A delivery in progress ends
    // before the Stop that follows a detach returns.
    void Attach(CZVSIPAPICC* call, ZVSIPAPI::CZVSIPServer* server);
    ZVAPI::CMutex& Mutex() { return m_mutex; }

    // The symmetric-RTP check of one arriving packet.
    void CheckPacketSender(ZVRTPPacket* packet, const char* senderAddress, WORD senderPort);
    // Session clock (ms since Create) of the first packet; false before one arrived.
    bool GetFirstPacketTime(DWORD* ms);

protected:
    void OnRTPPacketArrived(ZVRTPPacket* packet, const char* senderAddress, WORD senderPort) override;
    void OnRTPPacket(ZVRTPPacket* packet, const char* senderAddress, WORD senderPort) override;

private:
    ZVAPI::CMutex m_mutex;
    bool m_haveFirstPacket = false;
    DWORD m_firstPacketMs = 0;
    // Set once kCheckEndMs have passed since the first packet: later packets are not checked,
    // so they take neither the mutex nor the clock.
    std::atomic<bool> m_checkOver{false};
};

}  // namespace ZVRTP
