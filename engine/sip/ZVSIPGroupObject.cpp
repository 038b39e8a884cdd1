/*
 * Forwards SIP stack calls through the process-wide entry table, returning an error instead of
 * calling through an entry that is not set. The stack handle from Open feeds the transport calls,
 * and CreateEventQueue ties a queue to it, so the queue has to be taken down while that handle
 * still exists. Start settles which address and port the engine announces; SetPublicAddress can
 * override them later without touching the values Start settled. The route and Via operations work
 * on the message directly: they copy an element's values out, shift them by one index and write
 * the whole set back.
 */
#include "ZVSIPGroupObject.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ZVLog.h"
#include "ZVServer.h"
#include "ZVSIPGroup.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProcess.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {
constexpr int kProbeSize = 512;

// One Via entry is spread over these elements, its parts sharing an index. Whatever moves a Via
// must move all of them together, or a branch would end up beside another entry's address.
const uint32_t kViaTypes[] = {ZV_IE_SIP_VIA_PROTOCOL, ZV_IE_SIP_VIA_ADDRESS, ZV_IE_SIP_VIA_BRANCH,
                              ZV_IE_SIP_VIA_PARAM,    ZV_IE_SIP_VIA_RECEIVED, ZV_IE_SIP_VIA_MADDR,
                              ZV_IE_SIP_VIA_CID,      ZV_IE_SIP_VIA_ROUTE_TAG};

// Rewrites every value of one element from values (index i holds value i; empty = none), keeping
// the sparse indexes.
void RewriteElement(sip_msg* m, uint32_t type, const std::string (&values)[ZV_SIP_IE_MAX_VALUES])
{
    // Cleared first because the loop skips empty values: an old value at such an index would
    // otherwise survive the rewrite.
    m->TruncateIE(type, 0);
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
        if (!values[i].empty())
            m->AddIE(type, i, values[i].c_str());
}

// Copies into std::string, so the texts outlive the truncation RewriteElement performs on the same
// element.
void ReadElement(const sip_msg* m, uint32_t type, std::string (&values)[ZV_SIP_IE_MAX_VALUES])
{
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
        values[i] = m->GetIEValue(type, i);
}
}  // namespace

CZVSIPGroup::CZVSIPGroup(int unbound) : m_unbound(unbound ? 1 : 0)
{
    if (!m_unbound)
        ZVSIPFillEntryTable();
    // Port reported by GetPublicPort until Start or SetPublicAddress supplies another.
    m_nat.sipPort = 5060;
}

CZVSIPGroup::~CZVSIPGroup()
{
    // The queue goes first: DestroyEventQueue needs m_stack to detach, and Close sets it to null.
    if (m_stack) {
        DestroyEventQueue();
        Close();
    }
}

int CZVSIPGroup::Open() { return T().Open ? T().Open(&m_stack) : -1; }

int CZVSIPGroup::Close()
{
    // Nothing to close counts as success, and so does an unset entry, unlike the -1 of the other
    // forwards.
    if (!T().Close || !m_stack)
        return 0;
    int r = T().Close(m_stack);
    // Cleared whatever the entry returned, so a second Close, or the destructor, does not hand the
    // same handle over again.
    m_stack = nullptr;
    return r;
}

int CZVSIPGroup::Start()
{
    // Checked before anything is changed, so a start that cannot happen leaves the announced
    // address alone.
    if (!T().Start)
        return -1;
    // A start learns the address afresh.
    m_movedAddress.store(nullptr);
    // Zero makes GetPublicPort fall back to m_nat.sipPort, as the null pointer above does for the
    // address.
    m_movedPort.store(0);
    zv_sip_transport_cfg cfg{};
    // A setting of "0" means the same as an empty one: no fixed public address.
    if (m_publicSetting[0] && strcmp(m_publicSetting, "0") != 0) {
        GetConfig(&cfg);
        ZVStrCopyN(m_nat.sipAddress, sizeof(m_nat.sipAddress), m_publicSetting);
        m_nat.sipPort = cfg.local_port;
    } else if (m_useNatAddress) {
        GetConfig(&cfg);
        const char* address = cfg.local_address;
        // Falls back in steps: the configured local address, then the selected local IP, then the
        // local IP at index 0, and finally an empty text.
        if (!*address)
            address = ZVSelectLocalIP(nullptr);
        if (!address || !*address)
            address = ZVGetLocalIPByIndex(0);
        ZVStrCopyN(m_nat.sipAddress, sizeof(m_nat.sipAddress), address ? address : "");
        m_nat.sipPort = cfg.local_port;
    } else {
        // ReportNATType reads the configuration for itself; this copy serves the port 0 test after
        // the start.
        GetConfig(&cfg);
        ReportNATType();
    }
    int r = T().Start(m_stack);
    // A configured port 0 binds a free port: the port announced is the one the transport got.
    if (r == 0 && m_stack && cfg.local_port == 0) {
        // Known only once the transports run. With local_port 0 and a bound port of 40123, sipPort
        // becomes 40123; a bound port of 0 leaves sipPort as it was.
        uint16_t bound = m_stack->GetBoundPort();
        if (bound)
            m_nat.sipPort = bound;
    }
    return r;
}

