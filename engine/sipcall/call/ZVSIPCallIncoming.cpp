// The incoming call: the offered INVITE (its parties, a Replaces that names a call of ours, the
// account it is for, our Contact, the media addresses of its offer), the provisional replies 100,
// 180 and 183 with early media, the answer with 200, and the ACK that confirms it (with the
// answer to our offer when the INVITE carried none). A call that replaces another ends that one
// once its own 200 is acknowledged.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZVAudioControl.h"
#include "ZVChannel.h"
#include "ZVLog.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPAccount.h"
#include "ZVSIPAddress.h"
#include "ZVSIPGroup.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPIdent.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "ZVSDPLines.h"
#include "ZVServer.h"
#include "ZVString.h"
#include "ZVTextUtil.h"
#include "ZVUDPSwitch.h"

namespace {

const char* ValueOf(const sip_msg* m, uint32_t type)
{
    const char* v = m ? m->FindIEValue(type, 0) : nullptr;
    return v ? v : "";
}

bool HasSDP(const sip_msg* m) { return m && m->FindIE(ZV_IE_SDP_VERSION) != nullptr; }

bool UsesDTMFLines(const ZVSIPAPI::CZVSIPServer* server)
{
    const int method = ZVSdp_Settings(server).dtmfMethod;
    return method == 2 || method == 3;
}

// User and host of a SIP URI or name-addr text; false when it names no host.
bool SplitUserHost(const char* text, char* user, size_t userSize, char* host, size_t hostSize)
{
    char split[CZVSIPAPICC::kTextLen];
    if (!text || strlen(text) >= sizeof(split))
        return false;
    ZVStrCopyN(split, sizeof(split), text);
    char *u = nullptr, *h = nullptr, *p = nullptr;
    if (!sip_ParseURI(split, &u, &h, &p) || !h || !*h)
        return false;
    ZVStrCopyN(user, userSize, u ? u : "");
    ZVStrCopyN(host, hostSize, h);
    return true;
}

// The parts of a Replaces value: "call-id;to-tag=...;from-tag=..." (parameters in any order, a
// leading "Replaces=" skipped). False when a part is missing or the value does not fit.
struct ReplacesParts {
    char callId[CZVSIPAPICC::kTextLen] = "";
    char toTag[CZVSIPAPICC::kTextLen] = "";
    char fromTag[CZVSIPAPICC::kTextLen] = "";
};

bool CopyPart(char* out, size_t size, const char* start, size_t n)
{
    while (n > 0 && (*start == ' ' || *start == '\t')) {
        start++;
        n--;
    }
    while (n > 0 && (start[n - 1] == ' ' || start[n - 1] == '\t'))
        n--;
    if (n == 0 || n >= size)
        return false;
    memcpy(out, start, n);
    out[n] = '\0';
    return true;
}

bool ParseReplaces(const char* text, ReplacesParts* parts)
{
    if (strncasecmp(text, "Replaces=", 9) == 0)
        text += 9;
    const char* semi = strchr(text, ';');
    if (!semi || !CopyPart(parts->callId, sizeof(parts->callId), text, (size_t)(semi - text)))
        return false;
    bool haveTo = false, haveFrom = false;
    for (const char* p = semi + 1; *p;) {
        const char* end = strchr(p, ';');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        while (len > 0 && (*p == ' ' || *p == '\t')) {
            p++;
            len--;
        }
        if (!haveTo && len > 7 && strncasecmp(p, "to-tag=", 7) == 0)
            haveTo = CopyPart(parts->toTag, sizeof(parts->toTag), p + 7, len - 7);
        else if (!haveFrom && len > 9 && strncasecmp(p, "from-tag=", 9) == 0)
            haveFrom = CopyPart(parts->fromTag, sizeof(parts->fromTag), p + 9, len - 9);
        if (!end)
            break;
        p = end + 1;
    }
    return haveTo && haveFrom;
}

// The wait for the answer to our BYE: the stack's transaction gives up after about 32 s.
constexpr int kByeAnswerGuardMs = 32000;

}  // namespace

// --- the offer ---

