// The SIP call control's record: construction, reset, the accessor slots, the settings it reads,
// received messages bound to the call, the route set and the remote target.
#include "ZVSIPAPICC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVSIPAccount.h"
#include "ZVSIPAddress.h"
#include "ZVSIPEvent.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPMessageUtil.h"
#include "ZVSIPProcess.h"
#include "ZVSIPServer.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "ZVTextUtil.h"
#include "ZVToneControl.h"

namespace {

WORD PortOr5060(int port) { return (WORD)(port > 0 && port <= 65535 ? port : 5060); }

// Splits "host[:port]" into host and port (5060 when absent or out of range); false when the host
// is empty or does not fit.
bool SplitHostPort(const char* text, char* host, size_t hostSize, WORD* port)
{
    if (!text || !*text)
        return false;
    const char* colon = strrchr(text, ':');
    size_t n = colon ? (size_t)(colon - text) : strlen(text);
    if (n == 0 || n >= hostSize)
        return false;
    memcpy(host, text, n);
    host[n] = '\0';
    *port = PortOr5060(colon ? atoi(colon + 1) : 0);
    return true;
}

}  // namespace

CZVSIPAPICC::CZVSIPAPICC()
{
    ZVCodec_SetDefaultAudioInfo(m_audioCodec);
    ZVCodec_SetDefaultVideoInfo(m_videoCodec);
    CreateMediaResources();
    m_lookupSink->cc = this;
}

CZVSIPAPICC::~CZVSIPAPICC()
{
    // A name lookup that ends from now on finds no call to go on with.
    {
        std::lock_guard<std::mutex> hold(m_lookupSink->mutex);
        m_lookupSink->cc = nullptr;
    }
    // The timer's callback must not run into a half-destroyed object.
    DeleteTimer();
    // Nor the media clock: the call leaves its DSP before any of its parts goes (the DSP
    // application's own leaving comes only after the call-control base is gone).
    if (CZVDSP* dsp = CZVSIPDSPApp::GetDSP())
        dsp->RemoveApp(this);
    // Nor the RTP hooks and the tick.
    FreeMediaResources();
    FreeAudioServices();
    FreeIncomingMessage();
    RememberInvite(nullptr);
    ResetRoutes();
    delete m_manualAddress;
}

ZVSIPAPI::CZVSIPServer* CZVSIPAPICC::GetSIPServer() const
{
    return dynamic_cast<ZVSIPAPI::CZVSIPServer*>(ZVGetServer());
}

ZVSIPAPI::CZVSIPGroup* CZVSIPAPICC::GetGroup() const
{
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    return server ? server->GetGroup() : nullptr;
}

void CZVSIPAPICC::ResetCallInfo()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    CZVCallControl::ResetCallInfo();
    m_packetTime = 20;
    const int ch = GetChannelIndex();
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    const char* stackAddress = server ? server->GetSIPAddress() : "";
    const int stackPort = server ? server->GetSIPPort() : 0;
    snprintf(m_ownContact, sizeof(m_ownContact), "<sip:VUVUZUVAZA-CH%d@%s:%d>", ch < 0 ? 0 : ch, stackAddress,
             stackPort);
    m_remoteContact[0] = '\0';
    m_remoteSIPHost[0] = '\0';
    m_remoteSIPPort = 5060;
    m_remoteRTPAddress[0] = '\0';
    m_remoteRTPPort = 0;
    m_remoteVideoAddress[0] = '\0';
    m_remoteVideoPort = 0;
    m_calleeLookup = 0;
    SetCallStatus(ZV_CALL_IDLE);
    m_subState = ZV_SIPSUB_IDLE;
    SetCallID(0);
    m_authKind = 0;
    m_direction = ZV_DIR_SENDRECV;
    m_videoDirection = ZV_DIR_SENDRECV;
    m_dtmfPayload = -1;
    snprintf(m_dtmfEvents, sizeof(m_dtmfEvents), "0-16");
    m_dtmfUnusable = 0;
    m_ilbc20OfferedPayload = -1;
    m_remoteVAD = 0;
    memset(m_vadState, 0, sizeof(m_vadState));
    m_ssrc = 0;
    ResetRTPPeer();
    m_keepAliveTicks = 0;
    m_extraPolls = 0;
    m_sdpSessionId[0] = '\0';
    m_sdpSessionVersion[0] = '\0';
    m_outgoing = 0;
    m_fromText[0] = m_toText[0] = '\0';
    m_byeAfterAck = 0;
    m_pairedChannel = -1;
    ForgetOutgoingCall();
    if (m_ownerChannel)
        if (CZVToneControl* tone = m_ownerChannel->GetToneControl())
            tone->DisableDetect();
    StopCallTimer();
    ResetRoutes();
    RememberInvite(nullptr);
}

