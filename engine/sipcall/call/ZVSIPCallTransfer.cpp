// Call transfer by REFER in both roles (blind, and attended with Replaces), the NOTIFY
// subscription that reports its progress, the placement of the call a transfer or a followed
// redirection leaves behind, and the redirection of an unanswered incoming call.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVCallState.h"
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAddress.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPOtherCall.h"
#include "ZVSIPServer.h"
#include "ZVServer.h"
#include "ZVString.h"
#include "ZVUrlEscape.h"

namespace {

// A REFER whose progress no NOTIFY bounds is given up after this long.
constexpr int kReferWaitMs = 60000;
// Bounds for the expires= value of a NOTIFY. The lower one turns a zero, negative or unreadable
// number into one second; the upper one also keeps seconds * 1000 well inside an int.
constexpr int kMinExpiresS = 1;
constexpr int kMaxExpiresS = 3600;
// Redirections followed in a row before AcceptRedirect refuses; the sixth is the first one turned
// down.
constexpr int kMaxRedirects = 5;

// Never returns null: a missing message or element reads as "", so callers can pass the result
// straight to strlen, strcasestr and the like.
const char* ValueOf(const sip_msg* m, uint32_t type)
{
    const char* v = m ? m->FindIEValue(type) : nullptr;
    return v ? v : "";
}

// "<sip:...>" of a target given as "user@host", "sip:user@host" or already bracketed.
std::string BracketTarget(const char* target)
{
    if (strncasecmp(target, "<sip:", 5) == 0)
        return target;
    if (strncasecmp(target, "sip:", 4) == 0)
        return std::string("<") + target + ">";
    return std::string("<sip:") + target + ">";
}

// The URI of a Refer-To or Contact text without its brackets and parameters after '>'.
std::string BareUri(const char* text)
{
    // Text without '<' comes back whole. A '<' with no closing '>' keeps everything after it,
    // which OnRefer relies on after cutting a bracketed target at "?Replaces=". Example: "Bob
    // <sip:b@pbx;x=1>;tag=9" gives "sip:b@pbx;x=1".
    std::string s = text;
    const size_t open = s.find('<');
    if (open != std::string::npos) {
        s.erase(0, open + 1);
        const size_t close = s.find('>');
        if (close != std::string::npos)
            s.erase(close);
    }
    return s;
}

// user, host and port of a target; false without a host.
bool SplitTarget(const char* target, std::string* user, std::string* host, std::string* port)
{
    // Headers after '?' are dropped first so they cannot end up in the host or port. The three
    // outputs are written only on success.
    std::string uri = BareUri(target);
    const size_t q = uri.find('?');
    if (q != std::string::npos)
        uri.erase(q);
    // Refused here because the bounded copy below would otherwise cut the URI and could yield a
    // different host.
    if (uri.size() >= CZVSIPAPICC::kTextLen)
        return false;
    char split[CZVSIPAPICC::kTextLen];
    ZVStrCopyN(split, sizeof(split), uri.c_str());
    // The parser gets a writable scratch copy, and its parts are copied into the strings before
    // that buffer goes out of scope.
    char *u = nullptr, *h = nullptr, *p = nullptr;
    if (!sip_ParseURI(split, &u, &h, &p) || !h || !*h)
        return false;
    *user = u ? u : "";
    *host = h;
    *port = p ? p : "";
    return true;
}

// The same target for the bound on redirections: user@host:port, case-insensitive.
std::string TargetKey(const char* target)
{
    std::string user, host, port;
    if (!SplitTarget(target, &user, &host, &port))
        return BareUri(target);
    // A missing port counts as 5060, so "sip:Bob@PBX" and "<sip:bob@pbx:5060>" both give
    // "bob@pbx:5060" and are seen as one target.
    std::string key = user + "@" + host + ":" + (port.empty() ? "5060" : port);
    for (char& c : key)
        c = (char)tolower((unsigned char)c);
    return key;
}

// The type of an Event value: the text up to ';', blanks trimmed.
bool EventIsRefer(const char* event)
{
    // Example: " Refer ;id=7" is cut to " Refer ", then to " Refer", and compared from index 1, so
    // it matches.
    std::string type = event;
    const size_t semi = type.find(';');
    if (semi != std::string::npos)
        type.erase(semi);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    size_t start = 0;
    while (start < type.size() && (type[start] == ' ' || type[start] == '\t'))
        start++;
    return strcasecmp(type.c_str() + start, "refer") == 0;
}

// The value of one parameter ("to-tag=") in a Replaces text; empty when absent.
std::string ReplacesParam(const std::string& text, const char* name)
{
    // A name is compared only directly after a ';', so the Call-ID in front can never match. In
    // "abc;to-tag=12;from-tag=34", "to-tag=" is found at 4, the next ';' at 13, and the value has
    // 13 - 4 - 7 = 2 characters: "12".
    const size_t n = strlen(name);
    size_t at = 0;
    while ((at = text.find(';', at)) != std::string::npos) {
        at++;
        if (strncasecmp(text.c_str() + at, name, n) == 0) {
            const size_t end = text.find(';', at + n);
            return text.substr(at + n, end == std::string::npos ? std::string::npos : end - at - n);
        }
    }
    return "";
}

// A party text without its tag parameter: the call placed from it is a dialog of its own.
std::string WithoutTag(const std::string& party)
{
    const size_t close = party.find('>');
    // The search starts at '>' so that a ";tag=" inside the URI is left alone.
    // "<sip:a@pbx>;tag=9;x=1" becomes "<sip:a@pbx>;x=1".
    size_t at = party.find(";tag=", close == std::string::npos ? 0 : close);
    if (at == std::string::npos)
        return party;
    const size_t end = party.find(';', at + 1);
    return party.substr(0, at) + (end == std::string::npos ? "" : party.substr(end));
}

}  // namespace

