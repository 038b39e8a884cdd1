#include "ZVSIPServer.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVObjectFactory.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPEventHandler.h"
#include "ZVSIPGroup.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProcess.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "ZVUDPSwitch.h"
#include "zvtick.h"
#include "zvwaker.h"

namespace ZVSIPAPI {

namespace {

// An integer key kept within [low, high]: a value outside is clamped and logged.
int ReadClamped(const char* key, int defaultValue, int low, int high)
{
    int value = CZVCfgInterface::GetInt(key, defaultValue);
    if (value < low || value > high) {
        int kept = value < low ? low : high;
        CZVLogInterface::Log(2, "%s = %d is outside %d..%d; %d is used", key, value, low, high, kept);
        return kept;
    }
    return value;
}

void ReadCodecList(const char* key, const char* defaultValue, int (&slots)[CZVSIPServer::kMaxCodecs])
{
    for (int& s : slots)
        s = -1;
    std::string text = CZVCfgInterface::GetString(key, defaultValue);
    int n = 0;
    size_t start = 0;
    while (start <= text.size() && n < CZVSIPServer::kMaxCodecs) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty())
            slots[n++] = atoi(item.c_str());
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

}  // namespace

CZVSIPServer::CZVSIPServer()
{
    SetThreadName("zv-sip");
    for (int& c : m_preferredAudio)
        c = -1;
    for (int& c : m_preferredVideo)
        c = -1;
    m_rtpStart = ReadClamped("zvsrv.sip.rtpstartrange", 28400, 1024, 65534);
    if (m_rtpStart & 1)
        m_rtpStart++;
    m_rtpEnd = ReadClamped("zvsrv.sip.rtpendrange", 30000, 1024, 65535);
    if (m_rtpStart >= m_rtpEnd)
        m_rtpEnd = m_rtpStart + 100 > 65535 ? 65535 : m_rtpStart + 100;
}

CZVSIPServer::~CZVSIPServer()
{
    // Owners stop and destroy first; this only frees what was left.
    Stop(-1);
    DestroyDxDSP();
    ReleaseRelayPairs();
    while (m_messages.GetCount() > 0) {
        auto* r = static_cast<zv_sip_pending_message*>(m_messages.RemoveAt(m_messages.GetCount() - 1));
        delete r->stored;
        delete r;
    }
    while (m_accounts.GetCount() > 0)
        delete static_cast<zv_sip_user_reg_profile*>(m_accounts.RemoveAt(m_accounts.GetCount() - 1));
    delete m_group;
    m_group = nullptr;
}

int64_t CZVSIPServer::Now() const
{
    // The precise clock, not time(): time() reads a clock that turns its second up to a kernel
    // tick late, which made the pass that waits for the next second wake again to find it turned.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec + m_clockOffset.load();
}

void CZVSIPServer::AdvanceClock(int64_t seconds)
{
    m_clockOffset += seconds;
    // The waiting pass works out the next second of the moved clock.
    GetServerLine().Wake();
}

void CZVSIPServer::OnStart()
{
    // The factory hands the handler out as its generic base.
    auto* handler = static_cast<ZVAPI::CZVEventHandler*>(ZVFactoryCreate(ZV_OBJ_EVENTHANDLER));
    m_eventHandler = dynamic_cast<CZVSIPEventHandler*>(handler);
    if (handler && !m_eventHandler) {
        CZVLogInterface::Log(1, "CZVSIPServer: the event handler made by the factory is no SIP event handler");
        ZVFactoryDestroy(ZV_OBJ_EVENTHANDLER, handler);
    }
}

void CZVSIPServer::OnStop()
{
    // The server thread's last step: event lines still waiting for their time leave now.
    if (m_eventHandler)
        m_eventHandler->SendDueLines(0, true);
    if (m_eventHandler)
        ZVFactoryDestroy(ZV_OBJ_EVENTHANDLER, static_cast<ZVAPI::CZVEventHandler*>(m_eventHandler));
    m_eventHandler = nullptr;
}

bool CZVSIPServer::Init()
{
    LoadRegClients();
    bool result = CZVServer::Init();
    m_group = new CZVSIPGroup();
    ReadStunServers();
    ReadSettings();
    if (m_settings.serverModel == 0)
        GetDxDSP(true, true);
    else
        LoadProxySites();
    return result;
}

void CZVSIPServer::ReadStunServers()
{
    bool found = false;
    for (int i = 0; i < kMaxStunServers; i++) {
        char key[64];
        if (i == 0)
            snprintf(key, sizeof(key), "zvsrv.sip.stun.server");
        else
            snprintf(key, sizeof(key), "zvsrv.sip.stun.server%d", i);
        if (CZVCfgInterface::HasKey(key)) {
            found = true;
            m_group->SetStunServer(i, CZVCfgInterface::GetString(key, ""));
        } else if (found) {
            m_group->SetStunServer(i, "");
            break;
        }
    }
}

void CZVSIPServer::ReadSettings()
{
    ZVSIPServerSettings& s = m_settings;
    m_group->SetUserAgent(CZVCfgInterface::GetString("zvsrv.sip.user.agent", "Ostrell-SIP-SDK"));
    m_group->SetUseNatAddress(CZVCfgInterface::GetInt("zvsrv.sip.use.nat.addr", 0) ? 1 : 0);
    m_group->SetPublicAddressSetting(CZVCfgInterface::GetString("zvsrv.sip.public.ip.in.rtp", ""));
    s.outboundViaType = CZVCfgInterface::GetInt("zvsrv.sip.outbound.via.type", 0);
    ZVStrCopyN(s.outboundViaProxy, sizeof(s.outboundViaProxy),
               CZVCfgInterface::GetString("zvsrv.sip.outbound.via.proxy", ""));
    ReadCodecList("zvsrv.sip.prefered.codec", "102,104,103,3,0,8", m_preferredAudio);
    ReadCodecList("zvsrv.sip.prefered.video.codec", "34,124,115", m_preferredVideo);
    s.amrMode = CZVCfgInterface::GetInt("zvsrv.sip.codec.amr.mode", 0);
    s.amrDtx = CZVCfgInterface::GetInt("zvsrv.sip.codec.amr.dtx", 0) ? 1 : 0;
    s.vadEnabled = CZVCfgInterface::GetInt("zvsrv.sip.vad.enabled", 0) ? 1 : 0;
    s.echoMode = CZVCfgInterface::GetInt("zvsrv.sip.echo.can.enabled", 3);
    s.denoiseEnabled = CZVCfgInterface::GetInt("zvsrv.sip.denoise.enabled", 1) ? 1 : 0;
    s.agcEnabled = CZVCfgInterface::GetInt("zvsrv.sip.agc.enabled", 0) ? 1 : 0;
    s.dxSessionProgress = CZVCfgInterface::GetInt("zvsrv.sip.dx.session.progress", 0) ? 1 : 0;
    s.serverModel = CZVCfgInterface::GetInt("zvsrv.sip.server.model", 1);
    const bool phone = s.serverModel == 0;
    s.jbMinDelay = ReadClamped("zvsrv.sip.jb.min.delay", 2, 0, 1000);
    s.jbMaxDelay = ReadClamped("zvsrv.sip.jb.max.delay", phone ? 10 : 25, 0, 1000);
    s.jbAdaptive = CZVCfgInterface::GetInt("zvsrv.sip.jb.adaptive", 0) ? 1 : 0;
    s.jbGetAllData = CZVCfgInterface::GetInt("zvsrv.sip.jb.get.all.data", phone ? 1 : 0) ? 1 : 0;
    // Both values are modes, not flags: the coding the audio hooks hand over (1-4; others give
    // empty frames), and the raw-audio events' coding (1 u-law, 2 A-law, 3 linear).
    s.onRtpPacket = CZVCfgInterface::GetInt("zvsrv.sip.on.rtp.packet", 0);
    s.onDxAudio = CZVCfgInterface::GetInt("zvsrv.sip.on.dx.audio", 0);
    s.onInVad = CZVCfgInterface::GetInt("zvsrv.sip.on.in.vad", 0) ? 1 : 0;
    s.onOutVad = CZVCfgInterface::GetInt("zvsrv.sip.on.out.vad", 0) ? 1 : 0;
    s.dtmfMethod = CZVCfgInterface::GetInt("zvsrv.sip.dtmf.method", 3);
    s.noAudioDuration = ReadClamped("zvsrv.sip.no.audio.duration", 2000, 0, 3600000);
    s.humanDetectMaxDb = CZVCfgInterface::GetInt("zvsrv.human.detect.max.db.level", 20);
    s.humanDetectMaxSound = CZVCfgInterface::GetInt("zvsrv.human.detect.max.sound.level", 100);
    s.speexComplexity = ReadClamped("zvsrv.sip.speex.complexity", 3, 0, 10);
    s.speexQuality = ReadClamped("zvsrv.sip.speex.quality", 8, 0, 10);
    s.dynMapRtp = CZVCfgInterface::GetInt("zvsrv.sip.dyn.map.rtp", 1) ? 1 : 0;
    s.dynCheckRemoteRtp = CZVCfgInterface::GetInt("zvsrv.sip.dyn.check.remote.rtp", 1) ? 1 : 0;
    s.usePreferCodecInOk = CZVCfgInterface::GetInt("zvsrv.sip.use.prefer.codec.in.ok", 0) ? 1 : 0;
    s.defaultDtmfPayload = ReadClamped("zvsrv.sip.default.dtmf.payload", 101, 96, 127);
    s.rtpPoll = CZVCfgInterface::GetInt("zvsrv.sip.rtp.poll", 1) ? 1 : 0;
    s.proxyMaxUserRegExpire = ReadClamped("zvsrv.sip.proxy.max.user.reg.expire", 3600, 1, 86400 * 7);
    s.keepAliveMsg = CZVCfgInterface::GetInt("zvsrv.sip.keep.alive.msg", 1) ? 1 : 0;
    s.remoteContactFromRing = CZVCfgInterface::GetInt("zvsrv.sip.get.remote.contact.from.ring", 0) ? 1 : 0;
    s.toTagFromRingForCancel = CZVCfgInterface::GetInt("zvsrv.sip.get.totag.from.ring.for.cancel", 1) ? 1 : 0;
    ZVStrCopyN(m_sipAddressSetting, sizeof(m_sipAddressSetting), CZVCfgInterface::GetString("zvsrv.sip.ip.address", ""));
    // Port 0 asks the system for a free port (tests); anything outside 0..65535 is refused.
    m_sipPortSetting = CZVCfgInterface::GetInt("zvsrv.sip.ip.port", 5060);
    if (m_sipPortSetting < 0 || m_sipPortSetting > 65535) {
        CZVLogInterface::Log(1, "zvsrv.sip.ip.port = %d is not a port; 5060 is used", m_sipPortSetting);
        m_sipPortSetting = 5060;
    }
}

int CZVSIPServer::GetBoardsPerServer() { return CZVCfgInterface::GetInt("zvsrv.sip.boardnum.per.server", 1); }

int CZVSIPServer::OpenSIP()
{
    if (!m_group)
        return 0;
    int r = m_group->Open();
    if (r != 0) {
        CZVLogInterface::Log(1, "Error: ZV_SIP_Open failed (error code:%d)", r);
        return 0;
    }
    // Received records and failed sends ring the line the server's pass waits on.
    if (sip_group* stack = m_group->GetStack())
        stack->SetIncomingLine(&GetServerLine());
    r = m_group->CreateEventQueue();
    if (r != 0) {
        if (r == -1)
            CZVLogInterface::Log(1, "CZVSIPGroup::CreateEventQueue error!");
        else if (r == -2)
            CZVLogInterface::Log(1, "ZV_QUEUE_Create failed (error code:%d)", r);
        else {
            CZVLogInterface::Log(1, "ZV_QUEUE_Attach failed (error code:%d)", r);
            m_group->DestroyEventQueue();
        }
        m_group->Close();
        return 0;
    }
    zv_sip_transport_cfg cfg{};
    m_group->GetConfig(&cfg);
    if (m_sipAddressSetting[0])
        ZVStrCopyN(cfg.local_address, sizeof(cfg.local_address), m_sipAddressSetting);
    cfg.local_port = (uint16_t)m_sipPortSetting;
    CZVLogInterface::Log(4, "SIP Server IP Address:%s", cfg.local_address);
    CZVLogInterface::Log(4, "SIP Server IP Port:%d", (int)cfg.local_port);
    if (cfg.local_port != 0 && !ZVIsUdpPortFree(cfg.local_port, cfg.local_address)) {
        CZVLogInterface::Log(1, "Error: SIP UDP Port(%d) is used by other applications already.", (int)cfg.local_port);
        return 0;
    }
    if (m_group->SetConfig(&cfg) != 0)
        return 0;
    for (int i = 0; i < ZVGetLocalAddressCount(); i++)
        CZVLogInterface::Log(4, "Detected Local IP address: %s", ZVGetLocalAddress(i));
    r = m_group->Start();
    if (r == 0)
        return 1;
    CZVLogInterface::Log(1, "Error: CZVSIPGroup::Start failed (%d)", r);
    m_group->DestroyEventQueue();
    m_group->Close();
    return 0;
}

void CZVSIPServer::CloseSIP()
{
    if (!m_group)
        return;
    int r = m_group->Stop();
    if (r != 0)
        CZVLogInterface::Log(1, "Error: CZVSIPGroup::Stop failed (%d)", r);
    r = m_group->DestroyEventQueue();
    if (r == -1)
        CZVLogInterface::Log(1, "Error: CZVSIPGroup::DestroyEventQueue failed (%d)", r);
    else if (r == -2)
        CZVLogInterface::Log(1, "Error: ZV_SIP_Detach failed (%d)", r);
    else if (r == -3)
        CZVLogInterface::Log(1, "Error: ZV_QUEUE_Destroy failed (%d)", r);
    r = m_group->Close();
    if (r != 0)
        CZVLogInterface::Log(1, "Error: ZV_SIP_Close failed (%d)", r);
}

bool CZVSIPServer::StartAll()
{
    {
        ZVAPI::CMutexLock lock(GetServerMutex());
        if (!OpenSIP())
            return false;
    }
    m_switchStarted = ZVSwitchServerStart();
    BuildRelayPairs();
    bool result = CZVServer::StartAll();
    m_started = true;
    // The pass begins its pump and its once-a-second passes now, not at the end of its idle wait.
    GetServerLine().Wake();
    return result;
}

void CZVSIPServer::BuildRelayPairs()
{
    ReleaseRelayPairs();
    int count = CZVCfgInterface::GetInt("zvsrv.sip.udp.switch.group", 0);
    const int nat = GetNATType();
    if (count != 0 && nat != 0 && nat != 2)
        count = 0;
    const int channels = GetChannelCount();
    // Every pair takes 4 ports after the channels' own; what does not fit below 65535 is refused.
    const int room = (65534 - (m_rtpStart + 4 * channels)) / 4;
    if (count < 0 || count > (room > 0 ? room : 0)) {
        int kept = count < 0 ? 0 : (room > 0 ? room : 0);
        CZVLogInterface::Log(2, "zvsrv.sip.udp.switch.group = %d does not fit the ports after %d; %d pairs are made",
                             count, m_rtpStart + 4 * channels, kept);
        count = kept;
    }
    ZVAPI::CMutexLock lock(m_relayMutex);
    m_relayCount = count;
    m_relayPorts.assign((size_t)count * 2, 0);
    m_relayUsed.assign((size_t)count, 0);
    m_relayGroups.assign((size_t)count, nullptr);
    m_relayPortText[0] = '\0';
    for (int i = 0; i < count; i++) {
        const int local[2] = {m_rtpStart + 4 * (channels + i), m_rtpStart + 4 * (channels + i) + 2};
        for (int k = 0; k < 2; k++) {
            int port = local[k];
            if (nat == 2) {
                char address[256] = "";
                int mapped = local[k];
                if (m_group && m_group->GetStunServer(0, address, sizeof(address), &mapped) == 1 && mapped > 0 &&
                    mapped <= 65535)
                    port = mapped;
            }
            m_relayPorts[(size_t)i * 2 + k] = (uint16_t)port;
            size_t used = strlen(m_relayPortText);
            snprintf(m_relayPortText + used, sizeof(m_relayPortText) - used, "-%d", port);
        }
        ZVSwitchGroup* g = ZVSwitchGroupOpen();
        m_relayGroups[(size_t)i] = g;
        if (g) {
            ZVSwitchGroupAddItem(g, nullptr, local[0], nullptr, 0, -1, -1);
            ZVSwitchGroupAddItem(g, nullptr, local[1], nullptr, 0, -1, -1);
        }
    }
}

void CZVSIPServer::ReleaseRelayPairs()
{
    ZVAPI::CMutexLock lock(m_relayMutex);
    for (ZVSwitchGroup* g : m_relayGroups)
        if (g)
            ZVSwitchGroupClose(g);
    m_relayGroups.clear();
    m_relayPorts.clear();
    m_relayUsed.clear();
    m_relayCount = 0;
}

int CZVSIPServer::TakeRelayPorts(uint16_t* first, uint16_t* second)
{
    ZVAPI::CMutexLock lock(m_relayMutex);
    for (int i = 0; i < m_relayCount; i++) {
        if (m_relayUsed[(size_t)i])
            continue;
        m_relayUsed[(size_t)i] = 1;
        if (first)
            *first = m_relayPorts[(size_t)i * 2];
        if (second)
            *second = m_relayPorts[(size_t)i * 2 + 1];
        if (m_relayGroups[(size_t)i])
            ZVSwitchGroupSetSwitching(m_relayGroups[(size_t)i], false);
        return i;
    }
    return -1;
}

void CZVSIPServer::FreeRelayPorts(int index)
{
    ZVAPI::CMutexLock lock(m_relayMutex);
    if (index < 0 || index >= m_relayCount)
        return;
    m_relayUsed[(size_t)index] = 0;
    if (m_relayGroups[(size_t)index])
        ZVSwitchGroupSetSwitching(m_relayGroups[(size_t)index], false);
}

ZVSwitchGroup* CZVSIPServer::GetRelayGroup(int index) const
{
    return index >= 0 && index < (int)m_relayGroups.size() ? m_relayGroups[(size_t)index] : nullptr;
}

// The pass: the server's queued events, then under the server mutex the stack's event pump and,
// when the server's second turned, the once-a-second passes. It then waits on the server's line
// until a received record, a failed send or a posted event rings it, the stack's dialog check
// falls due (a second of the stack clock, while its table holds anything), or the server's next second
// begins, whichever comes
// first; with work left in the stack it passes again at once.
bool CZVSIPServer::RunOnce()
{
    ZVWaker& line = GetServerLine();
    // Cleared before anything is read: what arrives from here on rings the line again. A wait
    // that a ring ended has cleared it already (and a ring whose write comes late is found by the
    // next wait's poll), so only a ring since then costs a read here.
    if (line.IsRung())
        line.Clear();
    ProcessEvents();
    bool pending = false;
    bool running = false;
    int64_t checkMs = -1;
    uint64_t linesDueUs = 0;
    {
        ZVAPI::CMutexLock lock(GetServerMutex());
        sip_group* stack = m_group ? m_group->GetStack() : nullptr;
        if (m_started && stack) {
            running = true;
            // The answers of the pass leave together when it ends.
            sip_send_hold hold(stack);
            if (m_eventHandler) {
                m_eventHandler->PollSIPEvents(m_group);
                linesDueUs = m_eventHandler->LinesDueUs();
            }
            const int64_t now = Now();
            if (now != m_lastSecond) {
                m_lastSecond = now;
                RegistrationPass(now);
                SubscriptionPass(now);
                ProxyUsersPass(now);
                ProxySessionsPass(now);
            }
            if (CSIPProcessThread* queue = m_group->GetQueue()) {
                if (m_eventHandler)
                    pending = queue->HasPendingWork();
                // An empty dialog table has nothing for the check: the next second's pass (at
                // most a second away) pulls, and so checks, again.
                checkMs = queue->HasNothingToCheck() ? -1 : queue->MsUntilCheck();
            }
        }
    }
    if (pending || IsStopRequested())
        return true;
    const uint64_t nowUs = ZVMonotonicUs();
    uint64_t deadline = nowUs + (uint64_t)m_idleWaitMs * 1000u;
    // Event lines waiting for their time are sent by a later pass: the wait ends then.
    if (linesDueUs != 0)
        deadline = std::min(deadline, linesDueUs);
    if (checkMs >= 0 && checkMs < (int64_t)m_idleWaitMs)
        deadline = std::min(deadline, ZVDueDeadlineUs(nowUs, (DWORD)checkMs));
    if (running)
        deadline = std::min(deadline, nowUs + MicrosUntilNextSecond());
    if (deadline <= nowUs)
        return true;
    if (line.WaitUntilUs(deadline))
        m_wakesByWork.fetch_add(1, std::memory_order_relaxed);
    m_late.Check(deadline, ZVMonotonicUs());
    return true;
}

uint64_t CZVSIPServer::MicrosUntilNextSecond() const
{
    // The server's seconds come from the same clock (Now): the wait ends just past the turn, and a
    // second found not yet turned (a clock stepped back) is looked at again a millisecond later.
    constexpr int64_t kTurnSlackUs = 200;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t nowUs = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    const int64_t turnUs = (m_lastSecond + 1 - m_clockOffset.load()) * 1000000;
    const int64_t left = turnUs + kTurnSlackUs - nowUs;
    if (left <= 0)
        return 1000;
    return (uint64_t)left;
}

bool CZVSIPServer::StopAll()
{
    ReleaseRelayPairs();
    int sent = 0;
    {
        ZVAPI::CMutexLock lock(GetServerMutex());
        for (int i = 0; i < m_accounts.GetCount(); i++)
            if (UnregisterAccount(i))
                sent++;
    }
    if (sent > 0) {
        // Let the unregistrations leave (and their answers arrive) before the stack closes.
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < 2500)
            ZVSleep(20);
    }
    m_started = false;
    {
        // A pump pass still running works on the channels that the boards stop next.
        ZVAPI::CMutexLock lock(GetServerMutex());
    }
    bool result = CZVServer::StopAll();
    {
        ZVAPI::CMutexLock lock(GetServerMutex());
        CloseSIP();
    }
    if (m_switchStarted)
        ZVSwitchServerStop();
    m_switchStarted = false;
    return result;
}

