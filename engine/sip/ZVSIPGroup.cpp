#include "ZVSIPGroup.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

#include "ZVAddress.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVNameCache.h"
#include "ZVSIPAddress.h"
#include "ZVSIPBufferPool.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPMessage.h"
#include "ZVSocketUtil.h"
#include "zvtick.h"
#include "zvwaker.h"

namespace {
std::atomic<ZVSIPRawMessageHook> g_rawHook{nullptr};

constexpr int kThreadPriority = 15;
}  // namespace

void ZVSIPSetRawMessageHook(ZVSIPRawMessageHook hook) { g_rawHook.store(hook); }

sip_group::sip_group()
    : m_incoming(kQueueCapacity, false, true), m_outgoing(kQueueCapacity, false, true)
{
    memset(&m_cfg, 0, sizeof(m_cfg));
    m_cfg.local_port = 5060;
    // Room for a full hold, made once: holding allocates nothing but its text.
    m_held.reserve(kHeldSends);
    m_heldOut.reserve(kHeldSends);
    m_cfg.transport = ZV_SIP_TRANSPORT_UDP;
    m_onMsg = ZVCfgGetInt("zvsrv.sip.on.msg", 0) != 0;
    m_clockMs = (int64_t)time(nullptr) * 1000;
    m_clockTick = GetTickCount();
    m_dialogs = std::make_unique<CSIPDialogTable>(*this);
    m_nameSink = std::make_shared<NameSink>();
    m_nameSink->group = this;
}

sip_group::~sip_group()
{
    // A lookup that ends from now on finds nobody to tell; one telling us now is waited for.
    {
        std::lock_guard<std::mutex> lock(m_nameSink->mutex);
        m_nameSink->group = nullptr;
    }
    Stop();
    m_dialogs.reset();
    FreeQueued(m_incoming);
    FreeQueued(m_outgoing);
}

void sip_group::FreeQueued(TCQueue<sip_cmd>& queue)
{
    sip_cmd cmd;
    while (queue.Pop(&cmd))
        ZVSIPBufferFree(cmd.buffer);
    m_incomingCount.store(0);
    m_incomingBytes.store(0);
}

int sip_group::Start()
{
    Stop();
    const char* address = m_cfg.local_address;
    int opened = 0;
    if (m_cfg.transport & ZV_SIP_TRANSPORT_UDP) {
        m_udp = std::make_unique<CSIPUDPServerThread>(this);
        m_udp->Start();
        m_udp->SetPriority(kThreadPriority);
        if (m_udp->OpenSocket(address, m_cfg.local_port)) {
            opened++;
            ZVAPI::CMutexLock lock(m_sendLineMutex);
            m_sendLine = &m_udp->GetWaker();
            m_sendThread = m_udp.get();
        } else {
            CZVLogInterface::Log(1, "SIP stack: the UDP transport cannot open %s:%d.", address, m_cfg.local_port);
            m_udp->Stop(200);
            m_udp.reset();
        }
    }
    if (m_cfg.transport & ZV_SIP_TRANSPORT_TCP) {
        m_tcp = std::make_unique<CSIPTCPServerThread>(this);
        if (m_tcp->StartServer(address, m_cfg.local_port)) {
            m_tcp->SetPriority(kThreadPriority);
            opened++;
        } else {
            CZVLogInterface::Log(1, "SIP stack: the TCP transport cannot listen on %s:%d.", address, m_cfg.local_port);
            m_tcp.reset();
        }
    }
    m_boundPort.store(opened > 0 ? ReadBoundPort() : 0);
    return opened > 0 ? 0 : -1;
}

int sip_group::Stop()
{
    m_boundPort.store(0);
    {
        ZVAPI::CMutexLock lock(m_sendLineMutex);
        m_sendLine = nullptr;
        m_sendThread = nullptr;
    }
    if (m_udp) {
        m_udp->Stop(200);
        m_udp.reset();
    }
    if (m_tcp) {
        m_tcp->StopServer(200);
        m_tcp.reset();
    }
    return 0;
}

