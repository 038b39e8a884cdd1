// Two established proxied calls joined by the engine: each chosen leg gets a re-INVITE of ours
// whose offer names the other leg's media, so that the two ends send their audio to each other.
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVSIPDestination.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"

namespace ZVSIPAPI {

namespace {

// The SDP version of engine-built offers: from the current milliseconds, one further per offer.
std::atomic<unsigned short> g_sdpVersion{0};
std::atomic<bool> g_sdpVersionStarted{false};

unsigned short NextSdpVersion()
{
    if (!g_sdpVersionStarted.exchange(true)) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        g_sdpVersion.store((unsigned short)(tv.tv_usec / 1000));
    }
    return ++g_sdpVersion;
}

// The message of a leg whose SDP and identity the engine-built INVITE uses: the caller's INVITE
// (leg 0) or the callee's answer (leg 1).
sip_msg* LegMessage(const CZVSIPProxySession* s, int leg)
{
    return leg == 0 ? s->callerRequest.get() : s->calleeFinal.message.get();
}

uint32_t LegConnection(const CZVSIPProxySession* s, int leg) { return leg == 0 ? s->callerConnId : s->calleeConnId; }

}  // namespace

int CZVSIPProxySite::SendBuiltInvite(CZVSIPGroup* group, CZVSIPProxySession* a, int legA, CZVSIPProxySession* b,
                                     int legB)
{
    sip_msg* kept = LegMessage(a, legA);
    sip_msg* media = LegMessage(b, legB);
    if (!kept || !media || !media->HasIEValue(ZV_IE_SDP_CONNECTION_ADDRESS, 0) ||
        !media->HasIEValue(ZV_IE_SDP_MEDIA_PORT, 0))
        return -1;
    auto invite = std::make_unique<sip_msg>();
    sip_msg* m = invite.get();
    m->PutIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE");
    m->PutIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    m->PutIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    if (legA == 0) {
        // Towards the caller we are the other end of its INVITE: its To is our From.
        m->CopyIEFrom(*kept, ZV_IE_SIP_TO, 0);
        m->PutIE(ZV_IE_SIP_FROM, 0, kept->GetIEValue(ZV_IE_SIP_TO));
        m->PutIE(ZV_IE_SIP_FROM_TAG, 0, kept->GetIEValue(ZV_IE_SIP_TO_TAG));
        m->PutIE(ZV_IE_SIP_TO, 0, kept->GetIEValue(ZV_IE_SIP_FROM));
        m->PutIE(ZV_IE_SIP_TO_TAG, 0, kept->GetIEValue(ZV_IE_SIP_FROM_TAG));
    } else {
        for (uint32_t type : {ZV_IE_SIP_FROM, ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_TO, ZV_IE_SIP_TO_TAG})
            m->CopyIEFrom(*kept, type, 0);
    }
    std::string uri = sip_ContactURI(kept->FindIEValue(ZV_IE_SIP_CONTACT));
    if (uri.empty())
        uri = "sip:" + a->relayAddress + ":" + std::to_string(a->relayPort);
    m->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, uri.c_str());
    m->CopyIEFrom(*kept, ZV_IE_SIP_CALLID, 0);
    char text[300];
    snprintf(text, sizeof(text), "<sip:%s:%d>", group->GetPublicAddress(), (int)group->GetPublicPort());
    m->PutIE(ZV_IE_SIP_CONTACT, 0, text);
    // The offer: the other leg's media address and port, G.729 and telephone events.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char sessionId[8], version[8];
    snprintf(sessionId, sizeof(sessionId), "%02d", local.tm_sec);
    snprintf(version, sizeof(version), "%03hu", NextSdpVersion());
    const char* origin = media->HasIEValue(ZV_IE_SDP_OWNER_ADDRESS, 0) ? media->GetIEValue(ZV_IE_SDP_OWNER_ADDRESS)
                                                                        : media->GetIEValue(ZV_IE_SDP_CONNECTION_ADDRESS);
    const struct {
        uint32_t type;
        const char* text;
    } lines[] = {
        {ZV_IE_SDP_VERSION, "0"},
        {ZV_IE_SDP_OWNER_USERNAME, "-"},
        {ZV_IE_SDP_OWNER_SESSION_ID, sessionId},
        {ZV_IE_SDP_OWNER_SESSION_VERSION, version},
        {ZV_IE_SDP_OWNER_NETWORK_TYPE, "IN"},
        {ZV_IE_SDP_OWNER_ADDRESS_TYPE, "IP4"},
        {ZV_IE_SDP_OWNER_ADDRESS, origin},
        {ZV_IE_SDP_SESSION_NAME, CZVCfgInterface::GetString("zvsrv.sip.sdp.session.name", "OSTRELL_SIP_SDK")},
        {ZV_IE_SDP_CONNECTION_NETWORK_TYPE, "IN"},
        {ZV_IE_SDP_CONNECTION_ADDRESS_TYPE, "IP4"},
        {ZV_IE_SDP_CONNECTION_ADDRESS, media->GetIEValue(ZV_IE_SDP_CONNECTION_ADDRESS)},
        {ZV_IE_SDP_TIMESTAMP_START, "0"},
        {ZV_IE_SDP_TIMESTAMP_STOP, "0"},
        {ZV_IE_SDP_MEDIA_TYPE, "audio"},
        {ZV_IE_SDP_MEDIA_PORT, media->GetIEValue(ZV_IE_SDP_MEDIA_PORT)},
        {ZV_IE_SDP_MEDIA_TRANSPORT, "RTP/AVP"},
    };
    for (const auto& line : lines)
        if (m->PutIE(line.type, 0, line.text) != 0)
            return -1;
    int i = 0;
    for (const char* attribute : {"rtpmap:18 g729/8000", "fmtp:18 annexb=no", "rtpmap:101 telephone-event/8000",
                                  "fmtp:101 0-16", "sendrecv"})
        if (m->AddIE(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i++, attribute) != 0)
            return -1;
    // A relayed call's leg keeps sending to its relay pair: the offer names the pair's side it reads.
    if (a->relayIndex >= 0 && RelaySDPToLeg(group, a, m, legA == 1) < 0)
        return -1;
    snprintf(text, sizeof(text), "%s:%d", group->GetPublicAddress(), (int)group->GetPublicPort());
    const uint32_t connId = LegConnection(a, legA);
    if (group->PushVia(m, text) != 0 || group->SendMessage(m, nullptr, 0, connId) != 0)
        return -1;
    a->builtInvite.message = std::move(invite);
    a->builtInvite.connId = connId;
    a->builtLeg = legA;
    a->peer = b;
    a->SetState(ZV_PROXY_SESSION_BUILT_INVITE, SessionNow());
    return 0;
}

