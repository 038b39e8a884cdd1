// The engine's handle on the SIP stack: one stack instance and one event queue, reached only
// through the stack's entry table, and the addresses the stack announces to the outside (public
// address and port, NAT reading, user agent). The SIP server owns one; call control and the
// message builders send through it.
#pragma once
#include <atomic>
#include <cstdint>

#include "ZVSIPEntryTable.h"
#include "ZVStunReport.h"

namespace ZVSIPAPI {

class CZVSIPGroup {
public:
    // unbound 0 fills the process-wide entry table; 1 uses whatever table an earlier group filled.
    explicit CZVSIPGroup(int unbound = 0);
    virtual ~CZVSIPGroup();
    CZVSIPGroup(const CZVSIPGroup&) = delete;
    CZVSIPGroup& operator=(const CZVSIPGroup&) = delete;

    // Each forwards to one entry; -1 when that entry is unset.
    int Open();
    int Close();
    // Chooses the public address (setting, local address, or the STUN report), then starts the
    // transports.
    int Start();
    int Stop();
    int GetConfig(zv_sip_transport_cfg* cfg);
    int SetConfig(const zv_sip_transport_cfg* cfg);
    int AllocMessage(sip_msg** out);
    int FreeMessage(sip_msg* message);
    int GetEventMessage(sip_msg** out, char* address, int* addressSize, uint16_t* port);
    // GetEventMessage that takes the event's message over instead of copying it (the stack's
    // own call, not in the entry table): for a puller that fetches each event's message once.
    int TakeEventMessage(sip_msg** out, char* address, int* addressSize, uint16_t* port);
    int AddIE(sip_msg* message, uint32_t type, int index, const char* text);
    int RemoveIE(sip_msg* message, uint32_t type, int index);
    int SetIE(sip_msg* message, uint32_t type, int index, const char* text);
    int GetIE(sip_msg* message, uint32_t type, int index, char* buffer, int* size);
    int SendMessage(sip_msg* msg, const char* host, uint16_t port, uint32_t connId);
    int SendInDialog(sip_msg* msg, const char* host, uint16_t port, uint32_t newConnId, uint32_t connId);
    int NextConnectionId(uint32_t* out);
    int SendText(const char* text, uint32_t length, const char* host, uint16_t port);
    // -1 also when no queue exists.
    int GetEvent(int32_t wait, ZVSIPEvent* event);
    // 0; -1 entry unset or no stack, -2 the queue cannot be made, -3 it cannot be attached.
    int CreateEventQueue();
    // 0; -1 entry unset or no stack, -2 detach failed, -3 destroy failed.
    int DestroyEventQueue();

    // Element operations over the entries, through a 512-byte probe.
    int SetOrAddIE(sip_msg* message, uint32_t type, int index, const char* text);
    int PopRoute(sip_msg* message);
    int PushRecordRoute(sip_msg* message, const char* text);
    int PushVia(sip_msg* message, const char* address);

    // Builders of the standard answers and in-dialog requests (ZVSIPBuilders.cpp): each builds a
    // message from the one at hand, sends it and frees it; 1 when it was sent, else 0.
    // extraHeader: one more header line ("Retry-After: 5"), or null.
    int SIP_SendResponse(sip_msg* request, uint32_t connId, const char* code, const char* reason,
                         const char* extraHeader = nullptr);
    // 0 at once when the code or the reason is null.
    int SIP_Send1xx(sip_msg* request, uint32_t connId, const char* code, const char* reason);
    // 200 with our Contact; toTag null or empty for none, expires -1 for no Expires.
    int SIP_Send200OK(sip_msg* request, uint32_t connId, int addAllow, const char* toTag, int expires);
    // 200 to a REGISTER: the request's Contact with the granted expiry as its expires parameter
    // (an expiry the client asked for there gives way to the granted one). A desk phone that wants
    // answers at its Contact gets it there only when the Contact's host is sourceAddress.
    int SIP_SendRegisterOK(sip_msg* request, uint32_t connId, int expires, int addAllow,
                           const char* sourceAddress = nullptr);
    // stored: our own INVITE (sentByUs) or the peer's; host null or empty, or port 0: the stack
    // routes by the dialog.
    int SIP_SendBye(sip_msg* stored, int sentByUs, uint32_t connId, const char* host, uint16_t port);
    int SIP_SendACK(sip_msg* invite, uint32_t connId);
    int SIP_SendCANCEL(sip_msg* invite, uint32_t connId, uint32_t newConnId);

    // STUN: the public address of port through a server (1, or 0 leaving both as they are); the
    // same through configured server index (0 to 5); the NAT type of one server; the start-up
    // report over the configured servers.
    int GetMappedAddress(const char* server, char* address, int addressSize, int* port);
    int GetStunServer(int index, char* address, int addressSize, int* port);
    int DetectNATType(const char* server, const char* localAddress, int sipPort);
    void ReportNATType();

    // Settings the SIP server fills before Start.
    void SetPublicAddressSetting(const char* text);
    void SetUseNatAddress(int use) { m_useNatAddress = use; }
    void SetStunServer(int index, const char* text);
    void SetUserAgent(const char* text);
    void SetServerUserAgent(const char* text);

    const ZVStunNatReport& GetNatReport() const { return m_nat; }
    sip_group* GetStack() const { return m_stack; }
    CSIPProcessThread* GetQueue() const { return m_queue; }
    bool IsUnbound() const { return m_unbound != 0; }
    // The public address learnt at start, or the one SetPublicAddress moved it to since.
    const char* GetPublicAddress() const
    {
        const char* moved = m_movedAddress.load();
        return moved ? moved : m_nat.sipAddress;
    }
    uint16_t GetPublicPort() const
    {
        const int moved = m_movedPort.load();
        return (uint16_t)(moved ? moved : m_nat.sipPort);
    }
    // Moves the public address (a peer told us where our messages came from). Other threads read
    // the address while it moves: each move writes a buffer of its own, and a reader keeps a
    // whole text, never a half-written one.
    void SetPublicAddress(const char* address, uint16_t port);
    void SetBehindNat(bool on) { m_nat.behindNat = on; }
    const char* GetUserAgent() const { return m_nat.userAgent; }
    const char* GetServerUserAgent() const { return m_serverUserAgent; }
    const char* GetPublicAddressSetting() const { return m_publicSetting; }
    int GetUseNatAddress() const { return m_useNatAddress; }
    int IsBehindNat() const { return m_nat.behindNat ? 1 : 0; }
    int GetNatType() const { return m_nat.natType; }
    int IsPortPreserved() const { return m_nat.preservesPort ? 1 : 0; }
    int IsHairpin() const { return m_nat.hairpin ? 1 : 0; }

private:
    const ZVSIPEntryTable& T() const { return ZVSIPEntries(); }

    sip_group* m_stack = nullptr;
    CSIPProcessThread* m_queue = nullptr;
    int m_unbound = 0;
    char m_publicSetting[256] = "";
    int m_useNatAddress = 0;
    // STUN servers, public address and port, NAT reading and user agent.
    ZVStunNatReport m_nat{};
    char m_serverUserAgent[512] = "";
    static constexpr int kMovedAddresses = 8;
    char m_moved[kMovedAddresses][256] = {};
    int m_movedNext = 0;
    std::atomic<const char*> m_movedAddress{nullptr};
    std::atomic<int> m_movedPort{0};
};

}  // namespace ZVSIPAPI
