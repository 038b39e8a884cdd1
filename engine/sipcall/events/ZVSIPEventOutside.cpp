// Requests that mostly come outside calls: NOTIFY (the transfer's, presence and dialog state, the
// message summary), MESSAGE, and the registrar's REGISTER and SUBSCRIBE, which only the proxy's
// sites take (without a site they end in 400 or 406).
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVSIPAccount.h"
#include "ZVSIPAddress.h"
#include "ZVSIPBoard.h"
#include "ZVSIPEvent.h"
#include "ZVSIPEventCommon.h"
#include "ZVSIPEventHandler.h"
#include "ZVSIPEventRegistrar.h"
#include "ZVSIPProxySite.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

// Checks each request, copies the fields it needs into local buffers, and passes them to an
// installed hook, the event lines or the registrar. NOTIFY and MESSAGE are offered to a proxy
// session first, and a NOTIFY then to the call holding its connection id; REGISTER and SUBSCRIBE
// go straight to their checks and the search for a site. A request refused by the Max-Forwards
// check must get no further answer, so the handlers return at once. The copies and the fetched
// message last only as long as the handler.
constexpr size_t kTextMax = 512;
constexpr size_t kBodyMax = 2048;

// A null on either side is unequal, even to another null, so an absent Event header or an unset
// account field does not match.
bool EqualsNoCase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The parts of a URI or name-addr, copied out of the message's text.
struct UriParts {
    // The parser works on this private copy and may leave the pointers below pointing into it. Use
    // them only while the object lives, and do not copy the object.
    char text[kTextMax] = "";
    char* user = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    bool Parse(const char* value)
    {
        ZVStrCopyN(text, sizeof(text), value ? value : "");
        // Success does not promise a user or host, so callers check HasUser and HasHost
        // separately.
        return text[0] && sip_ParseURI(text, &user, &host, &port) == 1;
    }
    bool HasUser() const { return user && *user; }
    bool HasHost() const { return host && *host; }
};

// The leading digits of text as a number held at INT_MAX (a peer's "99999999999" stays large,
// never wraps negative); -1 when text starts with no digit or, whole, is more than digits.
int SaturatedDigits(const char* text, bool whole)
{
    long long value = 0;
    size_t n = 0;
    // Capping at each step keeps the product within long long however many digits follow:
    // 9999999999 becomes 2147483647, and the next digit starts from there.
    for (; text[n] >= '0' && text[n] <= '9'; n++)
        value = std::min<long long>(value * 10 + (text[n] - '0'), INT_MAX);
    // With whole set, "3600x" gives -1; without it, 3600. An empty text gives -1 either way.
    if (n == 0 || (whole && text[n] != '\0'))
        return -1;
    return (int)value;
}

// The expiry a request asks for: its Expires, else the Contact's expires parameter; -1 when it
// names none.
int RequestedExpiry(const sip_msg* m)
{
    // An Expires header that is present but malformed gives -1; the Contact is not tried then.
    if (const char* expires = m->FindIEValue(ZV_IE_SIP_EXPIRES))
        return SaturatedDigits(expires, true);
    const char* contact = m->GetIEValue(ZV_IE_SIP_CONTACT);
    const char* at = strcasestr(contact, ";expires=");
    // Skips the nine characters of ";expires=". Parsing stops at the first non-digit, so
    // ";expires=60;q=1" gives 60.
    return at ? SaturatedDigits(at + 9, false) : -1;
}