int CZVSIPAPICC::ParseSDPMedia(sip_msg* m)
{
    if (!m)
        return 0;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    for (int line = 0; line < ZV_SIP_IE_MAX_VALUES && m->HasIEValue(ZV_IE_SDP_MEDIA_TYPE, line); line++) {
        const char* type = m->GetIEValue(ZV_IE_SDP_MEDIA_TYPE, line);
        const bool audio = strcasecmp(type, "audio") == 0, video = strcasecmp(type, "video") == 0;
        if (!audio && !video) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Unsupported Media:%s", type);
            continue;
        }
        const char* portText = m->FindIEValue(ZV_IE_SDP_MEDIA_PORT, line);
        if (!portText || !*portText) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Unable to obtain RTP port information from SIP Message.");
            return 0;
        }
        // A port the peer cannot mean (0 declines the stream, anything past 65535 would wrap
        // onto another port) is never taken.
        const long port = ZVIsAllDigits(portText) && strlen(portText) <= 5 ? strtol(portText, nullptr, 10) : -1;
        if (port < 1 || port > 65535) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "CALL ID:%d, the %s port \"%s\" of the offer is refused (1-65535)",
                  GetCallID(), type, portText);
            return 0;
        }
        const char* address = m->FindIEValue(ZV_IE_SDP_CONNECTION_ADDRESS, sdp_ConnectionIndex(*m, line));
        if (!address || !*address) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Unable to obtain RTP address information from SIP Message");
            return 0;
        }
        if (strlen(address) >= (size_t)kHostLen) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "CALL ID:%d, the %s address of the offer (%zu bytes) is refused",
                  GetCallID(), type, strlen(address));
            return 0;
        }
        if (audio) {
            SetRemoteRTP(address, (WORD)port);
        } else {
            ZVStrCopyN(m_remoteVideoAddress, sizeof(m_remoteVideoAddress), address);
            m_remoteVideoPort = (WORD)port;
        }
    }
    return 1;
}

void CZVSIPAPICC::TakeReplaces(const sip_msg& invite)
{
    const char* text = invite.FindIEValue(ZV_IE_SIP_REPLACES, 0);
    if (!text || !*text)
        return;
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::OnOffered INVITE has Replaces tag: %s", text);
    if (strlen(text) >= (size_t)kTextLen) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, Replaces of %zu bytes refused: the call rings", GetCallID(),
              strlen(text));
        return;
    }
    ReplacesParts parts;
    if (!ParseReplaces(text, &parts)) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, Replaces without Call-ID, to-tag and from-tag: the call rings",
              GetCallID());
        return;
    }
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::OnOffered INVITE has Replaces tag(%s, %s, %s)", parts.callId,
          parts.toTag, parts.fromTag);
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    uint32_t connId = 0;
    CZVChannel* ch = server ? server->FindChannelByReplaces(parts.callId, parts.toTag, parts.fromTag, m_ownerChannel,
                                                            &connId)
                            : nullptr;
    if (!ch) {
        // A Replaces that names no live call of ours answers nothing: the call is an ordinary
        // offered one, never answered on its own.
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, Replaces names no live call of ours: the call rings",
              GetCallID());
        return;
    }
    ZVStrCopyN(m_replacesCallId, sizeof(m_replacesCallId), parts.callId);
    ZVStrCopyN(m_replacesToTag, sizeof(m_replacesToTag), parts.toTag);
    ZVStrCopyN(m_replacesFromTag, sizeof(m_replacesFromTag), parts.fromTag);
    m_replacedChannel = ch->GetGlobalIndex();
    m_replacedConnId = connId;
}