void sip_group::GetConfig(zv_sip_transport_cfg* cfg) const
{
    if (cfg)
        *cfg = m_cfg;
}

void sip_group::SetConfig(const zv_sip_transport_cfg* cfg)
{
    if (!cfg)
        return;
    m_cfg = *cfg;
    m_cfg.local_address[sizeof(m_cfg.local_address) - 1] = '\0';
}

uint16_t sip_group::GetBoundPort()
{
    // A reopened socket binds the same port again.
    if (const uint16_t port = m_boundPort.load())
        return port;
    return ReadBoundPort();
}

uint16_t sip_group::ReadBoundPort()
{
    if (m_udp) {
        CPtArray& sockets = m_udp->GetSockets();
        sockets.Lock();
        uint16_t port = sockets.GetCount() > 0 ? static_cast<ZVUDPSocketEntry*>(sockets.ItemAt(0))->port : 0;
        sockets.Unlock();
        return port;
    }
    return m_tcp ? m_tcp->GetListenPort() : 0;
}

uint32_t sip_group::NextConnectionId()
{
    ZVAPI::CMutexLock lock(m_dialogMutex);
    m_connId = m_connId == 0xFFFFFFFFu ? 1 : m_connId + 1;
    return m_connId;
}

void sip_group::SetConnectionCounter(uint32_t value)
{
    ZVAPI::CMutexLock lock(m_dialogMutex);
    m_connId = value;
}

bool sip_group::PushIncoming(const sip_cmd& cmd)
{
    // The bound is checked before the push; two transport threads may overshoot it by a record.
    if (m_incomingCount.load() >= kIncomingMaxRecords || m_incomingBytes.load() + cmd.length > kIncomingMaxBytes) {
        uint64_t dropped = m_incomingDropped.fetch_add(1) + 1;
        if (dropped == 1 || dropped % 1000 == 0)
            CZVLogInterface::Log(2, "SIP stack: the incoming queue is full; %llu received messages dropped so far.",
                                 (unsigned long long)dropped);
        ZVSIPBufferFree(cmd.buffer);
        return false;
    }
    m_incomingCount.fetch_add(1);
    m_incomingBytes.fetch_add(cmd.length);
    if (!m_incoming.PushAndSignal(&cmd)) {
        m_incomingCount.fetch_sub(1);
        m_incomingBytes.fetch_sub(cmd.length);
        m_incomingDropped.fetch_add(1);
        CZVLogInterface::Log(1, "SIP stack: the incoming queue cannot grow; a message of %u bytes is dropped.", cmd.length);
        ZVSIPBufferFree(cmd.buffer);
        return false;
    }
    RingIncoming();
    return true;
}

uint64_t sip_group::GetSocketDrops() const { return m_udp ? m_udp->GetSocketDrops() : 0; }

int sip_group::GetRecvBufferBytes() const { return m_udp ? m_udp->GetRecvBufferBytes() : 0; }

void sip_group::RingIncoming()
{
    if (ZVWaker* w = m_incomingLine.load(std::memory_order_acquire))
        w->Wake();
}

bool sip_group::PopIncoming(sip_cmd* cmd)
{
    sip_cmd local;
    if (!m_incoming.Pop(&local))
        return false;
    OnIncomingPopped(local);
    if (cmd)
        *cmd = local;
    else
        ZVSIPBufferFree(local.buffer);
    return true;
}

void sip_group::OnIncomingPopped(const sip_cmd& cmd)
{
    m_incomingCount.fetch_sub(1);
    m_incomingBytes.fetch_sub(cmd.length);
}