int CZVSIPGroup::Stop() { return T().Stop ? T().Stop(m_stack) : -1; }
int CZVSIPGroup::GetConfig(zv_sip_transport_cfg* cfg) { return T().GetConfig ? T().GetConfig(m_stack, cfg) : -1; }
int CZVSIPGroup::SetConfig(const zv_sip_transport_cfg* cfg) { return T().SetConfig ? T().SetConfig(m_stack, cfg) : -1; }
int CZVSIPGroup::AllocMessage(sip_msg** out) { return T().AllocMessage ? T().AllocMessage(out) : -1; }
int CZVSIPGroup::FreeMessage(sip_msg* message) { return T().FreeMessage ? T().FreeMessage(message) : -1; }

int CZVSIPGroup::GetEventMessage(sip_msg** out, char* address, int* addressSize, uint16_t* port)
{
    return T().GetEventMessage ? T().GetEventMessage(m_stack, out, address, addressSize, port, nullptr, nullptr) : -1;
}

int CZVSIPGroup::TakeEventMessage(sip_msg** out, char* address, int* addressSize, uint16_t* port)
{
    // Calls the stack directly, so the stack handle is tested here rather than a table entry.
    return m_stack ? ZV_SIP_TakeEventMessage(m_stack, out, address, addressSize, port) : -1;
}

int CZVSIPGroup::AddIE(sip_msg* message, uint32_t type, int index, const char* text)
{
    return T().AddIE ? T().AddIE(message, type, index, text) : -1;
}

int CZVSIPGroup::RemoveIE(sip_msg* message, uint32_t type, int index)
{
    return T().RemoveIE ? T().RemoveIE(message, type, index) : -1;
}

int CZVSIPGroup::SetIE(sip_msg* message, uint32_t type, int index, const char* text)
{
    return T().SetIE ? T().SetIE(message, type, index, text) : -1;
}

int CZVSIPGroup::GetIE(sip_msg* message, uint32_t type, int index, char* buffer, int* size)
{
    return T().GetIE ? T().GetIE(message, type, index, buffer, size) : -1;
}

int CZVSIPGroup::SendMessage(sip_msg* msg, const char* host, uint16_t port, uint32_t connId)
{
    return T().SendMessage ? T().SendMessage(m_stack, msg, host, port, connId) : -1;
}

int CZVSIPGroup::SendInDialog(sip_msg* msg, const char* host, uint16_t port, uint32_t newConnId, uint32_t connId)
{
    return T().SendInDialog ? T().SendInDialog(m_stack, msg, host, port, newConnId, connId) : -1;
}

int CZVSIPGroup::NextConnectionId(uint32_t* out)
{
    return T().NextConnectionId ? T().NextConnectionId(m_stack, out) : -1;
}

int CZVSIPGroup::SendText(const char* text, uint32_t length, const char* host, uint16_t port)
{
    return T().SendText ? T().SendText(m_stack, text, length, host, port) : -1;
}

int CZVSIPGroup::GetEvent(int32_t wait, ZVSIPEvent* event)
{
    if (!T().GetEvent || !m_queue)
        return -1;
    return T().GetEvent(m_queue, wait, event);
}

int CZVSIPGroup::CreateEventQueue()
{
    if (!T().QueueCreate || !T().QueueAttach || !m_stack)
        return -1;
    if (T().QueueCreate(0, &m_queue) != 0)
        return -2;
    // The queue is attached with this object's address as an integer; the address stays valid for
    // the group's lifetime because the class can be neither copied nor moved.
    if (T().QueueAttach(m_queue, m_stack, reinterpret_cast<uintptr_t>(this)) != 0)
        return -3;
    return 0;
}

int CZVSIPGroup::DestroyEventQueue()
{
    // Requires the stack, so call it before Close. Detaching precedes destroying, and m_queue is
    // cleared only when both have succeeded.
    if (!T().QueueDestroy || !T().Detach || !m_stack)
        return -1;
    if (T().Detach(m_queue, m_stack) != 0)
        return -2;
    if (T().QueueDestroy(m_queue) != 0)
        return -3;
    m_queue = nullptr;
    return 0;
}

int CZVSIPGroup::SetOrAddIE(sip_msg* message, uint32_t type, int index, const char* text)
{
    char probe[kProbeSize];
    int size = sizeof(probe);
    // Only the result matters: 0 means a value already sits at this index and is replaced. The
    // text read into probe is discarded.
    if (GetIE(message, type, index, probe, &size) == 0)
        return SetIE(message, type, index, text);
    return AddIE(message, type, index, text);
}