// --- transferor ---

int CZVSIPAPICC::TransferTo(const char* target, int index)
{
    // A negative index asks for a blind transfer; otherwise index is the channel holding the
    // consultation call, whose dialog the target is asked to replace. The return value is 1 once
    // the REFER is sent or the offered call forwarded, 0 if nothing was started.
    if (!target || !*target) {
        Log(1, "TransferTo without a target refused");
        return 0;
    }
    const std::string wrapped = BracketTarget(target);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::TransferTo szURIStr:%s", wrapped.c_str());
    // The target has to fit m_referTo, because a REFER repeated without a target is built from
    // that copy.
    if (wrapped.size() >= sizeof(m_referTo)) {
        Log(1, "Transfer target of %zu bytes refused", wrapped.size());
        return 0;
    }
    // The consultation call is read under its own lock alone, before ours is taken.
    std::string replaces;
    uint32_t destConnId = 0;
    if (index >= 0) {
        CZVServer* server = ZVGetServer();
        if (!server || index >= server->GetChannelCount()) {
            Log(1, "Attended transfer to channel %d refused: no such channel", index);
            return 0;
        }
        if (index == GetChannelIndex()) {
            Log(1, "Attended transfer to the call's own channel refused");
            return 0;
        }
        COtherCall dest(index);
        if (!dest) {
            Log(1, "Attended transfer: CH%d has no call control ready", index);
            return 0;
        }
        const int ds = dest->GetSubState();
        // The range test depends on the order of the sub-state constants: everything from
        // REINVITE_ANSWERED to RESUME_ANSWERED must stand for an established dialog, so take care
        // when inserting a value there.
        const bool confirmed = ds == ZV_SIPSUB_CONNECTED || (ds >= ZV_SIPSUB_REINVITE_ANSWERED &&
                                                              ds <= ZV_SIPSUB_RESUME_ANSWERED);
        // The caller owns the From tag and the called side the To tag, so which tag is the peer's
        // depends on who placed the consultation call.
        const char* peerTag = dest->GetOutgoing() ? dest->GetToTag() : dest->GetFromTag();
        const char* ourTag = dest->GetOutgoing() ? dest->GetFromTag() : dest->GetToTag();
        if (!confirmed || !*dest->GetSIPCallID() || !*peerTag || !*ourTag) {
            Log(1, "Attended transfer: CH%d holds no confirmed dialog (sub-state %d)", index, ds);
            return 0;
        }
        // The dialog as the target sees it: its tag is the to-tag, ours the from-tag.
        replaces = std::string(dest->GetSIPCallID()) + ";to-tag=" + peerTag + ";from-tag=" + ourTag;
        // The call ID is kept beside the channel index, since an index alone does not say which
        // call occupied the channel.
        destConnId = (uint32_t)dest->GetCallID();
    }

    ZVAPI::CMutexLock lock(GetChannelMutex());
    const int s = m_subState;
    // A second REFER is refused while one is outstanding, except when m_authKind is set. The
    // methods called from here take the channel mutex again, so it must be recursive.
    if (s == ZV_SIPSUB_CONNECTED || s == ZV_SIPSUB_HELD_BY_US ||
        (s == ZV_SIPSUB_REFER_SENT && m_authKind != 0)) {
        // Set before sending because SendSIPRefer reads them. A blind transfer stores an empty
        // Replaces, which wipes that of an earlier attended attempt.
        m_referReplaces = replaces;
        m_destTransferChannel = index >= 0 ? index : -1;
        m_destTransferConnId = destConnId;
        return SendSIPRefer(GetGroup(), wrapped.c_str(), index >= 0 ? 1 : 0);
    }
    // An incoming call that is still unanswered has no dialog to send a REFER in; with the server
    // model on, its INVITE is forwarded to the target instead.
    if ((s == ZV_SIPSUB_INVITE_TRYING_SENT || s == ZV_SIPSUB_INVITE_RINGING_SENT) &&
        CZVCfgInterface::GetInt("zvsrv.sip.server.model", 0))
        // Route items ("To<...>|User<...>") are no address: wrapped, they would name none.
        return ForwardOfferedCall(strchr(target, '|') ? target : wrapped.c_str());
    Log(1, "Cannot transfer a call at this status.  ID:%d (sub-state %d)", GetCallID(), s);
    return 0;
}