int CZVSIPAPICC::OnOffered(const char* caller, const char* callee)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* invite = m_invite ? m_invite : m_pending;
    m_replacesCallId[0] = m_replacesToTag[0] = m_replacesFromTag[0] = '\0';
    m_replacedChannel = -1;
    m_replacedConnId = 0;
    m_pAssertedIdentity[0] = '\0';
    m_ackAnswerRefused = 0;
    m_outgoing = 0;

    UpdateRemoteContact(ValueOf(invite, ZV_IE_SIP_CONTACT));
    const char* from = caller ? caller : ValueOf(invite, ZV_IE_SIP_FROM);
    const char* to = callee ? callee : ValueOf(invite, ZV_IE_SIP_TO);
    const char* via = ValueOf(invite, ZV_IE_SIP_VIA_ADDRESS);
    const char* uri = ValueOf(invite, ZV_IE_SIP_REQUEST_LINE_URI);
    SetSIPCallID(ValueOf(invite, ZV_IE_SIP_CALLID));
    SetFromTag(ValueOf(invite, ZV_IE_SIP_FROM_TAG));
    if (m_invite && !*ValueOf(m_invite, ZV_IE_SIP_TO_TAG)) {
        // Our tag is chosen here and carried by every reply: the call knows it before any ACK,
        // and a BYE without one can still name the dialog.
        m_invite->PutIE(ZV_IE_SIP_TO_TAG, 0, sip_MakeTag().c_str());
    }
    SetToTag(ValueOf(m_invite ? m_invite : invite, ZV_IE_SIP_TO_TAG));
    SetDialogParties(ValueOf(invite, ZV_IE_SIP_FROM), ValueOf(invite, ZV_IE_SIP_TO));
    if (invite)
        TakeReplaces(*invite);

    // Texts kept for the call are kept whole or not at all: a cut Via or URI names another place.
    if (strlen(via) > (size_t)kPartyLen)
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, Via address of %zu bytes refused", GetCallID(), strlen(via));
    else
        SetViaAddr(via);
    if (strlen(uri) > (size_t)kPartyLen)
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, request URI of %zu bytes not kept", GetCallID(), strlen(uri));
    else
        SetDestAddr(uri);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "Incoming call from %s to %s - Offered", from, to);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "Via address:%s", via);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CALL ID:%d, the remote SIP address is %s:%d", GetCallID(), m_remoteSIPHost,
          (int)m_remoteSIPPort);

    m_profile.reset();
    m_account = nullptr;
    if (ZVSIPAPI::CZVSIPServer* server = GetSIPServer()) {
        char user[kTextLen], host[kHostLen];
        ZVSIPAPI::zv_sip_user_reg_profile* found = nullptr;
        if (SplitUserHost(uri, user, sizeof(user), host, sizeof(host)))
            found = server->FindUserRegProfileByDomain(host, user, 2);
        if (!found && SplitUserHost(ValueOf(invite, ZV_IE_SIP_TO), user, sizeof(user), host, sizeof(host)))
            found = server->FindUserRegProfileByDomain(host, user, 2);
        if (found) {
            // A copy: the account may be removed while the call lasts.
            m_profile = std::make_unique<ZVSIPAPI::zv_sip_user_reg_profile>();
            m_profile->CopyAccount(*found);
            m_profile->expiry = found->expiry;
            m_account = m_profile.get();
        }
    }
    BuildContact(uri);
    ParseSDPMedia(invite);

    const char* identity = ValueOf(invite, ZV_IE_SIP_P_ASSERTED_IDENTITY);
    if (strlen(identity) >= sizeof(m_pAssertedIdentity))
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, P-Asserted-Identity of %zu bytes refused", GetCallID(),
              strlen(identity));
    else
        ZVStrCopyN(m_pAssertedIdentity, sizeof(m_pAssertedIdentity), identity);

    if (UDPItem_t* item = GetSwitchItem())
        ZVSwitchItemSetSource(item, m_remoteRTPAddress, m_remoteRTPPort);

    const int r = CZVCallControl::OnOffered(from, to);
    if (m_account)
        LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "Using user profile: %s,%s,%s,%s,%d", m_account->displayName,
              m_account->userName, m_account->domain, m_account->proxy, m_account->expiry);
    return r;
}

// --- provisional replies ---

bool CZVSIPAPICC::ReadInviteParties(sip_msg* invite, const char** from, const char** to, const char** callId,
                                    const char** via) const
{
    if (!invite || !invite->IsInvite())
        return false;
    *from = ValueOf(invite, ZV_IE_SIP_FROM);
    *to = ValueOf(invite, ZV_IE_SIP_TO);
    *callId = ValueOf(invite, ZV_IE_SIP_CALLID);
    *via = ValueOf(invite, ZV_IE_SIP_VIA_ADDRESS);
    return **from && **to && **callId && **via;
}