int CZVSIPGroup::PopRoute(sip_msg* message)
{
    if (!message)
        return ZV_SIP_ERR_NULL_HANDLE;
    std::string values[ZV_SIP_IE_MAX_VALUES], moved[ZV_SIP_IE_MAX_VALUES];
    ReadElement(message, ZV_IE_SIP_ROUTE, values);
    // Drops value 0 and moves the rest down: A, B, C becomes B, C. The last slot has no successor
    // and stays empty; an empty list stays empty and still returns 0.
    for (int i = 0; i + 1 < ZV_SIP_IE_MAX_VALUES; i++)
        moved[i] = values[i + 1];
    RewriteElement(message, ZV_IE_SIP_ROUTE, moved);
    return 0;
}

int CZVSIPGroup::PushRecordRoute(sip_msg* message, const char* text)
{
    if (!message || !text)
        return ZV_SIP_ERR_NULL_HANDLE;
    std::string values[ZV_SIP_IE_MAX_VALUES], moved[ZV_SIP_IE_MAX_VALUES];
    ReadElement(message, ZV_IE_SIP_RECORD_ROUTE, values);
    moved[0] = text;
    // Moves each value up one index: A, B becomes text, A, B. With every slot in use, the value in
    // the last one drops out.
    for (int i = 0; i + 1 < ZV_SIP_IE_MAX_VALUES; i++)
        moved[i + 1] = values[i];
    RewriteElement(message, ZV_IE_SIP_RECORD_ROUTE, moved);
    return 0;
}

int CZVSIPGroup::PushVia(sip_msg* message, const char* address)
{
    if (!message || !address)
        return ZV_SIP_ERR_NULL_HANDLE;
    // Shifts all the Via elements, even those the new entry does not fill. The old top branch
    // moves to index 1 with its address, and index 0 has no branch until the caller adds one.
    for (uint32_t type : kViaTypes) {
        std::string values[ZV_SIP_IE_MAX_VALUES], moved[ZV_SIP_IE_MAX_VALUES];
        ReadElement(message, type, values);
        for (int i = 0; i + 1 < ZV_SIP_IE_MAX_VALUES; i++)
            moved[i + 1] = values[i];
        if (type == ZV_IE_SIP_VIA_PROTOCOL)
            moved[0] = "SIP/2.0/UDP";
        else if (type == ZV_IE_SIP_VIA_ADDRESS)
            moved[0] = address;
        RewriteElement(message, type, moved);
    }
    return 0;
}

int CZVSIPGroup::GetMappedAddress(const char* server, char* address, int addressSize, int* port)
{
    if (!server || !*server || !address || addressSize <= 0 || !port)
        return 0;
    return ZVStunGetMappedAddress(server, address, (size_t)addressSize, port) ? 1 : 0;
}

int CZVSIPGroup::GetStunServer(int index, char* address, int addressSize, int* port)
{
    // Matches the six server slots SetStunServer accepts. A slot left empty also yields 0, through
    // the empty-server test in GetMappedAddress.
    if (index < 0 || index > 5)
        return 0;
    return GetMappedAddress(m_nat.servers[index], address, addressSize, port);
}

int CZVSIPGroup::DetectNATType(const char* server, const char* localAddress, int sipPort)
{
    return ZVStunDetectNATType(server, localAddress, sipPort);
}

void CZVSIPGroup::ReportNATType()
{
    zv_sip_transport_cfg cfg{};
    GetConfig(&cfg);
    ZVStunReportNATType(&m_nat, cfg.local_address, cfg.local_port);
}

void CZVSIPGroup::SetPublicAddressSetting(const char* text)
{
    // Takes effect at the next Start, which copies it into the announced address; null clears it.
    ZVStrCopyN(m_publicSetting, sizeof(m_publicSetting), text ? text : "");
}

void CZVSIPGroup::SetPublicAddress(const char* address, uint16_t port)
{
    if (!address || !*address)
        return;
    // Slots are used in rotation, 7 being followed by 0, so a pointer from GetPublicAddress keeps
    // its text until the eighth later move begins. m_movedNext is a plain int, so moves must not
    // run concurrently.
    char* slot = m_moved[m_movedNext];
    m_movedNext = (m_movedNext + 1) % kMovedAddresses;
    ZVStrCopyN(slot, sizeof(m_moved[0]), address);
    // Published only after the slot is completely written, so a reader that loads the new pointer
    // finds the finished text.
    m_movedAddress.store(slot);
    // Port 0 leaves GetPublicPort answering with the port settled at start.
    m_movedPort.store(port);
}

void CZVSIPGroup::SetStunServer(int index, const char* text)
{
    // An index outside 0 to 5 is ignored; null text empties the slot.
    if (index >= 0 && index < 6)
        ZVStrCopyN(m_nat.servers[index], sizeof(m_nat.servers[index]), text ? text : "");
}

void CZVSIPGroup::SetUserAgent(const char* text)
{
    ZVStrCopyN(m_nat.userAgent, sizeof(m_nat.userAgent), text ? text : "");
}

void CZVSIPGroup::SetServerUserAgent(const char* text)
{
    ZVStrCopyN(m_serverUserAgent, sizeof(m_serverUserAgent), text ? text : "");
}

}  // namespace ZVSIPAPI