bool sip_group::PushOutgoing(const char* data, uint32_t length, uint32_t ip, uint16_t port)
{
    // A hold is rare but for the event pump's passes: other sends look at it only while it lasts.
    // (A hold that begins after this load is another thread's, begun after this send.)
    if (m_holding.load()) {
        ZVAPI::CMutexLock hold(m_holdMutex);
        if (m_holding.load()) {
            if (pthread_equal(m_holder, pthread_self()) && m_outgoingCount.load() == 0) {
                if (m_held.size() >= kHeldSends)
                    FlushHeld();
                // The text first: only it may fail for memory (the list has room for a full hold
                // from the start), and a failed append leaves the hold as it was.
                const size_t offset = m_heldText.size();
                try {
                    m_heldText.append(data, length);
                    m_held.push_back(HeldDatagram{offset, length, ip, port});
                    return true;
                } catch (const std::bad_alloc&) {
                    m_heldText.resize(offset);
                }
            }
            // Whatever is held leaves before this datagram.
            FlushHeld();
        }
    }
    // Nothing queued before it (a record stays counted until the UDP thread is done with it): sent
    // now, which spares the copy and a wake-up of the UDP thread per datagram.
    if (m_outgoingCount.load() == 0) {
        ZVAPI::CMutexLock lock(m_sendLineMutex);
        if (m_sendThread && m_outgoingCount.load() == 0 && m_sendThread->SendNow(data, length, ip, port))
            return true;
    }
    return QueueOutgoing(data, length, ip, port);
}

bool sip_group::QueueOutgoing(const char* data, uint32_t length, uint32_t ip, uint16_t port)
{
    char* buffer = ZVSIPBufferAlloc((size_t)length + 1);
    if (!buffer)
        return false;
    memcpy(buffer, data, length);
    buffer[length] = '\0';
    sip_cmd cmd{0, 0, ip, port, buffer, length, 0};
    m_outgoingCount.fetch_add(1);
    if (!m_outgoing.PushAndSignal(&cmd)) {
        m_outgoingCount.fetch_sub(1);
        ZVSIPBufferFree(buffer);
        return false;
    }
    // The UDP thread asks to write only while records wait, and waits in poll meanwhile.
    ZVAPI::CMutexLock lock(m_sendLineMutex);
    if (m_sendLine)
        m_sendLine->Wake();
    return true;
}

void sip_group::HoldSends()
{
    ZVAPI::CMutexLock hold(m_holdMutex);
    if (m_holding.load())
        FlushHeld();
    m_holder = pthread_self();
    m_holding.store(true);
}

void sip_group::ReleaseSends()
{
    ZVAPI::CMutexLock hold(m_holdMutex);
    if (!m_holding.load() || !pthread_equal(m_holder, pthread_self()))
        return;
    FlushHeld();
    m_holding.store(false);
    // A burst's worth of text is kept for the next pass; more than that goes.
    if (m_heldText.capacity() > kHeldSends * kKeptWriteBuffer / 8)
        std::string().swap(m_heldText);
}

void sip_group::FlushHeld()
{
    if (m_held.empty())
        return;
    m_heldOut.clear();
    for (const HeldDatagram& h : m_held)
        m_heldOut.push_back(sip_out_datagram{m_heldText.data() + h.offset, h.length, h.ip, h.port});
    size_t done = 0;
    if (m_outgoingCount.load() == 0) {
        ZVAPI::CMutexLock lock(m_sendLineMutex);
        if (m_sendThread && m_outgoingCount.load() == 0)
            done = (size_t)m_sendThread->SendBatchNow(m_heldOut.data(), (int)m_heldOut.size());
    }
    // No socket, or one that cannot take more now: the UDP thread sends the rest, in order.
    for (size_t i = done; i < m_heldOut.size(); i++) {
        const sip_out_datagram& d = m_heldOut[i];
        if (!QueueOutgoing(d.data, d.length, d.ip, d.port))
            CZVLogInterface::Log(1, "SIP stack: the outgoing queue refuses a message to %s:%d.", ZVInetNtoa(d.ip), d.port);
    }
    m_held.clear();
    m_heldText.clear();
}

bool sip_group::PopOutgoing(sip_cmd* cmd)
{
    return m_outgoing.Pop(cmd, 0);
}