int CZVSIPAPICC::SendTrying() { return SendProvisional(100, "Trying", ZV_SIPSUB_INVITE_TRYING_SENT); }

int CZVSIPAPICC::SendRinging() { return SendProvisional(180, "Ringing", ZV_SIPSUB_INVITE_RINGING_SENT); }

int CZVSIPAPICC::SendProvisional(int code, const char* reason, int subState)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* invite = m_invite ? m_invite : m_pending;
    const char *from, *to, *callId, *via;
    if (!ReadInviteParties(invite, &from, &to, &callId, &via))
        return 0;
    if (SendCallResponse(invite, code, reason, via, callId, to, from, m_ownContact, 0, 0) != 0)
        return 0;
    m_subState = subState;
    return 1;
}

void CZVSIPAPICC::PlayEarlyMedia(const char* file)
{
    CZVAudioControl* audio = m_ownerChannel ? m_ownerChannel->GetAudioControl() : nullptr;
    if (!audio) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, no audio control plays the early media %s", GetCallID(), file);
        return;
    }
    audio->StopPlay(nullptr);
    audio->ClearAudioFiles();
    // The 183 goes out whether or not the sound plays: the caller hears silence instead.
    if (audio->AddAudioFile(file, 0) < 0 || !audio->PlayFile(0, 0))
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "CALL ID:%d, the early media %s does not play", GetCallID(), file);
}

void CZVSIPAPICC::StopEarlyMedia()
{
    if (CZVAudioControl* audio = m_ownerChannel ? m_ownerChannel->GetAudioControl() : nullptr)
        if (audio->GetPlayState())
            audio->StopPlay(nullptr);
}

int CZVSIPAPICC::SendSessionProgress(const char* text)
{
    bool linked = false;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        linked = m_ownerChannel && m_ownerChannel->m_peerChannel;
    }
    // The link takes both channels' mutexes in channel order: never with ours already held.
    if (linked)
        m_ownerChannel->StopSwitch();

    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_subState != ZV_SIPSUB_INVITE_TRYING_SENT && m_subState != ZV_SIPSUB_INVITE_RINGING_SENT)
        return 0;
    sip_msg* invite = m_invite ? m_invite : m_pending;
    const char *from, *to, *callId, *via;
    if (!ReadInviteParties(invite, &from, &to, &callId, &via) || !*ValueOf(invite, ZV_IE_SIP_REQUEST_LINE_URI))
        return 0;
    SetCaller(from);
    SetCallee(to);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CALL ID:%d, the remote SIP address is %s:%d", GetCallID(), m_remoteSIPHost,
          (int)m_remoteSIPPort);
    if (!HasSDP(invite)) {
        m_direction = ZV_SDP_OFFER;
        return 0;
    }
    if (UsesDTMFLines(GetSIPServer())) {
        char events[kDTMFEventsLen];
        SetDTMFPayload(GetTelephoneEventPayload(invite, events, sizeof(events)), events);
    }
    SetRemoteVAD(ReadRemoteVAD(invite));
    char address[kHostLen] = "";
    WORD port = 0;
    ZVCodecInfo codec = m_audioCodec;
    int direction = ZV_DIR_SENDRECV;
    if (!ParseOfferAudioSDP(invite, address, sizeof(address), &port, &codec, &direction, nullptr))
        return 0;
    m_audioCodec = codec;
    m_direction = direction;
    SetRemoteRTP(address, port);
    ChooseLocalAddresses(address[0] ? address : GetRemoteIP());
    if (!OpenRTPSession()) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to open RTP socket!");
        return 0;
    }
    if (text && *text)
        PlayEarlyMedia(text);
    if (SendCallResponse(invite, 183, "Session Progress", via, callId, to, from, m_ownContact, 1, ZV_DIR_SENDRECV) !=
        0)
        return 0;
    m_subState = ZV_SIPSUB_INVITE_RINGING_SENT;
    return 1;
}

// --- the answer ---