int CZVSIPProxySite::BuildInviteWithSDP(CZVSIPGroup* group, CZVSIPProxySession* a, int legA, CZVSIPProxySession* b,
                                        int legB)
{
    if (!group || !a || !b || a == b || a->GetState() != ZV_PROXY_SESSION_ESTABLISHED ||
        b->GetState() != ZV_PROXY_SESSION_ESTABLISHED || (legA != 0 && legA != 1) || (legB != 0 && legB != 1)) {
        CZVLogInterface::Log(1, "Proxy sessions cannot be joined: both must be established");
        return -1;
    }
    if (SendBuiltInvite(group, a, legA, b, legB) != 0) {
        CZVLogInterface::Log(1, "Proxy session %u: the joining INVITE could not be sent", a->callerConnId);
        return -1;
    }
    if (SendBuiltInvite(group, b, legB, a, legA) != 0) {
        CZVLogInterface::Log(1, "Proxy session %u: the joining INVITE could not be sent", b->callerConnId);
        return -1;
    }
    return 0;
}

bool CZVSIPProxySite::AnswerBuiltInviteChallenge(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response)
{
    sip_msg* sent = session->builtInvite.message.get();
    // Once only: an INVITE that carried credentials already was refused by this challenge.
    if (!sent || !m_server || sent->HasIEValue(ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME, 0) ||
        sent->HasIEValue(ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0))
        return false;
    // The caller's leg knows us by the server's own account; the callee's leg by the credentials
    // the environment routed the call with.
    std::string user, password;
    if (session->builtLeg == 0) {
        if (m_server->GetAccountCount() > 0) {
            ZVAPI::CMutexLock lock(m_server->GetServerMutex());
            user = m_server->GetAccountText(0, 4);
            if (user.empty())
                user = m_server->GetAccountText(0, 1);
            password = m_server->GetAccountText(0, 5);
        }
    } else if (session->route && session->route->user[0]) {
        user = session->route->user;
        password = session->route->password;
    }
    if (user.empty()) {
        CZVLogInterface::Log(2, "Proxy session %u: no credentials for the challenge to the joining INVITE",
                             session->callerConnId);
        return false;
    }
    auto again = std::make_unique<sip_msg>();
    const uint32_t credentials =
        response->GetStatusCode() == 407 ? ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME : ZV_IE_SIP_WWW_AUTH_RESP_USERNAME;
    // The dialog numbers the new transaction and gives it its own branch.
    if (again->Copy(*sent) != 0 ||
        m_server->AddCredentials(again.get(), response, user.c_str(), password.c_str(),
                                 again->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)) != 0 ||
        !again->HasIEValue(credentials, 0) ||
        group->SendMessage(again.get(), nullptr, 0, session->builtInvite.connId) != 0) {
        CZVLogInterface::Log(1, "Proxy session %u: the joining INVITE could not be sent again with credentials",
                             session->callerConnId);
        return false;
    }
    session->builtInvite.message = std::move(again);
    session->SetState(ZV_PROXY_SESSION_BUILT_INVITE, SessionNow());
    return true;
}

int CZVSIPProxySite::OnBuiltInviteAnswer(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response,
                                         uint32_t connId, bool acked)
{
    const int status = response->GetStatusCode();
    if (status < 200)
        return 1;
    // Our own INVITE's final answer is acknowledged by us (the stack did it for a challenge that
    // repeats the nonce our credentials answered).
    if (!acked && session->builtInvite.message && !group->SIP_SendACK(session->builtInvite.message.get(), connId))
        CZVLogInterface::Log(1, "Send ack error!");
    if (!acked && (status == 401 || status == 407) && AnswerBuiltInviteChallenge(group, session, response))
        return 1;
    session->builtInvite = {};
    if (status >= 300) {
        // Refused: the call goes on as it was, joined to nobody.
        CZVLogInterface::Log(2, "Proxy session %u: the joining INVITE was refused with %d", session->callerConnId,
                             status);
        if (session->peer && session->peer->peer == session)
            session->peer->peer = nullptr;
        session->peer = nullptr;
        session->builtLeg = -1;
        session->SetState(ZV_PROXY_SESSION_ESTABLISHED, SessionNow());
        return 1;
    }
    // The joined leg now talks to the peer's joined leg; this call's other end is ended.
    session->SetState(ZV_SIP_PROXY_CONNECTION_DONE, SessionNow());
    const int other = session->builtLeg == 0 ? 1 : 0;
    if (!ZVProxySendLegBye(group, session, other))
        CZVLogInterface::Log(1, "Proxy session %u: no BYE for the leg left by the join", session->callerConnId);
    return 1;
}

}  // namespace ZVSIPAPI