int CZVSIPServer::DestroyAll()
{
    {
        ZVAPI::CMutexLock lock(GetServerMutex());
        while (m_messages.GetCount() > 0)
            DropMessage(m_messages.GetCount() - 1, 0, nullptr);
        while (m_accounts.GetCount() > 0)
            delete static_cast<zv_sip_user_reg_profile*>(m_accounts.RemoveAt(m_accounts.GetCount() - 1));
        DestroyProxySites();
        delete m_group;
        m_group = nullptr;
    }
    DestroyDxDSP();
    return CZVServer::DestroyAll();
}

int CZVSIPServer::CheckMaxForwards(sip_msg* request, uint32_t connId)
{
    if (!request || !m_group)
        return -1;
    if (!request->HasIEValue(ZV_IE_SIP_REQUEST_LINE_URI, 0) || !request->HasIEValue(ZV_IE_SIP_TO, 0) ||
        !request->HasIEValue(ZV_IE_SIP_FROM, 0)) {
        m_group->SIP_SendResponse(request, connId, "400", "Bad Request");
        return -1;
    }
    const char* hops = request->FindIEValue(ZV_IE_SIP_MAX_FORWARDS);
    if (!hops) {
        CZVLogInterface::Log(2, "There is no Max-Forwards head in SIP request.");
        return 0;
    }
    if (atoi(hops) <= 0) {
        m_group->SIP_SendResponse(request, connId, "483", "Too Many Hops");
        return -1;
    }
    return 0;
}