int CZVSIPAPICC::ForwardOfferedCall(const char* target)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    // The kept INVITE is preferred. The pending message serves only if it is itself an INVITE, as
    // it may be some other request by now.
    sip_msg* offered = m_invite ? m_invite : (m_pending && m_pending->IsInvite() ? m_pending : nullptr);
    if (!server || !group || !offered) {
        Log(1, "Transfer of offered CALL ID:%d to %s not forwarded: no INVITE kept", GetCallID(), target);
        return 0;
    }
    // The site rewrites what it forwards; the call keeps its INVITE until the site has it.
    sip_msg invite;
    if (invite.Copy(*offered) != 0)
        return 0;
    const uint32_t id = (uint32_t)GetCallID();
    if (server->ParseNewSession(group, id, &invite, target, GetRemoteIP(), GetRemotePort(), GetProxyOffered()) != 1) {
        Log(1, "Transfer of offered CALL ID:%d to %s not forwarded by the proxy", GetCallID(), target);
        return 0;
    }
    LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Offered CALL ID:%d forwarded to %s", (int)id, target);
    // The proxy holds the caller's leg now: the channel lets the call go without a word on it.
    ReleaseCall();
    return 1;
}

// Passing a null target repeats the last REFER: the text comes from m_referTo, and the transfer
// counts as attended if a destination channel is still recorded. A non-zero flag forces attended.
int CZVSIPAPICC::SendSIPRefer(ZVSIPAPI::CZVSIPGroup* group, const char* target, int flag)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    const std::string text = target && *target ? target : m_referTo;
    std::string user, host, port;
    if (!group || !SplitTarget(text.c_str(), &user, &host, &port)) {
        Log(1, "REFER of CALL ID:%d not sent: the target [%s] names no host", GetCallID(), text.c_str());
        return 0;
    }
    // Rebuilt from user, host and port alone, so other parts of the given text are not carried
    // over. The '>' is added last because the Replaces header belongs inside the brackets.
    std::string referTo = "<sip:" + (user.empty() ? "" : user + "@") + host + (port.empty() ? "" : ":" + port);
    const bool attended = flag != 0 || (target == nullptr && m_destTransferChannel >= 0);
    if (attended && !m_referReplaces.empty()) {
        // Escaping can turn one byte into three, hence the size. It is needed because the Replaces
        // value contains ';' and '=', which would otherwise read as URI syntax.
        char escaped[3 * kTextLen + 1];
        if (!ZVUrlEscape(m_referReplaces.c_str(), escaped, sizeof(escaped))) {
            Log(1, "REFER of CALL ID:%d not sent: Replaces too long", GetCallID());
            return 0;
        }
        referTo += std::string("?Replaces=") + escaped;
    }
    referTo += ">";
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "****CZVSIPAPICC::SendSIPRefer m_pDestTransferChanCC is %d****",
          attended ? m_destTransferChannel : -1);
    const char* from = OurPartyText();
    // A display name in front of the address is left out of Referred-By; without "<sip:" the whole
    // party text is used.
    const char* sipOpen = strstr(from, "<sip:");
    const std::string referredBy = sipOpen ? sipOpen : from;
    char uri[kTextLen];
    if (!GetInDialogURI(uri, sizeof(uri))) {
        Log(1, "REFER of CALL ID:%d not sent: no request URI", GetCallID());
        return 0;
    }
    const InDialogElement extra[] = {{ZV_IE_SIP_REFER_TO, referTo.c_str()},
                                     {ZV_IE_SIP_REFERRED_BY, referredBy.c_str()}};
    // SendInDialogRequest returns 0 on success, the reverse of the 1 that the methods around it
    // return.
    if (SendInDialogRequest("REFER", uri, extra, 2) != 0) {
        Log(1, "Error: Failed to send REFER, connection ID is %d", GetCallID());
        return 0;
    }
    // Without this, a later repeat with a null target would take the stale channel for an attended
    // transfer.
    if (!attended) {
        m_destTransferChannel = -1;
        m_destTransferConnId = 0;
    }
    m_subState = ZV_SIPSUB_REFER_SENT;
    // The text is a copy of its own, so writing it back is fine even when it was read from
    // m_referTo.
    if (text.size() < sizeof(m_referTo))
        ZVStrCopyN(m_referTo, sizeof(m_referTo), text.c_str());
    // m_referTo now names where the peer should go, not a call for us to place; this keeps
    // CompleteTransfer from dialling it.
    m_placeTarget = kPlaceNone;
    // Bounded until a NOTIFY names its own expiry.
    StartCallTimer(kReferWaitMs);
    return 1;
}