int sip_group::SendTo(sip_msg* msg, const char* host, uint16_t port, std::string* sentText)
{
    if (!msg)
        return -1;
    const char* shown = host ? host : "";
    uint32_t ip = 0;
    if (ZVParseIPv4(shown, &ip))
        return Send(msg, ip, port, shown, sentText);
    // A name: sent at once when its answer is known, else written now and sent when it comes.
    ZVAPI::CMutexLock lock(m_nameMutex);
    const int found = LookupName(shown, &ip);
    if (found == ZV_NAME_FOUND)
        return Send(msg, ip, port, shown, sentText);
    if (found == ZV_NAME_FAILED) {
        CZVLogInterface::Log(2, "SIP stack: destination %s does not resolve; the message is not sent.", shown);
        return -1;
    }
    if (m_nameHeld.size() >= kMaxNameHeld) {
        CZVLogInterface::Log(1, "SIP stack: %zu messages wait for names already; the one to %s is not sent.",
                             m_nameHeld.size(), shown);
        return -1;
    }
    NameHeld held;
    if (!EncodeForWire(msg, held.text)) {
        CZVLogInterface::Log(2, "SIP stack: the message to %s:%d cannot be written; it is not sent.", shown, port);
        return -1;
    }
    held.name = shown;
    held.port = port;
    // No address yet: a retransmission finds it by the name.
    msg->SetAddresses(0, 0, 0, port);
    msg->dst_name = shown;
    if (sentText)
        *sentText = held.text;
    CZVLogInterface::Log(3, "SIP stack: %s is being looked up; the message to it waits for the answer.", shown);
    m_nameHeld.push_back(std::move(held));
    return 0;
}

int sip_group::LookupName(const char* name, uint32_t* ip)
{
    std::shared_ptr<NameSink> sink = m_nameSink;
    std::string key = name;
    return ZVLookupName(name, ip, [sink, key](bool found, uint32_t address) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        if (sink->group)
            sink->group->OnNameAnswered(key, found, address);
    });
}

void sip_group::OnNameAnswered(const std::string& name, bool found, uint32_t ip)
{
    ZVAPI::CMutexLock lock(m_nameMutex);
    for (auto it = m_nameHeld.begin(); it != m_nameHeld.end();) {
        if (it->name != name) {
            ++it;
            continue;
        }
        if (!found) {
            CZVLogInterface::Log(2, "SIP stack: destination %s does not resolve; the message is not sent.", name.c_str());
        } else if (PushOutgoing(it->text.data(), (uint32_t)it->text.size(), ip, it->port)) {
            CZVLogInterface::Log(4, "Send to %s:%d \n%d Bytes Data:\n[%s]", name.c_str(), it->port, (int)it->text.size(),
                                 it->text.c_str());
            RawCopy(1, 0, 0, ip, it->port, it->text.data(), (uint32_t)it->text.size());
        } else {
            CZVLogInterface::Log(1, "SIP stack: the outgoing queue refuses a message to %s:%d.", name.c_str(), it->port);
        }
        it = m_nameHeld.erase(it);
    }
}

int sip_group::SendToAddress(sip_msg* msg, uint32_t ip, uint16_t port, std::string* sentText)
{
    if (!msg || ip == 0)
        return -1;
    // The address as text only for the log lines that show it.
    char shown[16] = "";
    if (ZVLogGetLevel() >= 4)
        ZVStrCopyN(shown, sizeof(shown), ZVInetNtoa(ip));
    return Send(msg, ip, port, shown, sentText);
}