int CZVSIPAPICC::AcceptCall()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (GetCallStatus() != ZV_CALL_OFFERED)
        return 0;
    // Only an offered call starts from the default codec records: a connected call keeps its own.
    SetDefaultCodecParams();
    if (m_subState == ZV_SIPSUB_INVITE_RINGING_SENT && m_rtpSession) {
        // Early media ends here; the answer may choose another codec, and RTP opens again with it.
        CloseRTPSession();
        StopEarlyMedia();
    }
    sip_msg* invite = m_invite ? m_invite : m_pending;
    const char *from, *to, *callId, *via;
    if (!ReadInviteParties(invite, &from, &to, &callId, &via)) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: CALL ID:%d has no INVITE with From, To, Call-ID and Via to answer",
              GetCallID());
        return 0;
    }
    SetCaller(from);
    SetCallee(to);

    if (HasSDP(invite)) {
        if (UsesDTMFLines(GetSIPServer())) {
            CZVChannel* peer = m_ownerChannel ? m_ownerChannel->m_peerChannel : nullptr;
            auto* peerCall = peer ? dynamic_cast<CZVSIPAPICC*>(peer->GetCallControl()) : nullptr;
            if (peerCall)
                SetDTMFPayload(peerCall->GetCallStatus() == ZV_CALL_CONNECTED ? peerCall->GetDTMFPayload() : 101);
            else {
                char events[kDTMFEventsLen];
                SetDTMFPayload(GetTelephoneEventPayload(invite, events, sizeof(events)), events);
            }
        }
        SetRemoteVAD(ReadRemoteVAD(invite));
        char address[kHostLen] = "";
        WORD port = 0;
        ZVCodecInfo codec = m_audioCodec;
        int direction = ZV_DIR_SENDRECV;
        if (!ParseOfferAudioSDP(invite, address, sizeof(address), &port, &codec, &direction, nullptr)) {
            // Nothing of the offer can be answered: the session is refused, not the callee busy.
            if (GetEndCode() <= 0)
                SetReason(488, "Not Acceptable Here");
            Disconnect();
            return 0;
        }
        m_audioCodec = codec;
        m_direction = direction;
        SetRemoteRTP(address, port);
    } else {
        // Our 200 carries the offer; the ACK brings the answer.
        m_direction = ZV_SDP_OFFER;
    }
    ChooseLocalAddresses(m_remoteRTPAddress[0] ? m_remoteRTPAddress : GetRemoteIP());
    if (m_direction != ZV_SDP_OFFER && !OpenRTPSession()) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to open RTP socket!");
        return 0;
    }

    const int r = SendCallResponse(invite, 200, "OK", via, callId, to, from, m_ownContact, 1, m_direction);
    m_outgoing = 0;
    if (r != 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to send SIP 'Ok' message!");
        if (r == ZV_SIP_REFUSED_CANCELLED_ANSWER)
            OnRemoteDisconnected();
        return 0;
    }
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "Incoming call from %s to %s  - Accepted", from, to);
    m_subState = ZV_SIPSUB_OK_SENT;
    StartCallTimer(ZV_SIP_TIMER_ACK_MS);
    UpdateRemoteContact(ValueOf(invite, ZV_IE_SIP_CONTACT));
    ResetRoutes();
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && invite->HasIEValue(ZV_IE_SIP_RECORD_ROUTE, i); i++)
        AddRoute(invite->GetIEValue(ZV_IE_SIP_RECORD_ROUTE, i), 1);
    return 1;
}

// --- the ACK ---

int CZVSIPAPICC::ApplyAckSDP()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_direction != ZV_SDP_OFFER)
        return 1;
    sip_msg* ack = m_pending;
    char address[kHostLen] = "";
    WORD port = 0;
    ZVCodecInfo codec = m_audioCodec;
    int direction = ZV_DIR_SENDRECV;
    if (!ack || !HasSDP(ack) ||
        !ParseAnswerAudioSDP(ack, address, sizeof(address), &port, &codec, &direction, nullptr)) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "CALL ID:%d, the ACK carries no usable answer to our offer", GetCallID());
        m_ackAnswerRefused = 1;
        return 0;
    }
    if (UsesDTMFLines(GetSIPServer()))
        SetDTMFPayload(GetTelephoneEventPayload(ack));
    SetRemoteVAD(ReadRemoteVAD(ack));
    CloseRTPSession();
    SetRemoteRTP(address, port);
    m_audioCodec = codec;
    m_direction = direction;
    const bool linked = m_ownerChannel && m_ownerChannel->m_peerChannel;
    if (!linked && m_pairedChannel < 0 && !OpenRTPSession()) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to open RTP socket!");
        m_ackAnswerRefused = 1;
        return 0;
    }
    return 1;
}

