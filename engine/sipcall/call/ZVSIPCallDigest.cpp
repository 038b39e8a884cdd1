// Challenges and redirections of a call's requests: the credentials answering a 401 or 407, the
// INVITE placed again with them, the BYE sent again with them, and the target a 3xx names.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ZVCallState.h"
#include "ZVConfig.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAccount.h"
#include "ZVSIPAddress.h"
#include "ZVSIPEvent.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "ZVString.h"

namespace {

// The response elements of one credentials family, by their offset from the username element.
constexpr uint32_t kCredentialOffsets[] = {0, 1, 2, 4, 5, 6, 7, 12};
constexpr uint32_t kUriOffset = 3;
// Left out of kCredentialOffsets, as is kUriOffset: AddCredentials writes both itself, from the
// request at hand and from the use count.
constexpr uint32_t kNcOffset = 11;

// Any kind but 2 gives the WWW family, so callers must pass 1 or 2; AddCredentials checks
// m_authKind before it asks.
uint32_t FamilyBase(int kind)
{
    return kind == 2 ? ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME : ZV_IE_SIP_WWW_AUTH_RESP_USERNAME;
}

}  // namespace

// Prepares the answer but sends nothing. The credentials are built in a message of their own and
// replace m_credentials only once complete, so a refusal leaves the earlier ones and m_authKind
// untouched. Setting m_authKind arms the next AddCredentials call.
int CZVSIPAPICC::AnswerDigestChallenge(ZVSIPAPI::CZVSIPGroup*)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    sip_msg* challenge = m_pending;
    if (!server || !challenge || !challenge->IsResponse())
        return 0;
    // MakeCallEx's own credentials, else the account's (its user when it has no auth name).
    const char* user = m_exAuthName;
    const char* password = m_exAuthPassword;
    // Name and password come from the same source: an account password is never paired with
    // MakeCallEx's name.
    if (!user[0] && m_account) {
        user = m_account->authName[0] ? m_account->authName : m_account->userName;
        password = m_account->password;
    }
    if (!user[0]) {
        Log(1, "Challenge %d to CALL ID:%d: no account or credentials to answer it", challenge->GetStatusCode(),
            GetCallID());
        return 0;
    }
    auto credentials = std::make_unique<sip_msg>();
    // The server's writer refuses a qop without "auth" (logged there): the call cannot answer.
    if (server->AddCredentials(credentials.get(), challenge, user, password, "") != 0)
        return 0;
    // The elements present decide, not the status code. A challenge with neither family counts as
    // proxy here, and the username check below then has to catch it.
    const bool proxy = !challenge->HasIEValue(ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0);
    const int kind = proxy ? 2 : 1;
    if (!credentials->HasIEValue(FamilyBase(kind), 0)) {
        Log(1, "Challenge %d to CALL ID:%d is no Digest challenge; it cannot be answered", challenge->GetStatusCode(),
            GetCallID());
        return 0;
    }
    // AddCredentials reads the Call-ID, From tag and CSeq number back when it repeats the INVITE.
    for (uint32_t type : {ZV_IE_SIP_CALLID, ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_CSEQ_NUMBER, ZV_IE_SIP_CSEQ_METHOD})
        credentials->CopyIEFrom(*challenge, type, 0);
    m_credentials = std::move(credentials);
    // The count belongs to one nonce, so new credentials start again at zero.
    m_credentialUses = 0;
    m_authKind = kind;
    return 1;
}

// Returns 0 both when there is nothing to add and when all elements went in; anything else is the
// first PutIE error, after which the remaining steps are skipped. The request line URI must
// already be in the message, because it is copied from there.
int CZVSIPAPICC::AddCredentials(sip_msg* m, const char* method)
{
    if (m_authKind != 1 && m_authKind != 2)
        return 0;
    const int kind = m_authKind;
    // Credentials go into the next request only.
    m_authKind = 0;
    if (!m_credentials)
        return 0;
    const uint32_t base = FamilyBase(kind);
    int r = 0;
    for (uint32_t offset : kCredentialOffsets)
        if (r == 0 && m_credentials->HasIEValue(base + offset, 0))
            r = m->PutIE(base + offset, 0, m_credentials->GetIEValue(base + offset, 0));
    // The digest covers the URI the request is sent to.
    if (r == 0)
        r = m->PutIE(base + kUriOffset, 0, m->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    // The second use writes "00000002" and the tenth "0000000a". The count rises on every use that
    // got this far without an error, even when the element at offset 12 is absent and no count is
    // written.
    if (r == 0 && ++m_credentialUses > 1 && m_credentials->HasIEValue(base + 12, 0)) {
        char nc[16];
        snprintf(nc, sizeof(nc), "%08x", (unsigned)m_credentialUses);
        r = m->PutIE(base + kNcOffset, 0, nc);
    }
    if (r == 0 && strcmp(method, "INVITE") == 0) {
        // The challenged INVITE's dialog identity, one CSeq further.
        for (uint32_t type : {ZV_IE_SIP_CALLID, ZV_IE_SIP_FROM_TAG})
            if (r == 0 && m_credentials->HasIEValue(type, 0))
                r = m->PutIE(type, 0, m_credentials->GetIEValue(type, 0));
        // A challenge to CSeq 1 gives "2": with the same Call-ID and From tag, the higher number
        // marks a new request, not a retransmission.
        if (r == 0 && m_credentials->HasIEValue(ZV_IE_SIP_CSEQ_NUMBER, 0)) {
            char cseq[16];
            snprintf(cseq, sizeof(cseq), "%lu",
                     strtoul(m_credentials->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER), nullptr, 10) + 1);
            r = m->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, cseq);
        }
    }
    return r;
}