// Handles the NOTIFY held in m_pending. A 2xx ends our call, a final error or a terminated
// subscription returns it to connected, and anything else keeps waiting. Returns 0 if there is
// nothing to handle or the event is not "refer".
int CZVSIPAPICC::OnReferNotify()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* n = m_pending;
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    if (!n || !group)
        return 0;
    const char* event = ValueOf(n, ZV_IE_SIP_EVENT);
    const char* state = ValueOf(n, ZV_IE_SIP_SUBSCRIPTION_STATE);
    const char* codeText = ValueOf(n, ZV_IE_SIP_FRAG_SIP_CODE);
    const char* reason = ValueOf(n, ZV_IE_SIP_FRAG_SIP_CODE_TXT);
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::OnReferNotify %s, %s, %s, %s", event, state, codeText, reason);
    const uint32_t id = (uint32_t)GetCallID();
    if (!EventIsRefer(event)) {
        group->SIP_SendResponse(n, id, "488", "Not Acceptable Here");
        return 0;
    }
    // Answered before the result is acted on, because a success below disconnects the call this
    // NOTIFY belongs to.
    group->SIP_SendResponse(n, id, "200", "OK");
    // Anything but exactly three digits counts as 0, which is neither success nor failure; the
    // subscription state then decides alone.
    const int code = sip_IsAllDigits(codeText) && strlen(codeText) == 3 ? atoi(codeText) : 0;
    const bool terminated = strcasestr(state, "terminated") != nullptr;
    if (code >= 200 && code < 300) {
        StopCallTimer();
        m_destTransferChannel = -1;
        m_destTransferConnId = 0;
        m_referReplaces.clear();
        // The pending REFER state is left before Disconnect, so the call is ended as an
        // established one.
        m_subState = ZV_SIPSUB_CONNECTED;
        Log(3, "Transfer of CALL ID:%d succeeded (%d); the call is ended", GetCallID(), code);
        Disconnect();
        return 1;
    }
    // A provisional code does not help once the subscription is over: 100 with
    // "terminated;reason=noresource" counts as a failure.
    if (code >= 300 || terminated) {
        // Refused, or the subscription ended without a final: the call (and the consultation
        // call of an attended transfer) stays.
        StopCallTimer();
        m_destTransferChannel = -1;
        m_destTransferConnId = 0;
        m_referReplaces.clear();
        m_subState = ZV_SIPSUB_CONNECTED;
        Log(2, "Transfer of CALL ID:%d failed (%d %s, %s); the call stays", GetCallID(), code, reason, state);
        return 1;
    }
    // Provisional: the wait goes on, for as long as the subscription says.
    if (const char* expires = strcasestr(state, "expires=")) {
        long seconds = strtol(expires + 8, nullptr, 10);
        if (seconds < kMinExpiresS)
            seconds = kMinExpiresS;
        if (seconds > kMaxExpiresS)
            seconds = kMaxExpiresS;
        StartCallTimer((int)seconds * 1000);
    }
    return 1;
}

// --- transferee ---