void CZVSIPAPICC::OnStateIdle() { CZVCallControl::OnStateIdle(); }

// --- slots of this record ---

void CZVSIPAPICC::OnAnswered()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // Only an INVITE still waiting for its answer can be answered: a call that a time-out or a
    // hang-up already took down stays down.
    const int s = m_subState;
    if (s != ZV_SIPSUB_INVITE_SENT && s != ZV_SIPSUB_TRYING_RECEIVED && s != ZV_SIPSUB_RINGING_RECEIVED &&
        s != ZV_SIPSUB_PROGRESS_RECEIVED) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "Answer in sub-state %d ignored", s);
        return;
    }
    StopCallTimer();
    CZVCallControl::OnAnswered();
}

void CZVSIPAPICC::AutoAnswer()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!m_replacesCallId[0]) {
        CZVCallControl::AutoAnswer();
        return;
    }
    if (AcceptCall())
        SetCallStatus(ZV_CALL_CONNECTING);
}

int CZVSIPAPICC::ReleaseResources()
{
    // Deleting the timer waits for a callback that may be running, and that callback takes the
    // channel mutex: never delete it while holding that mutex.
    DeleteTimer();
    m_timerCreated = 0;
    SetOutOfService();
    ZVAPI::CMutexLock lock(GetChannelMutex());
    FreeIncomingMessage();
    return 1;
}

int CZVSIPAPICC::GetLastCode() { return m_lastCode; }
const char* CZVSIPAPICC::GetLastText() { return m_lastText; }
const char* CZVSIPAPICC::GetRemoteSIPAddress() { return m_remoteSIPHost; }
WORD CZVSIPAPICC::GetRemoteSIPPort() { return m_remoteSIPPort; }
const char* CZVSIPAPICC::GetRemoteRTPAddress() { return m_remoteRTPAddress; }
WORD CZVSIPAPICC::GetRemoteRTPPort() { return m_remoteRTPPort; }
const char* CZVSIPAPICC::GetRemoteContact() { return m_remoteContact; }
const char* CZVSIPAPICC::GetRemoteVideoAddress() { return m_remoteVideoAddress; }
WORD CZVSIPAPICC::GetRemoteVideoPort() { return m_remoteVideoPort; }

