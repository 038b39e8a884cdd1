// The RTP session of one call as the call control drives it: settings collected first, the
// session created from them in one step, every received packet handed to two hooks with its own
// sender, payloads sent with a repeat count, a BYE at stop.
#pragma once
#include <atomic>

#include "ZVRTPPacket.h"
#include "zvtypes.h"

class CZVSIPAPICC;
namespace ZVSIPAPI {
class CZVSIPServer;
}

namespace ZVRTP {

class ZVRTPAppSession;

// Result of Send/SendEx/SetDestination for a session that was never created (or is stopped).
constexpr int ZV_RTPSESSION_NOT_CREATED = -62;

class ZVRTPSession {
public:
    ZVRTPSession();
    // Derived classes call Stop() in their own destructor: the hooks are theirs.
    virtual ~ZVRTPSession();
    ZVRTPSession(const ZVRTPSession&) = delete;
    ZVRTPSession& operator=(const ZVRTPSession&) = delete;

    // The call and the server this session serves; kept for the derived hooks.
    void SetOwner(CZVSIPAPICC* call, ZVSIPAPI::CZVSIPServer* server);
    CZVSIPAPICC* GetCall() const { return m_call.load(); }
    ZVSIPAPI::CZVSIPServer* GetServer() const { return m_server.load(); }

    void SetPayloadType(int payloadType) { m_payloadType = payloadType; }
    void SetMarker(bool marker) { m_marker = marker; }
    void SetTimestampIncrement(DWORD increment) { m_timestampIncrement = increment; }
    void SetLocalPort(WORD port) { m_localPort = port; }
    void SetRemotePort(WORD port) { m_remotePort = port; }
    void SetRemoteAddress(const char* address);
    void SetUsePollThread(bool use) { m_usePollThread = use; }
    // Kept for the call control's sequence of setters; the SSRC is never forced to 0 (RTP and
    // RTCP carry the call's SSRC, or a random one).
    void SetKeepSSRC(int keep) { m_keepSSRC = keep; }
    // The call's SSRC for RTP and RTCP; 0 draws a random one at Create.
    void SetSSRC(DWORD ssrc) { m_ssrc = ssrc; }

    bool Create();
    // The last Create failed because the local port could not be opened (held by another socket).
    bool LocalPortFailed() const { return m_localPortFailed; }
    // Takes every received packet out (without a poll thread, after one tick pass of the session,
    // which reads the RTCP socket every few ticks) and hands each to OnRTPPacket with its own
    // sender. Always 0. passUs, when given, gets the library clock's reading of the receive pass
    // (0 when none ran), for Send.
    int ProcessIncoming(uint64_t* passUs = nullptr);
    // One receive pass without taking packets out.
    int Poll();
    // 0 on success; -1 without a session or for a text that is not a usable dotted IPv4 address
    // (0.0.0.0 and 255.255.255.255 are refused); else the library's negative result.
    int SetDestination(const char* address, WORD port);
    void ClearDestinations();
    // nowUs: a reading ProcessIncoming gave just before, to stand for the time of sending; 0
    // reads the clock.
    int Send(const void* payload, int length, int repeat, uint64_t nowUs = 0);
    int SendEx(const void* payload, int length, BYTE payloadType, bool marker, DWORD timestampIncrement, int repeat);
    // BYE, poll thread joined, sockets closed; no hook runs once it has returned. Always true.
    bool Stop();
    // Milliseconds since Create (or construction), exact across the tick wrap.
    DWORD GetElapsedMs() const;
    // Brings a stopped session back to its state as constructed (owner, settings, SSRC, ports,
    // addresses, the library session's counters, sources and destinations), keeping its buffers
    // for another call. Refused (false) while created.
    virtual bool ResetStopped();

    bool IsCreated() const;
    DWORD GetSSRC() const;
    WORD GetBoundPort() const;
    ZVRTPAppSession* GetAppSession() { return m_app; }
    int GetPayloadType() const { return m_payloadType; }
    DWORD GetTimestampIncrement() const { return m_timestampIncrement; }
    WORD GetLocalPort() const { return m_localPort; }
    WORD GetRemotePort() const { return m_remotePort; }
    const char* GetRemoteAddress() const { return m_remoteAddress; }

    // Timestamp clock rate (the inverse of the timestamp unit) for a payload type.
    static DWORD TimestampRateForPayload(int payloadType);

protected:
    friend class ZVRTPAppSession;
    // Each packet as it arrives (on the poll thread when it runs, else inside ProcessIncoming).
    virtual void OnRTPPacketArrived(ZVRTPPacket* packet, const char* senderAddress, WORD senderPort) = 0;
    // Each packet ProcessIncoming takes out.
    virtual void OnRTPPacket(ZVRTPPacket* packet, const char* senderAddress, WORD senderPort) = 0;

private:
    // One packet of ProcessIncoming's pass, to OnRTPPacket with its sender.
    static void DeliverPacket(void* context, const CRTPPacket& packet);

    // What every tick's receive and send read first, close together; the address texts last.
    ZVRTPAppSession* m_app;
    std::atomic<CZVSIPAPICC*> m_call{nullptr};
    std::atomic<ZVSIPAPI::CZVSIPServer*> m_server{nullptr};
    int m_payloadType = 0;
    DWORD m_timestampIncrement = 160;
    bool m_marker = false;
    bool m_usePollThread = true;
    bool m_acceptOwnPackets = false;
    bool m_localPortFailed = false;
    // The sender of the packets ProcessIncoming delivers (one pass at a time).
    CRTPAddressText m_deliveredSender;
    int m_keepSSRC = 0;
    DWORD m_ssrc = 0;
    WORD m_localPort = 0;
    WORD m_remotePort = 0;
    char m_localAddress[256] = "";
    char m_remoteAddress[256] = "";
    std::atomic<DWORD> m_startTick;
};

}  // namespace ZVRTP