void CZVSIPServer::GetDxBufferLengths(int* play, int* record)
{
    if (play)
        *play = ReadClamped("zvsrv.dx.play.buf.len", 640, 80, 64000);
    if (record)
        *record = ReadClamped("zvsrv.dx.record.buf.len", 80, 80, 64000);
}

const char* CZVSIPServer::GetPlayAGCLevel() { return CZVCfgInterface::GetString("zvsrv.dx.play.agc.level", ""); }

const char* CZVSIPServer::GetCaptureAGCLevel() { return CZVCfgInterface::GetString("zvsrv.dx.capture.agc.level", ""); }

void CZVSIPServer::SetSIPAddress(CZVSIPGroup* group, const char* address, int port)
{
    if (!group || !address || !*address || port <= 0 || port > 65535)
        return;
    group->SetPublicAddress(address, (uint16_t)port);
    if (ZVIsLocalAddress(address)) {
        group->SetBehindNat(false);
        group->SetUseNatAddress(1);
        // Our own interface faces the peers: every call announces it for its media too.
        for (int i = 0; i < GetChannelCount(); i++)
            if (CZVChannel* ch = GetChannelByIndex(i))
                if (auto* call = dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl()))
                    call->SetRealRTPAddress(address);
    } else {
        group->SetBehindNat(true);
        group->SetUseNatAddress(0);
    }
}