// Index of the registration account with this user name and domain (without case), else -1.
int AccountIndexOf(CZVSIPServer* server, const char* user, const char* host)
{
    // The first match wins; a null server or an empty account slot is passed over.
    for (int i = 0; server && i < server->GetAccountCount(); i++) {
        auto* a = static_cast<zv_sip_user_reg_profile*>(server->GetAccount(i));
        if (a && EqualsNoCase(a->userName, user) && EqualsNoCase(a->domain, host))
            return i;
    }
    return -1;
}

}  // namespace

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_NOTIFY(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Request(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    const uint32_t id = event.conn_id;
    {
        CLockedCall call(id);
        if (call.found == CLockedCall::kCall) {
            CZVSIPAPICC* cc = call.cc;
            // Once bound, the request is reached through the call's pending message, which is why
            // the 481 below is built from that.
            message.BindRequestTo(cc, event, 0);
            // Only a call that has sent a REFER expects a NOTIFY; in other sub-states there is no
            // subscription it could belong to.
            if (cc->GetSubState() == ZV_SIPSUB_REFER_SENT)
                cc->OnReferNotify();
            else
                group->SIP_SendResponse(cc->GetPendingMessage(), id, "481", "Subscription Does Not Exist");
            return 0;
        }
        if (call.found == CLockedCall::kNoCallControl) {
            ZVLogNotFound(call, "SIP_REQUEST_NOTIFY", id);
            group->SIP_SendResponse(message.Get(), id, "481", "Subscription Does Not Exist");
            return 0;
        }
    }
    sip_msg* notify = message.Get();
    if (RefusedOutsideCall(notify, id))
        return 0;
    const char* kind = notify->FindIEValue(ZV_IE_SIP_EVENT);
    if (EqualsNoCase(kind, "presence") || EqualsNoCase(kind, "dialog")) {
        UriParts to;
        // Stays -1 when the To URI is incomplete or names no account; the hook is called all the
        // same.
        int account = -1;
        if (to.Parse(notify->GetIEValue(ZV_IE_SIP_TO)) && to.HasUser() && to.HasHost())
            account = AccountIndexOf(ZVSIPEventServer(), to.user, to.host);
        char contentType[kTextMax], state[kTextMax], body[kBodyMax];
        ZVStrCopyN(contentType, sizeof(contentType), notify->GetIEValue(ZV_IE_SIP_CONTENT_TYPE));
        ZVStrCopyN(state, sizeof(state), notify->GetIEValue(ZV_IE_SIP_SUBSCRIPTION_STATE));
        ZVStrCopyN(body, sizeof(body), notify->GetIEValue(ZV_IE_SIP_XML_BODY));
        const ZVSIPRecvHooks* hooks = ZVSIPGetRecvHooks();
        if (hooks && hooks->notifyPresence)
            hooks->notifyPresence(account, state, contentType, body);
    } else if (EqualsNoCase(notify->GetIEValue(ZV_IE_SIP_CONTENT_TYPE), "application/simple-message-summary")) {
        // Message summaries are recognized by content type, not by the Event header, and leave as
        // an event line instead of through a hook.
        ZV_EVT_NotifySMS(notify->GetIEValue(ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING),
                         notify->GetIEValue(ZV_IE_SIMPLE_MSG_SUM_MSG_ACCOUNT),
                         notify->GetIEValue(ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG));
    }
    // Other kinds of NOTIFY are answered 200 as well, though nothing is passed on for them.
    group->SIP_Send200OK(notify, id, 0, nullptr, -1);
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_MESSAGE(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Request(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    sip_msg* m = message.Get();
    const uint32_t id = event.conn_id;
    CZVServer* server = ZVGetServer();
    CZVChannel* ch = server ? server->FindChannel(ZVAPI::ZV_BOARD_TYPE_SIP, (int)id) : nullptr;
    // The channel serves just to skip this check for a message inside a call and to give the hook
    // an index; the call itself is not touched, so no lock is taken.
    if (!ch && RefusedOutsideCall(m, id))
        return 0;
    // These buffers end with the handler, so a hook must copy what it wants to keep.
    char from[kTextMax], to[kTextMax], via[kTextMax], uri[kTextMax], body[kBodyMax];
    ZVStrCopyN(from, sizeof(from), m->GetIEValue(ZV_IE_SIP_FROM));
    ZVStrCopyN(to, sizeof(to), m->GetIEValue(ZV_IE_SIP_TO));
    ZVStrCopyN(via, sizeof(via), m->GetIEValue(ZV_IE_SIP_VIA_ADDRESS));
    ZVStrCopyN(uri, sizeof(uri), m->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    ZVStrCopyN(body, sizeof(body), m->GetIEValue(ZV_IE_SIP_MESSAGE_TEXT));
    const ZVSIPRecvHooks* hooks = ZVSIPGetRecvHooks();
    if (hooks && hooks->messageText)
        hooks->messageText(ch ? ch->GetGlobalIndex() : -1, from, to, uri, via, body);
    group->SIP_Send200OK(m, id, 0, nullptr, -1);
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_REGISTER(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    sip_msg* m = message.Get();
    const uint32_t id = event.conn_id;
    if (RefusedOutsideCall(m, id))
        return 0;
    UriParts to, uri;
    // The To must name both user and host, while the request URI only has to parse. Parse has to
    // run before the HasUser and HasHost tests, which read what it filled in.
    if (!m->HasIEValue(ZV_IE_SIP_FROM, 0) || !to.Parse(m->GetIEValue(ZV_IE_SIP_TO)) ||
        !uri.Parse(m->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)) || !to.HasUser() || !to.HasHost()) {
        group->SIP_SendResponse(m, id, "400", "Bad Request");
        return 0;
    }
    CZVSIPServer* server = ZVSIPEventServer();
    CZVSIPProxySite* site = server ? server->FindProxySite(to.host, uri.host) : nullptr;
    if (!site) {
        group->SIP_SendResponse(m, id, "406", "Not Acceptable");
        return 0;
    }
    ZVRegistrarRegister(group, site, m, id, to.host, message.Address(), message.Port());
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_SUBSCRIBE(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    sip_msg* m = message.Get();
    const uint32_t id = event.conn_id;
    if (RefusedOutsideCall(m, id))
        return 0;
    char toTag[kTextMax];
    ZVStrCopyN(toTag, sizeof(toTag), m->GetIEValue(ZV_IE_SIP_TO_TAG));
    // A SUBSCRIBE without a To tag starts a new dialog and needs one from our side: eight digits,
    // zero-padded, so 42 becomes 00000042. A tag already present is kept.
    if (!toTag[0])
        snprintf(toTag, sizeof(toTag), "%08d", rand() % 100000000);
    CZVLogInterface::Log(4, "CZVSIPEventHandler::ProcessSIPEvent_REQUEST_SUBSCRIBE FromTag:%s ToTag:%s",
                         m->GetIEValue(ZV_IE_SIP_FROM_TAG), toTag);
    UriParts uri;
    // An expiry must be named, in Expires or Contact. 0 passes the check; -1, for a missing or
    // malformed one, is refused with 400.
    if (!m->HasIEValue(ZV_IE_SIP_FROM, 0) || !m->HasIEValue(ZV_IE_SIP_TO, 0) || !m->HasIEValue(ZV_IE_SIP_CALLID, 0) ||
        !m->HasIEValue(ZV_IE_SIP_VIA_ADDRESS, 0) || !uri.Parse(m->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)) ||
        !uri.HasUser() || !uri.HasHost() || RequestedExpiry(m) < 0) {
        group->SIP_SendResponse(m, id, "400", "Bad Request");
        return 0;
    }
    CZVSIPServer* server = ZVSIPEventServer();
    // Unlike REGISTER, the site is sought by the request URI's host alone.
    CZVSIPProxySite* site = server ? server->FindProxySite(uri.host, nullptr) : nullptr;
    if (!site) {
        group->SIP_SendResponse(m, id, "406", "Not Acceptable");
        return 0;
    }
    ZVRegistrarSubscribe(group, site, m, id, uri.user, uri.host, toTag, RequestedExpiry(m), message.Address(),
                         message.Port());
    return 0;
}

}  // namespace ZVSIPAPI
