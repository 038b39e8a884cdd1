#include "ZVRTPSession.h"

#include "ZVLog.h"
#include "ZVRTPAppSession.h"
#include "ZVString.h"
#include "zvtick.h"
#include "zvmediapath.h"

namespace ZVRTP {

namespace {

// Senders a call's session keeps statistics for: its one peer, and the few streams a peer that
// changes its SSRC (a transfer, a media server taking over) leaves behind until they time out.
// Packets of further senders are still received, only not reported on.
constexpr size_t kCallSources = 8;

// Received packets a call's session queues between two media ticks, which take them all: more
// than a second of 20 ms packets, far beyond what the jitter buffer behind it keeps. (The
// library's default, 256, sizes the queue and the records' lists for any use.)
constexpr size_t kCallQueuedPackets = 64;

// A dotted quad that names one host: not the "any" and not the broadcast address.
bool ParseHostAddress(const char* text, uint32_t& ip)
{
    uint32_t value;
    if (!ZVRTPParseDottedQuad(text, value) || value == 0 || value == 0xFFFFFFFFu)
        return false;
    ip = value;
    return true;
}

}  // namespace

ZVRTPSession::ZVRTPSession() : m_app(new ZVRTPAppSession(this)), m_startTick(GetTickCount()) {}

ZVRTPSession::~ZVRTPSession()
{
    m_app->Destroy();
    delete m_app;
}

void ZVRTPSession::SetOwner(CZVSIPAPICC* call, ZVSIPAPI::CZVSIPServer* server)
{
    m_call = call;
    m_server = server;
}

void ZVRTPSession::SetRemoteAddress(const char* address)
{
    m_remoteAddress[0] = '\0';
    ZVStrCopyN(m_remoteAddress, sizeof(m_remoteAddress), address);
}

DWORD ZVRTPSession::TimestampRateForPayload(int payloadType)
{
    switch (payloadType & 0xFF) {
    case 6:
        return 16000;
    case 10:
    case 11:
        return 44100;
    case 14:
    case 25:
    case 26:
    case 28:
    case 31:
    case 32:
    case 33:
    case 34:
        return 90000;
    case 16:
        return 11025;
    case 17:
        return 22050;
    default:
        return 8000;
    }
}

bool ZVRTPSession::Create()
{
    CRTPSessionParams p;
    p.acceptOwnPackets = m_acceptOwnPackets;
    p.usePollThread = m_usePollThread;
    p.timestampRate = TimestampRateForPayload(m_payloadType);
    uint32_t bindIp = 0;
    if (m_localAddress[0] && ZVRTPParseDottedQuad(m_localAddress, bindIp))
        p.bindIp = bindIp;
    p.port = m_localPort;
    p.payloadType = (uint8_t)(m_payloadType & 0x7F);
    p.marker = m_marker;
    p.timestampIncrement = m_timestampIncrement;
    p.ssrc = m_ssrc;
    p.maxSources = kCallSources;
    p.receiveQueueLimit = kCallQueuedPackets;

    int r = m_app->Create(p);
    m_localPortFailed = r != ZV_RTP_OK;
    if (r != ZV_RTP_OK) {
        CZVLogInterface::Log(1, "ZVRTPSession::Create: cannot open RTP port %u (%d)", m_localPort, r);
        return false;
    }
    uint32_t remote;
    if (!ParseHostAddress(m_remoteAddress, remote)) {
        CZVLogInterface::Log(1, "ZVRTPSession::Create: remote address [%s] is not a host address", m_remoteAddress);
        m_app->Destroy();
        return false;
    }
    r = m_app->AddDestination(CRTPAddress{remote, m_remotePort});
    if (r != ZV_RTP_OK) {
        CZVLogInterface::Log(1, "ZVRTPSession::Create: cannot send to %s:%u (%d)", m_remoteAddress, m_remotePort, r);
        m_app->Destroy();
        return false;
    }
    m_ssrc = m_app->GetSSRC();
    m_startTick = GetTickCount();
    return true;
}

ZV_MEDIA_PATH int ZVRTPSession::ProcessIncoming(uint64_t* passUs)
{
    if (passUs)
        *passUs = 0;
    if (!m_app->IsCreated())
        return 0;
    // Without a poll thread the tick's receive pass reads first; the library holds its locks once
    // for the reading and the deliveries.
    m_app->TakePackets(!m_usePollThread, &ZVRTPSession::DeliverPacket, this, passUs);
    return 0;
}

ZV_MEDIA_PATH void ZVRTPSession::DeliverPacket(void* context, const CRTPPacket& packet)
{
    auto* session = static_cast<ZVRTPSession*>(context);
    ZVRTPPacket wrapped(&packet);
    session->OnRTPPacket(&wrapped, session->m_deliveredSender.Of(packet.Sender().ip), packet.Sender().port);
}

int ZVRTPSession::Poll() { return m_app->Poll(); }

int ZVRTPSession::SetDestination(const char* address, WORD port)
{
    uint32_t ip;
    if (!m_app->IsCreated() || !ParseHostAddress(address, ip))
        return -1;
    return m_app->AddDestination(CRTPAddress{ip, port});
}

void ZVRTPSession::ClearDestinations()
{
    if (m_app->IsCreated())
        m_app->ClearDestinations();
}

ZV_MEDIA_PATH int ZVRTPSession::Send(const void* payload, int length, int repeat, uint64_t nowUs)
{
    if (!m_app->IsCreated())
        return ZV_RTPSESSION_NOT_CREATED;
    if (length < 0)
        return ZV_RTP_ERR_INVALID_PARAM;
    // SendEx's steps without its second look at the session: once a frame.
    return m_app->SendPacket(payload, (size_t)length, (uint8_t)(m_payloadType & 0x7F), m_marker, m_timestampIncrement,
                             repeat, nowUs);
}

ZV_MEDIA_PATH int ZVRTPSession::SendEx(const void* payload, int length, BYTE payloadType, bool marker, DWORD timestampIncrement,
                         int repeat)
{
    if (!m_app->IsCreated())
        return ZV_RTPSESSION_NOT_CREATED;
    if (length < 0)
        return ZV_RTP_ERR_INVALID_PARAM;
    return m_app->SendPacket(payload, (size_t)length, payloadType, marker, timestampIncrement, repeat);
}

bool ZVRTPSession::Stop()
{
    m_app->Stop(nullptr);
    return true;
}

bool ZVRTPSession::ResetStopped()
{
    if (!m_app->ResetStopped())
        return false;
    m_call = nullptr;
    m_server = nullptr;
    m_payloadType = 0;
    m_timestampIncrement = 160;
    m_marker = false;
    m_usePollThread = true;
    m_acceptOwnPackets = false;
    m_localPortFailed = false;
    m_deliveredSender = CRTPAddressText();
    m_keepSSRC = 0;
    m_ssrc = 0;
    m_localPort = 0;
    m_remotePort = 0;
    m_localAddress[0] = '\0';
    m_remoteAddress[0] = '\0';
    m_startTick = GetTickCount();
    return true;
}

DWORD ZVRTPSession::GetElapsedMs() const { return GetTickCount() - m_startTick.load(); }

bool ZVRTPSession::IsCreated() const { return m_app->IsCreated(); }

DWORD ZVRTPSession::GetSSRC() const { return m_app->IsCreated() ? m_app->GetSSRC() : m_ssrc; }

WORD ZVRTPSession::GetBoundPort() const { return m_app->IsCreated() ? m_app->GetLocalPort() : 0; }

}  // namespace ZVRTP