int CZVSIPAPICC::OnRefer()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* r = m_pending;
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    if (!r || !group)
        return 0;
    const uint32_t id = (uint32_t)GetCallID();
    std::string referTo = ValueOf(r, ZV_IE_SIP_REFER_TO);
    const char* toText = ValueOf(r, ZV_IE_SIP_TO);
    const char* contact = ValueOf(r, ZV_IE_SIP_CONTACT);
    // Only a Refer-To with Replaces is unescaped; in a plain target the escapes belong to the URI
    // and stay.
    if (strcasestr(referTo.c_str(), "Replaces=")) {
        char unescaped[kTextLen * 2];
        if (referTo.size() >= sizeof(unescaped) || !ZVUrlUnescape(referTo.c_str(), unescaped, sizeof(unescaped))) {
            group->SIP_SendResponse(r, id, "400", "Bad Request");
            return 0;
        }
        referTo = unescaped;
    }
    std::string uriPart = referTo, replaces;
    // The target ends before "?Replaces=" (or a bare "Replaces="), the value after it.
    size_t at = std::string::npos, valueAt = std::string::npos;
    // The offsets 10 and 9 are the lengths of the two markers.
    // "<sip:b@pbx?Replaces=c;to-tag=1;from-tag=2>" splits into "<sip:b@pbx" and, once cut at '>',
    // "c;to-tag=1;from-tag=2".
    if (const char* q = strcasestr(referTo.c_str(), "?Replaces=")) {
        at = (size_t)(q - referTo.c_str());
        valueAt = at + 10;
    } else if (const char* p = strcasestr(referTo.c_str(), "Replaces=")) {
        at = (size_t)(p - referTo.c_str());
        valueAt = at + 9;
    }
    if (at != std::string::npos) {
        uriPart = referTo.substr(0, at);
        replaces = referTo.substr(valueAt);
        // '&' would begin another header and '>' closes the address; neither belongs to the
        // Replaces value.
        const size_t end = replaces.find_first_of("&>");
        if (end != std::string::npos)
            replaces.erase(end);
    }
    // One form of the target whether or not it came in brackets: "<sip:...>".
    std::string bare = BareUri(uriPart.c_str());
    while (!bare.empty() && (bare.back() == '?' || bare.back() == '>' || bare.back() == ' '))
        bare.pop_back();
    const std::string target = BracketTarget(bare.c_str());
    std::string user, host, port;
    // Every length is checked before any member is written, so a refused REFER leaves the stored
    // transfer data untouched and no copy below is cut short.
    if (!SplitTarget(target.c_str(), &user, &host, &port) || target.size() >= sizeof(m_referTo) ||
        strlen(toText) >= sizeof(m_referFrom) || strlen(contact) >= sizeof(m_referContact)) {
        Log(1, "REFER of CALL ID:%d refused: Refer-To [%s] names no target we can call", GetCallID(),
            referTo.c_str());
        group->SIP_SendResponse(r, id, "400", "Bad Request");
        return 0;
    }
    std::string rCallId, rToTag, rFromTag;
    if (!replaces.empty()) {
        const size_t semi = replaces.find(';');
        // Without a ';' the whole text is the Call-ID and both tags come out empty.
        rCallId = replaces.substr(0, semi);
        rToTag = ReplacesParam(replaces, "to-tag=");
        rFromTag = ReplacesParam(replaces, "from-tag=");
        // A shortened Call-ID or tag would name a different dialog, so an oversized one is
        // refused.
        if (rCallId.size() >= sizeof(m_replacesCallId) || rToTag.size() >= sizeof(m_replacesToTag) ||
            rFromTag.size() >= sizeof(m_replacesFromTag)) {
            group->SIP_SendResponse(r, id, "400", "Bad Request");
            return 0;
        }
    }
    // 0 declines the REFER, 1 places the new call on this channel once the old one is gone, 2
    // places it on a new channel; CompleteTransfer asks again when it acts. m_transferMode is a
    // different scale: 1 for a plain target, 2 for one with Replaces.
    const int a = IsAutoTransfer();
    m_transferMode = a ? (replaces.empty() ? 1 : 2) : 0;
    ZVStrCopyN(m_referTo, sizeof(m_referTo), target.c_str());
    // The To of a REFER we receive is our own side of the dialog; CompleteTransfer uses it, minus
    // its tag, as the identity of the new call.
    ZVStrCopyN(m_referFrom, sizeof(m_referFrom), toText);
    ZVStrCopyN(m_referContact, sizeof(m_referContact), contact);
    ZVStrCopyN(m_replacesCallId, sizeof(m_replacesCallId), rCallId.c_str());
    ZVStrCopyN(m_replacesToTag, sizeof(m_replacesToTag), rToTag.c_str());
    ZVStrCopyN(m_replacesFromTag, sizeof(m_replacesFromTag), rFromTag.c_str());
    // Reported before the decision, so a REFER that is then declined is reported as well. The
    // from-tag is passed ahead of the to-tag.
    ReportTransfering(m_referTo, m_replacesCallId, m_replacesFromTag, m_replacesToTag);
    if (!a) {
        ClearTransferData();
        group->SIP_SendResponse(r, id, "488", "Not Acceptable Here");
        return 0;
    }
    if (!group->SIP_SendResponse(r, id, "202", "Accepted")) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1,
              "Error: Failed to send SIP '202' message when received a refer message for transfering!");
        ClearTransferData();
        return 0;
    }
    LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Accepted transfering!");
    m_subState = ZV_SIPSUB_REFER_ACCEPTED;
    // Arms CompleteTransfer, which does the actual placing later; set only after the 202 went out.
    m_placeTarget = kPlaceRefer;
    SendSIPNotify(group, "refer", "active;expires=60", "SIP/2.0", "100", "Trying");
    // In mode 1 this call has to end before the new one is placed, so no dialog will be left to
    // carry the real outcome. The final NOTIFY is sent right away.
    if (a == 1)
        SendSIPNotify(group, "refer", "terminated;reason=noresource", "SIP/2.0", "200", "OK");
    // With the setting at 0 the target is blanked, and CompleteTransfer then finds nothing to
    // place and just clears the rest.
    if (CZVCfgInterface::GetInt("zvsrv.sip.set.refer.addr", 1) == 0) {
        m_referTo[0] = '\0';
        m_referFrom[0] = '\0';
        m_transferMode = 1;
    }
    return 1;
}