int CZVSIPAPICC::IsAutoAnswer() { return CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.answercall", 0); }
int CZVSIPAPICC::IsAutoAccept() { return CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.acceptcall", 1); }
int CZVSIPAPICC::IsAutoRing() { return CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.ringcall", 1); }
int CZVSIPAPICC::IsDoNotDisturb() { return CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.dnd", 0); }

int CZVSIPAPICC::SetSIPRTPAddress(const char* sipAddress, const char* rtpAddress)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    const bool haveSip = sipAddress && *sipAddress, haveRtp = rtpAddress && *rtpAddress;
    if (!haveSip && !haveRtp) {
        delete m_manualAddress;
        m_manualAddress = nullptr;
        return 1;
    }
    auto* record = new ZVSIPManualAddress{};
    if (haveSip) {
        if (!SplitHostPort(sipAddress, record->sipHost, sizeof(record->sipHost), &record->sipPort)) {
            Log(2, "SetSIPRTPAddress: unusable SIP address [%s]", sipAddress);
            delete record;
            return 0;
        }
        Log(4, "Set SIP address %s:%d", record->sipHost, (int)record->sipPort);
    }
    if (haveRtp) {
        const char* colon = strrchr(rtpAddress, ':');
        size_t n = colon ? (size_t)(colon - rtpAddress) : strlen(rtpAddress);
        int port = colon ? atoi(colon + 1) : 0;
        if (n == 0 || n >= sizeof(record->rtpHost) || port < 0 || port > 65535) {
            Log(2, "SetSIPRTPAddress: unusable RTP address [%s]", rtpAddress);
            delete record;
            return 0;
        }
        memcpy(record->rtpHost, rtpAddress, n);
        record->rtpHost[n] = '\0';
        record->rtpPort = (WORD)port;
        Log(4, "Set RTP address %s:%d", record->rtpHost, (int)record->rtpPort);
    }
    delete m_manualAddress;
    m_manualAddress = record;
    return 1;
}


void CZVSIPAPICC::SetLocalSIP(const char* address, WORD port)
{
    ZVStrCopyN(m_localSIPAddress, sizeof(m_localSIPAddress), address ? address : "");
    m_localSIPPort = port;
}

void CZVSIPAPICC::SetRemoteSIP(const char* host, WORD port)
{
    ZVStrCopyN(m_remoteSIPHost, sizeof(m_remoteSIPHost), host ? host : "");
    m_remoteSIPPort = port ? port : 5060;
}

void CZVSIPAPICC::SetRemoteRTP(const char* address, WORD port)
{
    ZVStrCopyN(m_remoteRTPAddress, sizeof(m_remoteRTPAddress), address ? address : "");
    m_remoteRTPPort = port;
}

void CZVSIPAPICC::SetDialogParties(const char* from, const char* to)
{
    ZVStrCopyN(m_fromText, sizeof(m_fromText), from ? from : "");
    ZVStrCopyN(m_toText, sizeof(m_toText), to ? to : "");
}

const char* CZVSIPAPICC::OurPartyText() const
{
    if (m_fromText[0] || m_toText[0])
        return m_outgoing ? m_fromText : m_toText;
    return m_outgoing ? m_caller : m_callee;
}

const char* CZVSIPAPICC::PeerPartyText() const
{
    if (m_fromText[0] || m_toText[0])
        return m_outgoing ? m_toText : m_fromText;
    return m_outgoing ? m_callee : m_caller;
}

void CZVSIPAPICC::SetReason(int code, const char* text)
{
    SetEndCode(code);
    SetEndDescription(text);
}

// --- received messages ---

void CZVSIPAPICC::FreeIncomingMessage()
{
    if (!m_pending)
        return;
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    int r = group ? group->FreeMessage(m_pending) : (delete m_pending, 0);
    if (r != 0)
        Log(1, "Error: Failed to free incoming SIP message!");
    m_pending = nullptr;
}

void CZVSIPAPICC::RememberInvite(sip_msg* invite)
{
    // From the stack's pool of messages: a copy into one that held a message before reuses its
    // elements, where a new one allocates them all.
    if (m_invite)
        ZV_SIP_FreeMessage(m_invite);
    m_invite = nullptr;
    if (!invite)
        return;
    if (ZV_SIP_AllocMessage(&m_invite) != 0)
        m_invite = nullptr;
    if (m_invite && m_invite->Copy(*invite) != 0) {
        ZV_SIP_FreeMessage(m_invite);
        m_invite = nullptr;
    }
}

int CZVSIPAPICC::AttachRequest(const ZVSIPEvent& event, sip_msg* request, const char* address, WORD port,
                               int withTexts)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (request != m_pending)
        FreeIncomingMessage();
    m_pending = request;
    SetRemoteIP(address ? address : "");
    SetRemotePort(port ? port : 5060);
    SetCallID((int)event.conn_id);
    int code = 0;
    const char* text = "";
    if (event.kind == ZV_EVENT_SIP_MESSAGE_REQUEST && request) {
        code = -(int)(event.code >> 24);
        text = request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD);
        // The INVITE that opens an incoming call is kept: the final reply of a hang-up and the
        // 487 of a CANCEL answer it even when another message is pending by then.
        if (request->IsInvite() && m_subState == ZV_SIPSUB_IDLE)
            RememberInvite(request);
    } else if (event.kind == ZV_EVENT_SIP_MESSAGE_RESPONSE && request) {
        code = (int)(event.code & 0xFFF);
        text = request->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING);
    } else {
        code = (int)event.kind;
        text = sip_EventName(event.kind);
    }
    if (withTexts) {
        m_lastCode = code;
        ZVStrCopyN(m_lastText, sizeof(m_lastText), text ? text : "");
    }
    return 1;
}