// Places the call again through the same entry point, MakeCall or MakeCallEx, that m_simpleCall
// selects.
int CZVSIPAPICC::RemakeCall()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // Taken before the new attempt, which may replace m_pending; both are needed below if it
    // fails.
    const int code = m_pending ? m_pending->GetStatusCode() : 0;
    const std::string reason = m_pending ? m_pending->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING) : "";
    SetCallStatus(ZV_CALL_RESERVED);
    SetCallID(0);
    // Copies, so that the arguments do not point into members that placing the call may overwrite.
    const std::string from = m_fromText, to = m_toText;
    int placed;
    if (m_simpleCall) {
        placed = MakeCall(from.c_str(), to.c_str());
    } else {
        const std::string uri = m_exURI, contact = m_exContact, authName = m_exAuthName,
                          password = m_exAuthPassword, hop = m_nextHopHost;
        placed = MakeCallEx(from.c_str(), to.c_str(), uri.c_str(), contact.c_str(), authName.c_str(),
                            password.c_str(), hop.c_str(), hop.empty() ? 0 : m_nextHopPort);
    }
    if (placed)
        return 1;
    // The challenge stays the call's end: the event handler does not look at this result.
    Log(1, "CALL ID:%d could not be placed again with credentials", GetCallID());
    SetReason(code, reason.c_str());
    ReleaseCall();
    return 0;
}

int CZVSIPAPICC::ResentByeWithCredit(ZVSIPAPI::CZVSIPGroup*)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // Stays empty when GetInDialogURI fails, which the test before sending treats as a failed BYE.
    char uri[kTextLen] = "";
    GetInDialogURI(uri, sizeof(uri));
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::ResentByeWithCredit szURIStr:%s", uri);
    CloseRTPSession();
    if (!uri[0] || SendSIPRequest("BYE", OurPartyText(), PeerPartyText(), uri, m_ownContact, 0, 0, nullptr, 0) != 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to disconnect a call, connection ID is %d", GetCallID());
        ResetCallInfo();
        return 0;
    }
    // Must be set before StartCallTimer, which records the current sub-state: OnTimeout ignores an
    // expiry whose recorded sub-state differs, and the call would then not be released.
    m_subState = ZV_SIPSUB_BYE_SENT;
    SetCallStatus(ZV_CALL_DISCONNECTING);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Disconnecting from %s   ID:%d ...", m_remoteSIPHost, GetCallID());
    // As for the first BYE: a peer that never answers does not keep the call busy.
    StartCallTimer(32000);
    return 1;
}

// Only records where to go, in m_referFrom and m_referTo, and places no call itself. Returns 1
// when a target was stored. Redirections are ignored unless the setting turns them on.
int CZVSIPAPICC::On3xxResponse(ZVSIPAPI::CZVSIPGroup*, const ZVSIPEvent&)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    const sip_msg* r = m_pending;
    if (!r || !CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.handle.3xx", 0))
        return 0;
    const int status = r->GetStatusCode();
    // Other redirections, such as 301 or 305, are not followed.
    if (status != 300 && status != 302)
        return 0;
    const char* from = r->GetIEValue(ZV_IE_SIP_FROM);
    const char* contact = r->GetIEValue(ZV_IE_SIP_CONTACT);
    // Checked up front because a shortened copy would name a different party.
    if (!*contact || strlen(from) >= sizeof(m_referFrom) || strlen(contact) >= sizeof(m_referTo)) {
        Log(1, "Redirection %d of CALL ID:%d names no target we can keep; not followed", status, GetCallID());
        return 0;
    }
    char split[kTextLen];
    ZVStrCopyN(split, sizeof(split), contact);
    char *user = nullptr, *host = nullptr, *port = nullptr;
    sip_ParseURI(split, &user, &host, &port);
    char target[kTextLen];
    // With user 200 in the Contact and host pbx, port 5070 in m_toText, the target becomes
    // sip:200@pbx:5070 in angle brackets.
    if (user && *user && (!host || !*host)) {
        // A bare user at the host we called.
        char toSplit[kPartyTextLen];
        ZVStrCopyN(toSplit, sizeof(toSplit), m_toText);
        char *toUser = nullptr, *toHost = nullptr, *toPort = nullptr;
        sip_ParseURI(toSplit, &toUser, &toHost, &toPort);
        if (!toHost || !*toHost) {
            Log(1, "Redirection %d of CALL ID:%d names no host; not followed", status, GetCallID());
            return 0;
        }
        const int n = toPort && *toPort ? snprintf(target, sizeof(target), "<sip:%s@%s:%s>", user, toHost, toPort)
                                        : snprintf(target, sizeof(target), "<sip:%s@%s>", user, toHost);
        // snprintf returns the length the whole text needs, so a value of at least the buffer size
        // means it was cut.
        if (n < 0 || (size_t)n >= sizeof(target)) {
            Log(1, "Redirection %d of CALL ID:%d: target too long; not followed", status, GetCallID());
            return 0;
        }
    } else {
        // A Contact with a host, or one that yields no user, is taken as it stands.
        ZVStrCopyN(target, sizeof(target), contact);
    }
    // Asked before anything is stored, so a refused target leaves the earlier m_referFrom and
    // m_referTo in place.
    if (!AcceptRedirect(target))
        return 0;
    ZVStrCopyN(m_referFrom, sizeof(m_referFrom), from);
    ZVStrCopyN(m_referTo, sizeof(m_referTo), target);
    Log(3, "Redirected by %d to %s", status, m_referTo);
    return 1;
}