// Sends one progress report within the call's dialog; version, code and reason form the status
// line in its body. Success sets NOTIFY_SENT, so a caller wanting another sub-state must set it
// afterwards.
int CZVSIPAPICC::SendSIPNotify(ZVSIPAPI::CZVSIPGroup* group, const char* event, const char* state,
                               const char* version, const char* code, const char* reason)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    char uri[kTextLen];
    if (!group || !GetInDialogURI(uri, sizeof(uri))) {
        Log(1, "NOTIFY of CALL ID:%d not sent: no request URI", GetCallID());
        return 0;
    }
    const InDialogElement extra[] = {{ZV_IE_SIP_EVENT, event},
                                     {ZV_IE_SIP_SUBSCRIPTION_STATE, state},
                                     {ZV_IE_SIP_FRAG_SIP_VERSION, version},
                                     {ZV_IE_SIP_FRAG_SIP_CODE, code},
                                     {ZV_IE_SIP_FRAG_SIP_CODE_TXT, reason}};
    if (SendInDialogRequest("NOTIFY", uri, extra, 5) != 0) {
        Log(1, "Error: Failed to send NOTIFY, connection ID is %d", GetCallID());
        return 0;
    }
    m_subState = ZV_SIPSUB_NOTIFY_SENT;
    return 1;
}

// Takes no lock of its own: the callers here hold the channel mutex. Returns 0 on success,
// otherwise the first error of allocating, building or sending.
int CZVSIPAPICC::SendInDialogRequest(const char* method, const char* uri, const InDialogElement* extra, int count)
{
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    if (!group)
        return -1;
    sip_msg* m = nullptr;
    int r = group->AllocMessage(&m);
    if (r != 0 || !m)
        return r ? r : -1;
    // Each step runs only if the one before succeeded, and the message is freed on every path from
    // here on.
    r = AddRequestElements(group, m, method, OurPartyText(), PeerPartyText(), uri, m_ownContact, true, extra, count);
    if (r == 0)
        r = AddOutgoingHeaders(m, method, false);
    if (r == 0)
        r = group->SendMessage(m, nullptr, 0, (uint32_t)GetCallID());
    else
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "%s of the call not built (element refused: %d)", method, r);
    group->FreeMessage(m);
    return r;
}

// Forgets the target and disarms placement, which also lifts a claim. The redirect history, the
// failure code and the transferor's m_destTransfer fields are not touched. Callers hold the
// channel mutex.
void CZVSIPAPICC::ClearTransferData()
{
    m_referTo[0] = '\0';
    m_referFrom[0] = '\0';
    m_replacesCallId[0] = '\0';
    m_replacesToTag[0] = '\0';
    m_replacesFromTag[0] = '\0';
    m_referContact[0] = '\0';
    m_transferMode = 0;
    m_placeTarget = kPlaceNone;
}

// Runs on the new channel. With paired set it also records which call waits for the outcome and
// which dialog to replace; a followed redirection passes on only its count and tried targets.
void CZVSIPAPICC::CopyTransferData(CZVSIPAPICC* from, bool paired)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (paired) {
        m_pairedTransferChannel = from->GetChannelIndex();
        m_pairedTransferConnId = (uint32_t)from->GetCallID();
        ZVStrCopyN(m_replacesCallId, sizeof(m_replacesCallId), from->m_replacesCallId);
        ZVStrCopyN(m_replacesToTag, sizeof(m_replacesToTag), from->m_replacesToTag);
        ZVStrCopyN(m_replacesFromTag, sizeof(m_replacesFromTag), from->m_replacesFromTag);
        ZVStrCopyN(m_referContact, sizeof(m_referContact), from->m_referContact);
        m_lastCode = 0;
        m_lastText[0] = '\0';
    }
    m_redirectCount = from->m_redirectCount;
    m_triedTargets = from->m_triedTargets;
}