int CZVSIPAPICC::AttachResponse(const ZVSIPEvent& event, sip_msg* response, int withTexts)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (response != m_pending)
        FreeIncomingMessage();
    m_pending = response;
    if (response && response->src_ip) {
        SetRemoteIP(ZVInetNtoa(response->src_ip));
        SetRemotePort(response->src_port ? response->src_port : 5060);
    }
    SetCallID((int)event.conn_id);
    if (withTexts) {
        m_lastCode = (int)(event.code & 0xFFF);
        ZVStrCopyN(m_lastText, sizeof(m_lastText),
                   response ? response->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING) : "");
    }
    return 1;
}

void CZVSIPAPICC::UpdateRemoteContact(const char* contact)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!contact || !*contact)
        return;
    if (!m_simpleCall && m_exURI[0])
        return;
    // A target we could not keep whole, or a name-addr without its closing bracket, is no target:
    // the one we have stays.
    const size_t length = strlen(contact);
    if (length >= sizeof(m_remoteContact) || (strchr(contact, '<') && !strchr(contact, '>'))) {
        Log(2, "Remote contact refused (%zu bytes): the target stays %s", length, m_remoteContact);
        return;
    }
    char split[kTextLen];
    ZVStrCopyN(split, sizeof(split), contact);
    char *user = nullptr, *host = nullptr, *port = nullptr;
    if (!sip_ParseURI(split, &user, &host, &port) || !host || !*host) {
        Log(2, "Remote contact without a host refused: %s", contact);
        return;
    }
    ZVStrCopyN(m_remoteContact, sizeof(m_remoteContact), contact);
    SetRemoteSIP(host, PortOr5060(port ? atoi(port) : 0));
    const char* source = GetRemoteIP();
    if (ZVIsPrivateAddress(host) && source[0] && !ZVIsPrivateAddress(source)) {
        const WORD sourcePort = GetRemotePort() ? GetRemotePort() : 5060;
        if (user && *user)
            snprintf(m_remoteContact, sizeof(m_remoteContact), "<sip:%s@%s:%d>", user, source, (int)sourcePort);
        else
            snprintf(m_remoteContact, sizeof(m_remoteContact), "<sip:%s:%d>", source, (int)sourcePort);
        SetRemoteSIP(source, sourcePort);
        Log(3, "Smartly changed remote contact ID to %s.", m_remoteContact);
    }
}

// --- route set ---

void CZVSIPAPICC::AddRoute(const char* text, int where)
{
    if (!text || !*text || (where != 0 && where != 1))
        return;
    char* copy = strdup(text);
    if (!copy)
        return;
    if (where == 0 ? m_routes.InsertAt(copy, 0) < 0 : m_routes.Add(copy) < 0)
        free(copy);
}

void CZVSIPAPICC::ResetRoutes()
{
    while (m_routes.GetCount() > 0)
        free(m_routes.RemoveAt(m_routes.GetCount() - 1));
    Log(4, "Route is reseted! %d", 0);
}

const char* CZVSIPAPICC::GetRoute(int i)
{
    if (i < 0 || i >= m_routes.GetCount())
        return nullptr;
    return static_cast<const char*>(m_routes.GetAt(i));
}

void CZVSIPAPICC::Describe(char* out, size_t size)
{
    char timer[48] = "off";
    if (m_timerSubState >= 0)
        snprintf(timer, sizeof(timer), "on in %d", m_timerSubState);
    snprintf(out, size, "CH%d sub-state %d status %s ID:%d timer %s routes %d", GetChannelIndex(), m_subState,
             ZVCallStatusName(GetCallStatus()) ? ZVCallStatusName(GetCallStatus()) : "?", GetCallID(), timer,
             m_routes.GetCount());
}
