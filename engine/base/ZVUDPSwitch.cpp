/*
 * Relays UDP datagrams between the items of a group on one thread and learns from the traffic
 * where each item's party is. OnSocketRead finds the item and group, filters the datagram, updates
 * party and timing, then hands it to Relay and, for DTMF, to RaiseDtmf. Queued DTMF records come
 * back through OnEvent, which forwards them to the registered sink. Groups and items are shared
 * with outside callers under the socket list's lock, which IsGroupLive, GroupOfItem, IsOwnSocket
 * and the Locked methods expect to be held. The free functions at the end drive one process-wide
 * instance, created by ZVSwitchServerStart.
 */
#include "ZVUDPSwitch.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "ZVAddress.h"
#include "ZVLog.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "zvsocket.h"
#include "zvtick.h"

namespace {

// Null, empty and unparsable text all give 0, which an item reads as "bound to any" for its local
// address and "party not known" for its source.
uint32_t AddressOf(const char* text)
{
    uint32_t address = 0;
    if (text && *text && !ZVParseIPv4(text, &address))
        address = 0;
    return address;
}

// Holds the socket list's lock (re-entrant: the pass holds it while it calls OnSocketRead).
class ListLock {
public:
    explicit ListLock(CPtArray& list) : m_list(list) { m_list.Lock(); }
    ~ListLock() { m_list.Unlock(); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    CPtArray& m_list;
};

bool IsLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

int64_t AbsTickDiff(DWORD a, DWORD b)
{
    // Held in 64 bits so that negating even the lowest 32-bit difference cannot overflow. The sign
    // is dropped, so a stamp slightly ahead of now counts as close too.
    int64_t d = ZVTickDiff(a, b);
    return d < 0 ? -d : d;
}

class CSwitchSocket : public CUDPSocket {
public:
    bool WantsWrite() override { return false; }
};

}  // namespace

namespace {
// Atomic because the sink is set and cleared by callers while OnEvent loads it, without a lock of
// its own.
std::atomic<CZVEventInterface*> g_eventSink{nullptr};
}  // namespace

CUDPSocket* CUDPSwitchServerThread::NewSocket() { return new (std::nothrow) CSwitchSocket(); }

CUDPSwitchServerThread::CUDPSwitchServerThread() : m_nextIdleCheck(GetTickCount() + kIdleCheckIntervalMs)
{
    m_threadKind = "zv-switch";
    SetThreadName("zv-switch");
    CreateQueue(200);
}

CUDPSwitchServerThread::~CUDPSwitchServerThread()
{
    // The thread is stopped before anything is freed, since its passes work on the same groups and
    // items.
    StopAndJoin(200);
    ListLock lock(m_sockets);
    // CloseGroupLocked takes the group out of m_groups, which is what ends this loop.
    while (m_groups.GetCount() > 0)
        CloseGroupLocked(static_cast<ZVSwitchGroup*>(m_groups.ItemAt(m_groups.GetCount() - 1)));
    // DTMF events still queued own their records.
    if (TCQueue<TZVEvent>* q = GetEventQueue()) {
        TZVEvent e;
        while (q->Pop(&e))
            delete static_cast<ZVSwitchPacketEvent*>(e.object);
    }
}

bool CUDPSwitchServerThread::Start(bool run)
{
    if (!CUDPServerThread::Start(run))
        return false;
    // A refused priority is only logged: the thread is already running, so Start still reports
    // success.
    if (!SetPriority(ZV_THREAD_PRIORITY_TIME_CRITICAL))
        CZVLogInterface::Log(1, "Cannot set UDP Switch Server thread to priority THREAD_PRIORITY_TIME_CRITICAL. error %d",
                             errno);
    return true;
}

// The handle is only looked up here, not read through, so callers can test a stale one before they
// touch its fields.
bool CUDPSwitchServerThread::IsGroupLive(ZVSwitchGroup* group)
{
    int32_t index;
    return group && m_groups.Find(group, &index);
}

// Doubles as the liveness test for item handles: null means that no open group lists the item. The
// item itself is not read.
ZVSwitchGroup* CUDPSwitchServerThread::GroupOfItem(UDPItem_t* item)
{
    if (!item)
        return nullptr;
    for (int32_t g = 0; g < m_groups.GetCount(); g++) {
        auto* group = static_cast<ZVSwitchGroup*>(m_groups.ItemAt(g));
        int32_t index;
        if (group->items.Find(item, &index))
            return group;
    }
    return nullptr;
}

ZVSwitchGroup* CUDPSwitchServerThread::OpenGroup()
{
    auto* group = new (std::nothrow) ZVSwitchGroup();
    if (!group)
        return nullptr;
    m_sockets.Lock();
    group->id = m_nextGroupId++;
    bool added = m_groups.Add(group) >= 0;
    m_sockets.Unlock();
    // A group that is not in m_groups would be refused by every later operation, so it is freed at
    // once instead of being returned.
    if (!added) {
        CZVLogInterface::Log(1, "Switch Group cannot be opened: the group list cannot grow");
        delete group;
        return nullptr;
    }
    CZVLogInterface::Log(4, "Switch Group %x opened", group->id);
    return group;
}

UDPItem_t* CUDPSwitchServerThread::AddItem(ZVSwitchGroup* group, const char* localAddress, int localPort,
                                           const char* sourceAddress, int sourcePort, int channel, int dtmfPayloadType)
{
    const char* local = localAddress ? localAddress : "";
    const char* source = sourceAddress ? sourceAddress : "";
    CZVLogInterface::Log(4, "Added switch group item: %s:%d(src %s:%d) [DTMF:%d]", local, localPort, source, sourcePort,
                         dtmfPayloadType);
    // Checked while the ports are still int: the cast to uint16_t would turn 65541 into 5. Port 0
    // passes.
    if (localPort < 0 || localPort > 65535 || sourcePort < 0 || sourcePort > 65535) {
        CZVLogInterface::Log(1, "Switch group item refused: port out of range");
        return nullptr;
    }
    // Held from the liveness check until the item is listed, so the group cannot be closed in
    // between and OnSocketRead does not meet the new socket without its item.
    ListLock lock(m_sockets);
    if (!IsGroupLive(group)) {
        CZVLogInterface::Log(1, "Switch group item refused: no such group");
        return nullptr;
    }
    CUDPSocket* s = OpenSocket(local, (uint16_t)localPort);
    if (!s)
        return nullptr;
    // The parentheses zero the fields that are not assigned below, so partyHeard starts false.
    auto* item = new (std::nothrow) UDPItem_t();
    if (!item) {
        CloseSocket(s);
        return nullptr;
    }
    ZVUDPSocketEntry entry{};
    GetEntry(s, &entry);
    item->socket = s;
    item->sourceAddress = AddressOf(source);
    item->sourcePort = (uint32_t)sourcePort;
    item->channel = channel < 0 ? -1 : channel;
    item->payloadType = -1;
    // Stored as given. Received types are masked to 0..127, so a value outside that range, such as
    // -1, matches no datagram.
    item->dtmfPayloadType = dtmfPayloadType;
    item->ssrc = 0;
    item->localAddress = AddressOf(local);
    // Taken from the socket's entry and not from the argument, which may be 0. IsOwnSocket
    // compares senders with this port.
    item->localPort = entry.port;
    if (group->items.Add(item) < 0) {
        CZVLogInterface::Log(1, "Switch group item refused: the item list cannot grow");
        CloseSocket(s);
        delete item;
        return nullptr;
    }
    return item;
}

// Port 0 or an address that gives 0 is accepted and leaves the item without a party: Relay skips
// it until a sender is learned.
bool CUDPSwitchServerThread::SetItemSource(UDPItem_t* item, const char* address, int port)
{
    const char* text = address ? address : "";
    ListLock lock(m_sockets);
    if (!GroupOfItem(item) || port < 0 || port > 65535)
        return false;
    item->sourceAddress = AddressOf(text);
    item->sourcePort = (uint32_t)port;
    // The stamp in lastReceive belongs to the former party and must not protect the new one, which
    // has not been heard yet.
    item->partyHeard = false;
    CZVLogInterface::Log(4, "Switch group item source changed to %s:%d", text, port);
    return true;
}

bool CUDPSwitchServerThread::SetItemDTMF(UDPItem_t* item, int payloadType)
{
    ListLock lock(m_sockets);
    if (!GroupOfItem(item))
        return false;
    item->dtmfPayloadType = payloadType;
    CZVLogInterface::Log(4, "Switch group item DTMF changed to %d", payloadType);
    return true;
}

bool CUDPSwitchServerThread::SetItemSSRC(UDPItem_t* item, uint32_t ssrc)
{
    ListLock lock(m_sockets);
    if (!GroupOfItem(item))
        return false;
    // Kept in host order; Relay converts it when it writes the header. 0 turns the rewriting off.
    item->ssrc = ssrc;
    CZVLogInterface::Log(4, "Switch group item SSRC changed to %u", ssrc);
    return true;
}

// Turning on leaves the parties as they are; turning off forgets them. Afterwards a party sending
// every 20 ms needs three datagrams: the first is learned, the second sets the group's stamp, and
// the third switches the group on and is itself relayed.
void CUDPSwitchServerThread::SetSwitchingLocked(ZVSwitchGroup* group, bool on)
{
    group->switching = on ? 1 : 0;
    CZVLogInterface::Log(4, on ? "Group %x is switching!" : "Group %x stopped switching!", group->id);
    if (on)
        return;
    for (int32_t i = 0; i < group->items.GetCount(); i++) {
        auto* item = static_cast<UDPItem_t*>(group->items.ItemAt(i));
        item->sourceAddress = 0;
        item->sourcePort = 0;
        item->partyHeard = false;
    }
    // Without this, the old stamp could let a single accepted datagram switch the group straight
    // back on.
    group->anyReceived = false;
}

// A group switched on by hand goes off again at the next idle check if no datagram has been
// accepted by then.
bool CUDPSwitchServerThread::SetSwitching(ZVSwitchGroup* group, bool on)
{
    ListLock lock(m_sockets);
    if (!IsGroupLive(group))
        return false;
    SetSwitchingLocked(group, on);
    return true;
}

bool CUDPSwitchServerThread::IsSwitching(ZVSwitchGroup* group)
{
    ListLock lock(m_sockets);
    return IsGroupLive(group) && group->switching != 0;
}

// With a null copy this is just a liveness test. The copy is made under the lock, so its fields
// belong together, but its socket pointer is good only while the item lives.
bool CUDPSwitchServerThread::GetItem(UDPItem_t* item, UDPItem_t* copy)
{
    ListLock lock(m_sockets);
    if (!GroupOfItem(item))
        return false;
    if (copy)
        *copy = *item;
    return true;
}

void CUDPSwitchServerThread::CloseGroupLocked(ZVSwitchGroup* group)
{
    for (int32_t i = 0; i < group->items.GetCount(); i++) {
        auto* item = static_cast<UDPItem_t*>(group->items.ItemAt(i));
        ZVUDPSocketEntry entry{};
        // Read before the socket is closed, because the log line below needs the address and port.
        GetEntry(item->socket, &entry);
        CloseSocket(item->socket);
        CZVLogInterface::Log(4, "Switch Group %x closed socket %s:%d", group->id, entry.address, entry.port);
        delete item;
    }
    // The list still holds pointers to the items just deleted, so it is emptied before the group
    // goes.
    group->items.SetCountUnlocked(0);
    m_groups.Remove(group);
    CZVLogInterface::Log(4, "Switch Group %x closed", group->id);
    delete group;
}

bool CUDPSwitchServerThread::CloseGroup(ZVSwitchGroup* group)
{
    ListLock lock(m_sockets);
    if (!IsGroupLive(group))
        return false;
    CloseGroupLocked(group);
    return true;
}

void CUDPSwitchServerThread::SetKeepAlive(uint32_t address, uint16_t port)
{
    ListLock lock(m_sockets);
    m_keepAliveAddress = address;
    m_keepAlivePort = port;
}

ZVSwitchGroup* CUDPSwitchServerThread::FindGroup(CUDPSocket* s)
{
    // FindItem takes the same lock again, which works because it is re-entrant. Holding it here
    // keeps the item alive between the two lookups.
    ListLock lock(m_sockets);
    UDPItem_t* item = FindItem(s);
    return item ? GroupOfItem(item) : nullptr;
}

UDPItem_t* CUDPSwitchServerThread::FindItem(CUDPSocket* s)
{
    ListLock lock(m_sockets);
    for (int32_t g = 0; g < m_groups.GetCount(); g++) {
        auto* group = static_cast<ZVSwitchGroup*>(m_groups.ItemAt(g));
        for (int32_t i = 0; i < group->items.GetCount(); i++) {
            auto* item = static_cast<UDPItem_t*>(group->items.ItemAt(i));
            if (item->socket == s)
                return item;
        }
    }
    return nullptr;
}

int32_t CUDPSwitchServerThread::GetGroupCount()
{
    ListLock lock(m_sockets);
    return m_groups.GetCount();
}

bool CUDPSwitchServerThread::IsOwnSocket(uint32_t address, uint16_t port)
{
    bool local = IsLoopback(address) || ZVIsLocalAddress(ZVInetNtoa(address));
    for (int32_t g = 0; g < m_groups.GetCount(); g++) {
        auto* group = static_cast<ZVSwitchGroup*>(m_groups.ItemAt(g));
        for (int32_t i = 0; i < group->items.GetCount(); i++) {
            auto* item = static_cast<UDPItem_t*>(group->items.ItemAt(i));
            if (item->localPort != port)
                continue;
            if (item->localAddress == address || (item->localAddress == 0 && local))
                return true;
        }
    }
    return false;
}

void CUDPSwitchServerThread::OnSocketRead(CUDPSocket* s, int n)
{
    (void)n;
    ListLock lock(m_sockets);
    UDPItem_t* item = FindItem(s);
    ZVSwitchGroup* group = item ? GroupOfItem(item) : nullptr;
    uint32_t sender = 0;
    uint16_t senderPort = 0;
    int length = s->RecvFrom(m_pRecvBuffer, m_nRecvBufferSize, &sender, &senderPort);
    // A socket without item still has its datagram taken, or the poll would report it forever.
    if (!item || !group)
        return;
    // A failed receive gives a negative length and is dropped here too. The lower bound lets the
    // code below read byte 1 and overwrite bytes 8 to 11; the upper bound is the size of
    // m_sendBuffer.
    if (length < kMinDatagram || length > kMaxDatagram || sender == 0 || senderPort == 0) {
        m_dropped++;
        return;
    }
    // One of our own sockets as sender would relay the group into itself.
    if (IsOwnSocket(sender, senderPort)) {
        m_dropped++;
        return;
    }
    const DWORD now = GetTickCount();
    // The datagram that introduces a new party is only learned from, not relayed. With the old
    // party last heard at tick 10000 in a switching group, another sender is dropped at 11999 and
    // takes the item at 12000. While the group is not switching, a new sender takes it at once.
    if (sender != item->sourceAddress || senderPort != item->sourcePort) {
        // A party that sent within the last two seconds keeps its item while the group switches:
        // a stray sender cannot take over a live stream.
        if (group->switching && item->partyHeard && AbsTickDiff(now, item->lastReceive) < kPartyLiveMs) {
            m_dropped++;
            return;
        }
        item->sourceAddress = sender;
        item->sourcePort = senderPort;
        item->partyHeard = false;
        char local[16];
        ZVStrCopyN(local, sizeof(local), ZVInetNtoa(item->localAddress));
        CZVLogInterface::Log(4, "Switch group(%x) received package from %s:%d to %s:%d", group->id, ZVInetNtoa(sender),
                             senderPort, local, item->localPort);
        return;
    }
    // Must come before lastReceive is updated, or the difference would be 0 for every datagram.
    // The stamp is the group's, so the two datagrams may have come in through different items.
    if (group->anyReceived && AbsTickDiff(now, group->lastReceive) < kSwitchOnMs && !group->switching)
        SetSwitchingLocked(group, true);
    group->lastReceive = now;
    group->anyReceived = true;
    item->lastReceive = now;
    item->partyHeard = true;

    const BYTE* datagram = reinterpret_cast<const BYTE*>(m_pRecvBuffer);
    // In an RTP header the top bit of the second byte is the marker and the low seven bits are the
    // payload type: 0xE5 gives 101.
    int payloadType = datagram[1] & 0x7F;
    if (payloadType != item->dtmfPayloadType)
        item->payloadType = payloadType;
    if (!group->switching)
        return;
    // The length limit keeps the copy within the 256 bytes of the record's packet. A longer
    // datagram of this type is still relayed below.
    if (item->channel >= 0 && payloadType == item->dtmfPayloadType && length < kDtmfEventMax)
        RaiseDtmf(item, datagram, length, sender, senderPort);
    Relay(group, item, datagram, length);
}

// The caller has checked that length is below kDtmfEventMax. The record travels as a raw pointer
// in the event, and whoever takes the event must free it.
void CUDPSwitchServerThread::RaiseDtmf(const UDPItem_t* item, const BYTE* datagram, int length, uint32_t sender,
                                       uint16_t port)
{
    auto* record = new (std::nothrow) ZVSwitchPacketEvent();
    if (!record)
        return;
    std::memcpy(record->packet, datagram, (size_t)length);
    record->length = length;
    ZVStrCopyN(record->senderIP, sizeof(record->senderIP), ZVInetNtoa(sender));
    record->senderPort = port;
    TZVEvent event{};
    event.type = ZV_EVENT_SWITCH_DTMF;
    event.channel = item->channel;
    event.object = record;
    // Any result but 1 means the queue did not take the event, so the record is still ours to
    // free.
    if (PostEvent(event, 0) != 1)
        delete record;
}

void CUDPSwitchServerThread::Relay(ZVSwitchGroup* group, const UDPItem_t* from, const BYTE* datagram, int length)
{
    for (int32_t i = 0; i < group->items.GetCount(); i++) {
        auto* to = static_cast<UDPItem_t*>(group->items.ItemAt(i));
        // Items whose party is not known have nowhere to send to. The sender's own item is left
        // out, so a party does not get its own datagram back.
        if (to == from || to->sourceAddress == 0 || to->sourcePort == 0)
            continue;
        // Every copy starts from the datagram as received: one item's SSRC never reaches another.
        const BYTE* out = datagram;
        if (to->ssrc != 0) {
            std::memcpy(m_sendBuffer, datagram, (size_t)length);
            uint32_t ssrc = htonl(to->ssrc);
            // Bytes 8 to 11 of an RTP header hold the SSRC in network order.
            std::memcpy(m_sendBuffer + 8, &ssrc, 4);
            out = m_sendBuffer;
        }
        // A failure concerns this item alone and the loop goes on to the others. When the socket
        // would block, the copy is dropped without a log line or a second try.
        if (to->socket->SendTo(out, length, to->sourceAddress, (uint16_t)to->sourcePort) < 0) {
            int e = WSAGetLastError();
            if (e != WSAEWOULDBLOCK)
                CZVLogInterface::Log(3, "Switch Group %x cannot relay to %s:%u: %d, %s", group->id,
                                     ZVInetNtoa(to->sourceAddress), to->sourcePort, e, ZVSocketErrorText(e));
        }
    }
}

void CUDPSwitchServerThread::IdleCheckLocked()
{
    const DWORD now = GetTickCount();
    static const BYTE kKeepAlive[2] = {0, 0};
    for (int32_t g = 0; g < m_groups.GetCount(); g++) {
        auto* group = static_cast<ZVSwitchGroup*>(m_groups.ItemAt(g));
        // A group silent for 4999 ms at one check stays on until the next, so with checks 20
        // seconds apart it may relay for about 25 seconds after its last datagram.
        if (group->switching && (!group->anyReceived || AbsTickDiff(now, group->lastReceive) > kIdleOffMs))
            SetSwitchingLocked(group, false);
        if (m_keepAliveAddress == 0 || m_keepAlivePort == 0)
            continue;
        for (int32_t i = 0; i < group->items.GetCount(); i++)
            static_cast<UDPItem_t*>(group->items.ItemAt(i))
                ->socket->SendTo(kKeepAlive, sizeof(kKeepAlive), m_keepAliveAddress, m_keepAlivePort);
    }
}

void CUDPSwitchServerThread::CheckIdle()
{
    ListLock lock(m_sockets);
    IdleCheckLocked();
}

bool CUDPSwitchServerThread::RunOnce()
{
    // If the next check is due at 50000 and now falls back to 10000, the 40000 ms left exceed one
    // interval, and the check moves to 30000.
    const DWORD now = GetTickCount();
    // A tick offset moved backwards does not put the check off beyond one interval.
    if (ZVTickDiff(m_nextIdleCheck, now) > (int32_t)kIdleCheckIntervalMs)
        m_nextIdleCheck = now + kIdleCheckIntervalMs;
    if (ZVTickReached(now, m_nextIdleCheck)) {
        // Counted from now and not from the missed tick, so a late pass runs one check instead of
        // several in a row.
        m_nextIdleCheck = now + kIdleCheckIntervalMs;
        CheckIdle();
    }
    // DTMF events are posted by this thread's own reads, whose pass is followed by one at once.
    ProcessEvents();
    return CUDPServerThread::RunOnce();
}

int CUDPSwitchServerThread::PollWaitMs()
{
    int32_t left = ZVTickDiff(m_nextIdleCheck, GetTickCount());
    // A check overdue by 30 ms gives -30, which becomes 0: do not wait at all.
    if (left < 0)
        left = 0;
    return left < kIdleWaitMs ? (int)left : kIdleWaitMs;
}

void CUDPSwitchServerThread::OnEvent(const TZVEvent& event)
{
    if (event.type != ZV_EVENT_SWITCH_DTMF)
        return;
    auto* record = static_cast<ZVSwitchPacketEvent*>(event.object);
    // Loaded once, so the null test and the call below use the same pointer even if the sink is
    // changed meanwhile.
    CZVEventInterface* sink = g_eventSink.load();
    if (!record)
        return;
    // When the sink answers 1 the record is its own to free; in every other case it ends here.
    if (!sink || sink->PostEvent(event, 100) != 1)
        delete record;
}

void ZVSwitchSetEventSink(CZVEventInterface* sink) { g_eventSink.store(sink); }

void ZVSwitchClearEventSink(CZVEventInterface* sink)
{
    // The exchange writes the current sink into expected when the two differ, which is harmless to
    // a local copy.
    CZVEventInterface* expected = sink;
    g_eventSink.compare_exchange_strong(expected, nullptr);
}

// The process-wide switch.

namespace {
std::mutex g_switchMutex;
CUDPSwitchServerThread* g_switch = nullptr;
}  // namespace

// The mutex covers only the reading of the pointer. Callers must not use it beyond
// ZVSwitchServerStop, which deletes the object.
CUDPSwitchServerThread* ZVSwitchServer()
{
    std::lock_guard<std::mutex> lock(g_switchMutex);
    return g_switch;
}

bool ZVSwitchServerStart()
{
    // Held through creation and start, so callers racing here get one switch between them. A
    // repeated call finds it and returns true.
    std::lock_guard<std::mutex> lock(g_switchMutex);
    if (g_switch)
        return true;
    auto* sw = new (std::nothrow) CUDPSwitchServerThread();
    if (!sw)
        return false;
    if (!sw->Start(true)) {
        CZVLogInterface::Log(1, "UDP Switch Server thread cannot be started");
        delete sw;
        return false;
    }
    // Published only once its thread has started, so ZVSwitchServer does not hand out a switch
    // that failed to start.
    g_switch = sw;
    return true;
}

void ZVSwitchServerStop()
{
    CUDPSwitchServerThread* sw;
    {
        std::lock_guard<std::mutex> lock(g_switchMutex);
        sw = g_switch;
        // Cleared before the stop, so later calls find no switch, and the mutex is free while the
        // thread winds down. A second stop finds null and returns.
        g_switch = nullptr;
    }
    if (!sw)
        return;
    sw->Stop(200);
    delete sw;
}

ZVSwitchGroup* ZVSwitchGroupOpen()
{
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    return sw ? sw->OpenGroup() : nullptr;
}

// Null stands both for no running switch and for any refusal by AddItem; the log tells refusals of
// the port, group or list apart.
UDPItem_t* ZVSwitchGroupAddItem(ZVSwitchGroup* group, const char* localAddress, int localPort, const char* sourceAddress,
                                int sourcePort, int channel, int dtmfPayloadType)
{
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    return sw ? sw->AddItem(group, localAddress, localPort, sourceAddress, sourcePort, channel, dtmfPayloadType)
              : nullptr;
}

// false means no switch, a stale item or a port outside 0..65535.
bool ZVSwitchItemSetSource(UDPItem_t* item, const char* address, int port)
{
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    return sw && sw->SetItemSource(item, address, port);
}

bool ZVSwitchItemSetDTMF(UDPItem_t* item, int payloadType)
{
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    return sw && sw->SetItemDTMF(item, payloadType);
}

bool ZVSwitchItemSetSSRC(UDPItem_t* item, uint32_t ssrc)
{
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    return sw && sw->SetItemSSRC(item, ssrc);
}

bool ZVSwitchGroupSetSwitching(ZVSwitchGroup* group, bool on)
{
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    return sw && sw->SetSwitching(group, on);
}

// After true, the group handle and the handles of all its items are dead.
bool ZVSwitchGroupClose(ZVSwitchGroup* group)
{
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    return sw && sw->CloseGroup(group);
}