namespace {

// A dialog that a new INVITE may replace: confirmed, and not on its way out.
bool IsLiveDialog(int subState)
{
    return subState == ZV_SIPSUB_CONNECTED ||
           (subState >= ZV_SIPSUB_REINVITE_ANSWERED && subState <= ZV_SIPSUB_RESUME_ANSWERED);
}

// How long another channel's mutex is tried while the caller may hold its own: long enough for a
// busy call to finish what it does, short enough that two calls trying each other both go on.
constexpr int32_t kReplacesLockMs = 200;

}  // namespace

CZVChannel* CZVSIPServer::FindChannelByReplaces(const char* callId, const char* toTag, const char* fromTag,
                                                const CZVChannel* except, uint32_t* connId)
{
    if (connId)
        *connId = 0;
    if (!callId || !*callId || !toTag || !*toTag || !fromTag || !*fromTag)
        return nullptr;
    for (int i = 0; i < GetChannelCount(); i++) {
        CZVChannel* ch = GetChannelByIndex(i);
        if (!ch || ch == except)
            continue;
        auto* call = dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl());
        // Connection id and status are atomics: calls without a dialog are passed over unlocked.
        if (!call || call->GetCallID() == 0 || call->GetCallStatus() == ZV_CALL_IDLE)
            continue;
        if (!ch->GetChannelMutex()->Lock(kReplacesLockMs)) {
            CZVLogInterface::Log(2, "Replaces: CH%d stayed busy; its call is not compared", ch->GetGlobalIndex());
            continue;
        }
        const char* ours = call->GetOutgoing() ? call->GetFromTag() : call->GetToTag();
        const char* theirs = call->GetOutgoing() ? call->GetToTag() : call->GetFromTag();
        const bool match = IsLiveDialog(call->GetSubState()) && strcmp(call->GetSIPCallID(), callId) == 0 &&
                           strcmp(ours, toTag) == 0 && strcmp(theirs, fromTag) == 0;
        const uint32_t id = (uint32_t)call->GetCallID();
        ch->GetChannelMutex()->Unlock();
        if (match) {
            if (connId)
                *connId = id;
            return ch;
        }
    }
    return nullptr;
}

int CZVSIPServer::GetNATType() { return m_group ? m_group->GetNatType() : -1; }

const char* CZVSIPServer::GetSIPAddress() { return m_group ? m_group->GetPublicAddress() : ""; }

WORD CZVSIPServer::GetSIPPort() { return m_group ? m_group->GetPublicPort() : 0; }

}  // namespace ZVSIPAPI