void CZVSIPAPICC::OnConnAck()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* ack = m_pending;
    UpdateRemoteContact(ValueOf(ack, ZV_IE_SIP_CONTACT));
    m_subState = ZV_SIPSUB_CONNECTED;
    if (ack && ack->IsAck()) {
        SetSIPCallID(ValueOf(ack, ZV_IE_SIP_CALLID));
        SetFromTag(ValueOf(ack, ZV_IE_SIP_FROM_TAG));
        SetToTag(ValueOf(ack, ZV_IE_SIP_TO_TAG));
    }
    CZVCallControl::OnConnAck();
    if (m_ackAnswerRefused) {
        // The call is confirmed but carries no media we can send or read: it ends at once.
        m_ackAnswerRefused = 0;
        SetReason(488, "Not Acceptable Here");
        Disconnect();
    }
    if (m_replacesCallId[0]) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::OnConnAck m_sReplacesCID is %s", m_replacesCallId);
        // Ended by EndReplacedCall once our mutex is free: two channel mutexes are never held
        // in an order another thread could reverse.
        m_endReplacedChannel = m_replacedChannel;
        m_endReplacedConnId = m_replacedConnId;
        m_replacedChannel = -1;
        m_replacedConnId = 0;
        m_replacesCallId[0] = m_replacesToTag[0] = m_replacesFromTag[0] = '\0';
    }
}

void CZVSIPAPICC::EndReplacedCall()
{
    int channel = -1;
    uint32_t connId = 0;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        channel = m_endReplacedChannel;
        connId = m_endReplacedConnId;
        m_endReplacedChannel = -1;
        m_endReplacedConnId = 0;
    }
    if (channel < 0)
        return;
    CZVServer* server = ZVGetServer();
    CZVChannel* ch = server ? server->GetChannelByIndex(channel) : nullptr;
    auto* other = ch ? dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl()) : nullptr;
    if (!other)
        return;
    ZVAPI::CMutexLock lock(other->GetChannelMutex());
    // Only the call that was named: the channel may have ended it and started another meanwhile.
    if ((uint32_t)other->GetCallID() != connId)
        return;
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::OnConnAck find channel %d for m_sReplacesCID", channel);
    if (other->GetSubState() != ZV_SIPSUB_IDLE)
        other->Disconnect();
}

int CZVSIPAPICC::SendByeUnacknowledged()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    char uri[kTextLen] = "";
    uint32_t connId = 0;
    if (m_subState != ZV_SIPSUB_OK_SENT || m_outgoing || !group || !GetInDialogURI(uri, sizeof(uri)) ||
        group->NextConnectionId(&connId) != 0)
        return 0;
    StopCallTimer();
    CloseRTPSession();
    // The stack sends nothing inside a dialog it still holds unacknowledged: the BYE goes as a
    // request of its own, naming the dialog by its Call-ID and both tags. Its answer matches the
    // older record of the dialog, so the call keeps that record's connection id.
    const int previous = GetCallID();
    SetCallID((int)connId);
    const int r = SendSIPRequest("BYE", OurPartyText(), PeerPartyText(), uri, m_ownContact, 0, 0, nullptr, 0);
    SetCallID(previous);
    if (r != 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to disconnect a call, connection ID is %d", previous);
        return 0;
    }
    m_subState = ZV_SIPSUB_BYE_SENT;
    SetCallStatus(ZV_CALL_DISCONNECTING);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Disconnecting from %s   ID:%d ...", m_remoteSIPHost, GetCallID());
    StartCallTimer(kByeAnswerGuardMs);
    return 1;
}