int sip_group::Send(sip_msg* msg, uint32_t ip, uint16_t port, const char* shown, std::string* sentText)
{
    // Written into the thread's own buffer, kept from one message to the next: a message sent
    // costs no allocation of its text unless its caller keeps a copy (then of its exact size).
    thread_local std::string text;
    if (text.capacity() > kKeptWriteBuffer)
        std::string().swap(text);
    if (!EncodeForWire(msg, text)) {
        CZVLogInterface::Log(2, "SIP stack: the message to %s:%d cannot be written; it is not sent.",
                             *shown ? shown : ZVInetNtoa(ip), port);
        return -1;
    }
    if (!PushOutgoing(text.data(), (uint32_t)text.size(), ip, port)) {
        CZVLogInterface::Log(1, "SIP stack: the outgoing queue refuses a message to %s:%d.", *shown ? shown : ZVInetNtoa(ip),
                             port);
        return -1;
    }
    msg->SetAddresses(0, 0, ip, port);
    CZVLogInterface::LogText(4, text.data(), text.size(), "]", "Send to %s:%d \n%d Bytes Data:\n[", shown, port,
                             (int)text.size());
    // The caller's copy is taken while the text is fresh in the cache, before the hook reads it.
    if (sentText)
        sentText->assign(text.data(), text.size());
    RawCopy(1, 0, 0, ip, port, text.data(), (uint32_t)text.size());
    return 0;
}

bool sip_group::EncodeForWire(sip_msg* msg, std::string& text)
{
    if (msg->EncodeTo(text) != 0)
        return false;
    // What goes out ends at the first NUL, as it always has.
    const size_t length = strlen(text.c_str());
    if (length < text.size())
        text.resize(length);
    return !text.empty();
}

int sip_group::Resend(sip_msg* msg)
{
    if (!msg)
        return -1;
    // A message that waited for its destination's name: the kept answer gives the address (a
    // name that failed or is still being looked up sends nothing this time).
    if (msg->dst_ip == 0) {
        uint32_t ip = 0;
        if (msg->dst_name.empty() || ZVLookupName(msg->dst_name.c_str(), &ip) != ZV_NAME_FOUND)
            return -1;
        msg->SetAddresses(msg->src_ip, msg->src_port, ip, msg->dst_port);
    }
    std::string text;
    if (!EncodeForWire(msg, text))
        return -1;
    if (!PushOutgoing(text.data(), (uint32_t)text.size(), msg->dst_ip, msg->dst_port))
        return -1;
    CZVLogInterface::LogText(4, text.data(), text.size(), "]", "ReSend to %s:%d \n%d Bytes Data:\n[",
                             ZVInetNtoa(msg->dst_ip), msg->dst_port, (int)text.size());
    return 0;
}

int sip_group::ResendText(const std::string& text, uint32_t ip, uint16_t port)
{
    if (text.empty() || !PushOutgoing(text.data(), (uint32_t)text.size(), ip, port))
        return -1;
    CZVLogInterface::LogText(4, text.data(), text.size(), "]", "ReSend to %s:%d \n%d Bytes Data:\n[", ZVInetNtoa(ip), port,
                             (int)text.size());
    return 0;
}

int sip_group::SendText(const char* text, uint32_t length, const char* host, uint16_t port)
{
    if (!text)
        return 0;
    length &= 0xFFFF;
    const char* shown = host ? host : "";
    uint32_t ip = 0;
    if (!ZVParseIPv4(shown, &ip)) {
        // A name not known yet: this text goes (a keep-alive is sent again soon), the next one
        // finds the answer.
        const int found = ZVLookupName(shown, &ip);
        if (found == ZV_NAME_PENDING)
            return 0;
        if (found != ZV_NAME_FOUND) {
            CZVLogInterface::Log(2, "SIP stack: destination %s of a raw text does not resolve; it is not sent.", shown);
            return 0;
        }
    }
    if (PushOutgoing(text, length, ip, port)) {
        CZVLogInterface::LogText(4, text, length, "]", "Send to %s:%d \n%d Bytes Data:\n[", shown, port,
                                 (int)length);
        RawCopy(1, 0, 0, ip, port, text, length);
    }
    return 0;
}

void sip_group::OnSendFailed(uint32_t ip, uint16_t port, int error)
{
    ZVAPI::CMutexLock lock(m_failureMutex);
    if (m_failures.size() >= kMaxSendFailures) {
        if (m_failuresLost++ % 1000 == 0)
            CZVLogInterface::Log(2, "SIP stack: too many failed sends waiting to be reported; %llu not reported.",
                                 (unsigned long long)m_failuresLost);
        return;
    }
    m_failures.push_back(SendFailure{ip, port, error});
    m_hasFailures.store(true);
    RingIncoming();
}

