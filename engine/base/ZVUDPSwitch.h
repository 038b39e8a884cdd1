// The UDP switch: relays datagrams (RTP in practice) among the items of a group. Each item owns a
// bound UDP socket and learns its remote party from the traffic; a datagram that arrives on an
// item's socket from its party goes out through every other item's socket to that item's party.
// Datagrams of an item's DTMF payload type are also raised as events for the item's channel.
//
// One thread serves every group. Groups and items are handed to callers as handles; every
// operation checks that the handle is still live, so a handle of a closed group or item is refused.
#pragma once
#include <cstdint>

#include "ZVEventInterface.h"
#include "ZVPtArray.h"
#include "ZVUDPServerThread.h"
#include "zvtypes.h"

struct UDPItem_t {
    CUDPSocket* socket;
    uint32_t sourceAddress;   // network order; 0 until learned or set
    uint32_t sourcePort;      // 0 until learned or set
    int32_t channel;          // -1: no DTMF events
    int32_t payloadType;      // last payload type seen other than the DTMF one; -1 at start
    int32_t dtmfPayloadType;  // -1: none
    uint32_t ssrc;            // when not 0, written into every datagram sent out through this item
    // Where the item's socket is bound (address 0 for any), for telling our own datagrams apart.
    uint32_t localAddress;
    uint16_t localPort;
    // When the party last sent an accepted datagram; valid once partyHeard is set.
    DWORD lastReceive;
    bool partyHeard;
};

// The record the UDP switch posts for a DTMF packet it relayed (event type 12033).
struct ZVSwitchPacketEvent {
    BYTE packet[256];
    int length;
    char senderIP[128];
    int senderPort;
};
constexpr int ZV_EVENT_SWITCH_DTMF = 0x2F01;

struct ZVSwitchGroup {
    uint32_t id;          // shown in log lines
    int32_t switching;    // 1 while datagrams are relayed
    CPtArray items{4, false};  // UDPItem_t*, each allocated on its own so handles stay put
    DWORD lastReceive;    // valid once anyReceived is set
    bool anyReceived;
};

class CUDPSwitchServerThread : public CUDPServerThread, public CZVEventInterface {
public:
    static constexpr int kMinDatagram = 13;
    static constexpr int kMaxDatagram = 8191;
    static constexpr int kDtmfEventMax = 256;       // longer DTMF-type datagrams raise no event
    static constexpr int32_t kSwitchOnMs = 2000;    // two datagrams closer than this switch a group on
    static constexpr int32_t kIdleOffMs = 4999;     // a group silent for longer is switched off
    static constexpr int32_t kPartyLiveMs = 2000;   // a party heard this recently keeps its item
    // The idle check runs this often (it ran every 20,000th 1 ms pass before the thread waited
    // for its work).
    static constexpr DWORD kIdleCheckIntervalMs = 20000;

    CUDPSwitchServerThread();
    ~CUDPSwitchServerThread() override;

    // Starts the thread at time-critical priority (a refusal is logged).
    bool Start(bool run = true) override;
    bool RunOnce() override;
    // Until the next idle check.
    int PollWaitMs() override;
    // Switch sockets send at once and never wait to write: the poll wakes only for input.
    CUDPSocket* NewSocket() override;
    void OnSocketRead(CUDPSocket* s, int n) override;
    void OnEvent(const TZVEvent& event) override;

    ZVSwitchGroup* OpenGroup();
    UDPItem_t* AddItem(ZVSwitchGroup* group, const char* localAddress, int localPort, const char* sourceAddress,
                       int sourcePort, int channel, int dtmfPayloadType);
    bool SetItemSource(UDPItem_t* item, const char* address, int port);
    bool SetItemDTMF(UDPItem_t* item, int payloadType);
    bool SetItemSSRC(UDPItem_t* item, uint32_t ssrc);
    // Turning switching off makes every item learn its party again.
    bool SetSwitching(ZVSwitchGroup* group, bool on);
    bool CloseGroup(ZVSwitchGroup* group);
    // Every idle check also sends two zero bytes from every item's socket here
    // (both 0: none).
    void SetKeepAlive(uint32_t address, uint16_t port);

    // The idle rule the thread applies every kIdleCheckIntervalMs: switching groups silent for
    // more than five seconds stop, and the keep-alive goes out.
    void CheckIdle();

    ZVSwitchGroup* FindGroup(CUDPSocket* s);
    UDPItem_t* FindItem(CUDPSocket* s);
    int32_t GetGroupCount();
    bool IsSwitching(ZVSwitchGroup* group);
    // Copy of a live item; false for a stale handle.
    bool GetItem(UDPItem_t* item, UDPItem_t* copy);

    // Datagrams dropped as too short or too long, as loops from our own sockets, or because a
    // live party holds the item.
    uint64_t GetDroppedCount() const { return m_dropped; }

private:
    bool IsGroupLive(ZVSwitchGroup* group);
    ZVSwitchGroup* GroupOfItem(UDPItem_t* item);
    bool IsOwnSocket(uint32_t address, uint16_t port);
    void SetSwitchingLocked(ZVSwitchGroup* group, bool on);
    void CloseGroupLocked(ZVSwitchGroup* group);
    void IdleCheckLocked();
    void RaiseDtmf(const UDPItem_t* item, const BYTE* datagram, int length, uint32_t sender, uint16_t port);
    void Relay(ZVSwitchGroup* group, const UDPItem_t* from, const BYTE* datagram, int length);

    CPtArray m_groups{100, false};  // ZVSwitchGroup*, guarded by the socket list lock
    uint32_t m_nextGroupId = 1;
    uint32_t m_keepAliveAddress = 0;
    uint16_t m_keepAlivePort = 0;
    DWORD m_nextIdleCheck;  // tick of the next idle check; the thread's own
    uint64_t m_dropped = 0;
    BYTE m_sendBuffer[kMaxDatagram];
};

// The process-wide switch. Every function but Start does nothing (null, false) without it.
// Where the switch posts its DTMF packet events (the server registers itself); with none the
// records are freed. Clearing takes away only the sink given, so that a sink that went first
// cannot take away its successor.
void ZVSwitchSetEventSink(CZVEventInterface* sink);
void ZVSwitchClearEventSink(CZVEventInterface* sink);
bool ZVSwitchServerStart();
void ZVSwitchServerStop();
CUDPSwitchServerThread* ZVSwitchServer();
ZVSwitchGroup* ZVSwitchGroupOpen();
UDPItem_t* ZVSwitchGroupAddItem(ZVSwitchGroup* group, const char* localAddress, int localPort, const char* sourceAddress,
                                int sourcePort, int channel, int dtmfPayloadType);
bool ZVSwitchItemSetSource(UDPItem_t* item, const char* address, int port);
bool ZVSwitchItemSetDTMF(UDPItem_t* item, int payloadType);
bool ZVSwitchItemSetSSRC(UDPItem_t* item, uint32_t ssrc);
bool ZVSwitchGroupSetSwitching(ZVSwitchGroup* group, bool on);
bool ZVSwitchGroupClose(ZVSwitchGroup* group);