// Places the call that OnRefer or AcceptRedirect armed. It can be called repeatedly: it returns 0
// while there is nothing to place, while the old call still occupies the channel, or while another
// pass holds the claim.
int CZVSIPAPICC::CompleteTransfer()
{
    std::string target, identity;
    int mode = 0;
    int place = kPlaceNone;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        place = m_placeTarget;
        if (place == kPlaceClaimed)
            return 0;
        if (place == kPlaceNone || !m_referTo[0]) {
            // Nothing of ours to place: a call that follows no redirect starts the bound afresh.
            if (place != kPlaceRedirect) {
                m_redirectCount = 0;
                m_triedTargets.clear();
            }
            ClearTransferData();
            return 0;
        }
        // Copied out because ClearTransferData wipes the members before MakeCall uses the values.
        target = m_referTo;
        identity = WithoutTag(m_referFrom);
        mode = IsAutoTransfer();
        if (mode == 1) {
            // The old call must be gone from this channel before the new one is placed on it.
            if (GetCallStatus() != ZV_CALL_IDLE && GetCallStatus() != ZV_CALL_RESERVED)
                return 0;
            // Put back after MakeCall so that the new call continues the count; otherwise a loop
            // of redirections could escape the bound.
            const int redirects = m_redirectCount;
            const std::vector<std::string> tried = m_triedTargets;
            ClearTransferData();
            const int r = MakeCall(identity.c_str(), target.c_str());
            m_redirectCount = redirects;
            m_triedTargets = tried;
            Log(3, "Transfer call to %s on this channel: %s", target.c_str(), r ? "placed" : "not placed");
            return r;
        }
        if (mode != 2) {
            ClearTransferData();
            return 0;
        }
        // Marks the work as taken before the lock is dropped, so a second pass in the meantime
        // cannot place the same target twice.
        m_placeTarget = kPlaceClaimed;
    }
    // A new channel: the server's allocation takes its own locks, so ours is not held. A
    // redirection pairs nothing: its call has already ended and gets no NOTIFY.
    CZVServer* server = ZVGetServer();
    CZVChannel* ch = server ? server->AllocateChannel(10, 2) : nullptr;
    // Null if no channel was free or its call control is of another kind; both count as not
    // placed.
    auto* other = ch ? dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl()) : nullptr;
    int placed = 0;
    if (other) {
        // The pairing is in place before the call starts, so an early outcome can already find the
        // transferring call.
        other->CopyTransferData(this, place == kPlaceRefer);
        // The call is placed under the new channel's lock, as every call is placed.
        ZVAPI::CMutexLock lock(other->GetChannelMutex());
        placed = other->MakeCall(identity.c_str(), target.c_str());
        // Undo the pairing and give back a channel that is still only reserved, or it would stay
        // taken with no call on it.
        if (!placed) {
            other->m_pairedTransferChannel = -1;
            other->m_pairedTransferConnId = 0;
            if (other->GetCallStatus() == ZV_CALL_RESERVED)
                other->SetCallStatus(ZV_CALL_IDLE);
        }
    }
    // The new channel's lock went out of scope above, so this method does not hold both locks at
    // once.
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // Only a REFER has a peer waiting for the result. A code recorded while placing is passed on;
    // without one, or without a channel, it is 503.
    if (place == kPlaceRefer && !placed) {
        Log(1, "Transfer to %s not placed on a new channel (%s)", target.c_str(),
            other ? "the call was refused" : "no free channel");
        m_transferFailCode = other && m_transferFailCode ? m_transferFailCode : 503;
        ReportTransferFailure();
    }
    ClearTransferData();
    return placed;
}

// Stores the values unchecked; ReportTransferFailure judges whether they can be sent. A null
// reason is stored as "".
void CZVSIPAPICC::SetTransferFailure(int code, const char* reason)
{
    m_transferFailCode = code;
    ZVStrCopyN(m_transferFailReason, sizeof(m_transferFailReason), reason ? reason : "");
}