bool sip_group::TakeSendFailures(std::vector<SendFailure>* out)
{
    if (!m_hasFailures.load())
        return false;
    ZVAPI::CMutexLock lock(m_failureMutex);
    out->swap(m_failures);
    m_failures.clear();
    m_hasFailures.store(false);
    return !out->empty();
}

void sip_group::SetSendFilter(ZVSIPSendFilter filter, void* user)
{
    ZVAPI::CMutexLock lock(m_filterMutex);
    m_filter = filter;
    m_filterUser = user;
}

bool sip_group::FilterSend(const char* data, uint32_t length, uint32_t ip, uint16_t port)
{
    ZVAPI::CMutexLock lock(m_filterMutex);
    return m_filter && m_filter(m_filterUser, data, length, ip, port);
}

void sip_group::RawCopy(int direction, uint32_t srcIp, uint16_t srcPort, uint32_t dstIp, uint16_t dstPort,
                        const char* data, uint32_t length)
{
    ZVSIPRawMessageHook hook = g_rawHook.load();
    if (!m_onMsg || !hook || length < 5 || length > 2047)
        return;
    char src[32] = "", dst[32] = "";
    if (direction == 0)
        ZVStrCopyN(src, sizeof(src), ZVInetNtoa(srcIp));
    ZVStrCopyN(dst, sizeof(dst), ZVInetNtoa(dstIp));
    hook(direction, src, direction == 0 ? srcPort : 0, dst, dstPort, data, (int)length);
}

int64_t sip_group::NowMs()
{
    ZVAPI::CMutexLock lock(m_dialogMutex);
    DWORD tick = GetTickCount();
    int32_t d = ZVTickDiff(tick, m_clockTick);
    // A tick count set back (a test resetting its offset) holds the clock; it never runs back.
    if (d > 0)
        m_clockMs += d;
    m_clockTick = tick;
    return m_clockMs;
}

int ZV_SIP_Open(sip_group** out)
{
    if (!out)
        return ZV_SIP_ERR_NULL_ARG;
    *out = new (std::nothrow) sip_group();
    return *out ? 0 : -1;
}

int ZV_SIP_Close(sip_group* stack)
{
    delete stack;
    return 0;
}

int ZV_SIP_Start(sip_group* stack) { return stack ? stack->Start() : ZV_SIP_ERR_NULL_HANDLE; }

int ZV_SIP_Stop(sip_group* stack) { return stack ? stack->Stop() : ZV_SIP_ERR_NULL_HANDLE; }

int ZV_SIP_GetConfig(sip_group* stack, zv_sip_transport_cfg* cfg)
{
    if (!stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    stack->GetConfig(cfg);
    return 0;
}

int ZV_SIP_SetConfig(sip_group* stack, const zv_sip_transport_cfg* cfg)
{
    if (!stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    stack->SetConfig(cfg);
    return 0;
}

int ZV_SIP_NextConnectionId(sip_group* stack, uint32_t* out)
{
    if (!stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    uint32_t id = stack->NextConnectionId();
    if (out)
        *out = id;
    return 0;
}

int ZV_SIP_Unsupported(void*) { return -1; }
int ZV_SIP_Unsupported2(void*, void*) { return -1; }

int ZV_SIP_SetParam(sip_group* stack, int32_t value)
{
    if (!stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    stack->m_param = value;
    return 0;
}

int ZV_SIP_GetParam(sip_group* stack, int32_t* value)
{
    if (!stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    if (value)
        *value = stack->m_param;
    return 0;
}

int ZV_SIP_SendText(sip_group* stack, const char* text, uint32_t length, const char* host, uint16_t port)
{
    if (!stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    return stack->SendText(text, length, host, port);
}