// Sends the closing NOTIFY of a failed transfer and returns the call to connected. A recorded code
// is used only if it lies in 300 to 699 and has a reason: 486 with "Busy Here" goes out as such, 0
// or a code without text as 503 "Service Unavailable".
void CZVSIPAPICC::ReportTransferFailure()
{
    char code[16];
    const bool known = m_transferFailCode >= 300 && m_transferFailCode <= 699 && m_transferFailReason[0];
    snprintf(code, sizeof(code), "%d", known ? m_transferFailCode : 503);
    SendSIPNotify(GetGroup(), "refer", "terminated;reason=noresource", "SIP/2.0", code,
                  known ? m_transferFailReason : "Service Unavailable");
    m_subState = ZV_SIPSUB_CONNECTED;
    // Cleared so that the next transfer cannot report this failure again.
    m_transferFailCode = 0;
    m_transferFailReason[0] = '\0';
}

// Takes either outcome despite its name: 0 is a failure, any other value a success. It is ignored
// unless the sub-state shows an accepted REFER or a NOTIFY sent or answered, so a late outcome
// cannot disturb the call.
void CZVSIPAPICC::OnReferFailed(int outcome)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    const int s = m_subState;
    if (s != ZV_SIPSUB_NOTIFY_OK && s != ZV_SIPSUB_NOTIFY_SENT && s != ZV_SIPSUB_REFER_ACCEPTED) {
        Log(2, "Transfer outcome %d for CALL ID:%d in sub-state %d ignored", outcome, GetCallID(), s);
        return;
    }
    if (outcome == 0) {
        ReportTransferFailure();
        return;
    }
    // Set after the send, which itself leaves NOTIFY_SENT, and only if the NOTIFY really went out.
    if (SendSIPNotify(GetGroup(), "refer", "terminated;reason=noresource", "SIP/2.0", "200", "OK"))
        m_subState = ZV_SIPSUB_TRANSFER_DONE;
}

// --- redirection ---

int CZVSIPAPICC::RedirectTo(const char* target, const char* code, const char* reason)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::RedirectTo szURIStr:%s", target ? target : "");
    const int s = m_subState;
    // Only an incoming call that has not been answered can be redirected; any other state returns
    // 0 and changes nothing.
    if (s != ZV_SIPSUB_INVITE_TRYING_SENT && s != ZV_SIPSUB_INVITE_RINGING_SENT)
        return 0;
    // Any final code from 300 to 699 is accepted, not just 3xx. Bad arguments leave the call
    // ringing, unlike a failed send below, which resets it.
    if (!target || !*target || !code || !sip_IsAllDigits(code) || strlen(code) != 3 || atoi(code) < 300 ||
        atoi(code) > 699) {
        Log(1, "RedirectTo refused: code [%s] is no final error status or no target", code ? code : "");
        return 0;
    }
    const std::string contact = BracketTarget(target);
    sip_msg* invite = m_invite ? m_invite : m_pending;
    // Filled by ReadInviteParties; the order of the || tests ensures they are read only after it
    // succeeded.
    const char *from, *to, *callId, *via;
    if (contact.size() >= kTextLen || !ReadInviteParties(invite, &from, &to, &callId, &via) ||
        SendCallResponse(invite, atoi(code), reason && *reason ? reason : "Moved Temporarily", via, callId, to, from,
                         contact.c_str(), 0, 0) != 0) {
        ResetCallInfo();
        return 0;
    }
    // The call is held until the ACK of the final response arrives or this timer runs out.
    m_subState = ZV_SIPSUB_FINAL_SENT;
    StartCallTimer(ZV_SIP_TIMER_ACK_MS);
    return 1;
}

// Decides whether a redirection may be followed and, if so, arms CompleteTransfer. It does not
// store the target: m_referTo must be filled separately, or nothing is placed.
bool CZVSIPAPICC::AcceptRedirect(const char* target)
{
    // The address first dialled counts as tried. A call to a@pbx redirected to b@pbx and from
    // there back to a@pbx stops at that second step.
    if (m_triedTargets.empty() && m_invite)
        m_triedTargets.push_back(TargetKey(m_invite->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)));
    if (m_redirectCount >= kMaxRedirects) {
        Log(1, "Redirection of CALL ID:%d to %s not followed: %d redirections already", GetCallID(), target,
            m_redirectCount);
        return false;
    }
    const std::string key = TargetKey(target);
    for (const std::string& tried : m_triedTargets)
        if (tried == key) {
            Log(1, "Redirection of CALL ID:%d to %s not followed: that target was tried", GetCallID(), target);
            return false;
        }
    m_triedTargets.push_back(key);
    m_redirectCount++;
    m_placeTarget = kPlaceRedirect;
    return true;
}
