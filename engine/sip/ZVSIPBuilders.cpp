// The group's builders of standard answers and in-dialog requests. Each builds a new message
// through the stack's entries, copies what it needs from the message at hand, sends it and frees
// it. The stack's send completes Call-ID, CSeq, tags and routing from the dialog of the connection
// id; the builders still copy the identifying headers of the request they answer, so that an
// answer stays whole even when the dialog has gone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPMessageUtil.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

// Call-ID, CSeq, From tag and (for a request inside a dialog) To tag of the request answered.
void CopyIdentity(const sip_msg* request, sip_msg* response)
{
    // Each element is copied only when the request holds it, so a request that came without a To
    // tag leaves the answer without one, not with an empty one.
    static const uint32_t kTypes[] = {ZV_IE_SIP_CALLID, ZV_IE_SIP_CSEQ_NUMBER, ZV_IE_SIP_CSEQ_METHOD,
                                      ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_TO_TAG};
    for (uint32_t type : kTypes)
        if (request->HasIEValue(type, 0))
            response->PutIE(type, 0, request->GetIEValue(type, 0));
}

// The URI of a name-addr ("<...>") or of a bare URI (up to its first ';'); "" when there is
// none.
std::string UriOf(const char* text)
{
    if (!text || !*text)
        return std::string();
    const char* open = strchr(text, '<');
    if (open) {
        const char* close = strchr(open + 1, '>');
        // An unclosed "<sip:bob@host" and an empty "<>" both count as holding no URI.
        if (!close || close == open + 1)
            return std::string();
        // Only the text between the brackets is returned: "Bob <sip:bob@host;lr>;tag=7" gives
        // "sip:bob@host;lr". The URI's own parameter stays and the header's tag goes.
        return std::string(open + 1, (size_t)(close - open - 1));
    }
    // A '>' with no '<' before it is a broken name-addr, so it is not read as a bare URI.
    if (strchr(text, '>'))
        return std::string();
    std::string uri(text);
    // Without brackets, parameters belong to the header and not to the URI, so
    // "sip:bob@host;tag=7" becomes "sip:bob@host".
    size_t semi = uri.find(';');
    if (semi != std::string::npos)
        uri.resize(semi);
    // Removes the blanks that stood before the ';', as in "sip:bob@host ;tag=7", which would
    // otherwise end up in a request line.
    while (!uri.empty() && uri.back() == ' ')
        uri.pop_back();
    // A bare URI must at least name its scheme; anything else is not an address to send to.
    if (uri.compare(0, 4, "sip:") != 0 && uri.compare(0, 5, "sips:") != 0)
        return std::string();
    return uri;
}

}  // namespace

// Returns 1 when the stack took the answer and 0 on any failure. From the first AddIE on, each
// step runs only while ok holds, and every path that got a message reaches FreeMessage at the end.
int CZVSIPGroup::SIP_SendResponse(sip_msg* request, uint32_t connId, const char* code, const char* reason,
                                  const char* extraHeader)
{
    if (!request)
        return 0;
    sip_msg* response = nullptr;
    if (AllocMessage(&response) != 0 || !response)
        return 0;
    bool ok = AddIE(response, ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, code ? code : "") == 0 &&
              AddIE(response, ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, reason ? reason : "") == 0;
    if (ok)
        ok = sip_FillResponseHeaders(request, response, nullptr) == 0;
    if (ok)
        CopyIdentity(request, response);
    // Record-Route goes only into final answers: "180" skips the copy, "200" and "404" make it.
    if (ok && code && atoi(code) > 199)
        ok = sip_CopyRecordRoute(request, response, false) == 0;
    if (ok && extraHeader && *extraHeader)
        ok = AddIE(response, ZV_IE_SIP_EXTRA_HEADERS, 0, extraHeader) == 0;
    sip_SetAllowList(response);
    // The && keeps a message with a failed step from being sent. A null host with port 0 leaves
    // the destination to the stack, which finds it by connId.
    int sent = ok && SendMessage(response, nullptr, 0, connId) == 0 ? 1 : 0;
    FreeMessage(response);
    return sent;
}

int CZVSIPGroup::SIP_Send1xx(sip_msg* request, uint32_t connId, const char* code, const char* reason)
{
    // SIP_SendResponse would turn a null code or reason into empty text; here either one stops the
    // answer before a message is allocated.
    if (!code || !reason)
        return 0;
    return SIP_SendResponse(request, connId, code, reason);
}

// Builds the answer itself, not through SIP_SendResponse, because it adds a Contact, a To tag of
// the caller's choice and an Expires. The result is 1 when sent, else 0.
int CZVSIPGroup::SIP_Send200OK(sip_msg* request, uint32_t connId, int addAllow, const char* toTag, int expires)
{
    if (!request)
        return 0;
    char contact[600];
    // The Contact names the group's public address, since that is where the peer directs its later
    // requests inside the dialog.
    snprintf(contact, sizeof(contact), "<sip:VUVUZUVAZA@%s:%d>", GetPublicAddress(), (int)GetPublicPort());
    sip_msg* response = nullptr;
    if (AllocMessage(&response) != 0 || !response)
        return 0;
    char number[16];
    snprintf(number, sizeof(number), "%d", 200);
    bool ok = AddIE(response, ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, number) == 0 &&
              AddIE(response, ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "OK") == 0 &&
              AddIE(response, ZV_IE_SIP_CONTACT, 0, contact) == 0;
    if (ok)
        ok = sip_FillResponseHeaders(request, response, nullptr) == 0 &&
             sip_CopyRecordRoute(request, response, false) == 0;
    if (ok)
        CopyIdentity(request, response);
    if (ok && addAllow)
        sip_SetAllowList(response);
    // Must follow CopyIdentity, so that the caller's tag has the last word over a To tag copied
    // from the request.
    if (ok && toTag && *toTag)
        ok = SetOrAddIE(response, ZV_IE_SIP_TO_TAG, 0, toTag) == 0;
    // Zero is a real value and is written as "0"; only a negative expires leaves the element out.
    if (ok && expires >= 0) {
        snprintf(number, sizeof(number), "%d", expires);
        ok = AddIE(response, ZV_IE_SIP_EXPIRES, 0, number) == 0;
    }
    int sent = ok && SendMessage(response, nullptr, 0, connId) == 0 ? 1 : 0;
    FreeMessage(response);
    return sent;
}

// Answers a REGISTER by echoing its first Contact with the granted lifetime in place of the one
// asked for. A request without a Contact gets no answer from here and yields 0.
int CZVSIPGroup::SIP_SendRegisterOK(sip_msg* request, uint32_t connId, int expires, int addAllow,
                                    const char* sourceAddress)
{
    if (!request)
        return 0;
    char contact[512];
    int size = sizeof(contact);
    if (GetIE(request, ZV_IE_SIP_CONTACT, 0, contact, &size) != 0)
        return 0;
    std::string granted(contact);
    // With expires 60, "<sip:a@h>;expires=3600;q=0.5" first loses ";expires=3600" and then gains
    // the new value at its end: "<sip:a@h>;q=0.5;expires=60".
    const size_t at = granted.find(";expires=");
    if (at != std::string::npos) {
        // The search starts one past the parameter's own ';', or it would find that one and erase
        // nothing. When no other parameter follows, the erase runs to the end of the text.
        size_t end = granted.find(';', at + 1);
        granted.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    granted += ";expires=" + std::to_string(expires);
    // The new lifetime may be longer than the old one. At most 511 characters fit beside the
    // terminator, and a longer Contact is refused, since a cut one would name a different binding.
    if (granted.size() >= sizeof(contact))
        return 0;
    ZVStrCopyN(contact, sizeof(contact), granted.c_str());
    sip_msg* response = nullptr;
    if (AllocMessage(&response) != 0 || !response)
        return 0;
    char number[16];
    snprintf(number, sizeof(number), "%d", expires);
    // The Expires element carries the same number as the Contact parameter, so the phone reads one
    // lifetime wherever it looks.
    bool ok = AddIE(response, ZV_IE_SIP_CONTACT, 0, contact) == 0 &&
              AddIE(response, ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, "200") == 0 &&
              AddIE(response, ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "OK") == 0 &&
              AddIE(response, ZV_IE_SIP_EXPIRES, 0, number) == 0;
    if (ok)
        ok = sip_FillResponseHeaders(request, response, nullptr) == 0 &&
             sip_CopyRecordRoute(request, response, false) == 0;
    if (ok) {
        CopyIdentity(request, response);
        if (addAllow)
            sip_SetAllowList(response);
    }
    // Some desk phones expect the answer at their Contact rather than at the request's source; it
    // goes there only when that host is the source, so that a forged Contact aims nothing at others.
    char host[512] = "";
    uint16_t port = 0;
    char agent[512];
    // Set again because the earlier GetIE took size by pointer and may have changed it.
    size = sizeof(agent);
    if (sourceAddress && *sourceAddress && GetIE(request, ZV_IE_SIP_USER_AGENT, 0, agent, &size) == 0 &&
        (strncmp(agent, "Cisco-CP", 8) == 0 || strncmp(agent, "OmiPCX Enterprise", 17) == 0)) {
        // sip_ParseURI takes a writable buffer and hands back pointers, so it gets a copy and
        // contact stays as built.
        char split[512];
        ZVStrCopyN(split, sizeof(split), contact);
        char *user = nullptr, *h = nullptr, *p = nullptr;
        // The hosts are compared as text. A Contact that gives a host name while sourceAddress
        // holds an address in figures does not match; host then stays empty and the answer is
        // routed by connId.
        if (sip_ParseURI(split, &user, &h, &p) && h && strcmp(h, sourceAddress) == 0) {
            ZVStrCopyN(host, sizeof(host), h);
            int value = p ? atoi(p) : 0;
            // The range is checked before the cast, which would wrap a larger number: "5070" is
            // kept, while a missing port, "0" and "70000" all become 5060.
            port = (uint16_t)(value > 0 && value <= 65535 ? value : 5060);
        }
    }
    int sent = ok && SendMessage(response, host[0] ? host : nullptr, port, connId) == 0 ? 1 : 0;
    FreeMessage(response);
    return sent;
}

// Ends the dialog that the stored message belongs to. sentByUs tells whose message it was and so
// which way From and To must point. Call-ID and CSeq are not set here, so the BYE relies on the
// send to take them from the dialog of connId.
int CZVSIPGroup::SIP_SendBye(sip_msg* stored, int sentByUs, uint32_t connId, const char* host, uint16_t port)
{
    if (!stored)
        return 0;
    sip_msg* bye = nullptr;
    if (AllocMessage(&bye) != 0 || !bye)
        return 0;
    char text[600];
    if (sentByUs) {
        // Our own request already has us in From and the peer in To, so both go over with their
        // tags unchanged, as do its target and our Contact.
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_FROM, ZV_IE_SIP_FROM, 0, 0);
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_FROM_TAG, 0, 0);
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_TO, ZV_IE_SIP_TO, 0, 0);
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_TO_TAG, ZV_IE_SIP_TO_TAG, 0, 0);
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_REQUEST_LINE_URI, ZV_IE_SIP_REQUEST_LINE_URI, 0, 0);
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_CONTACT, ZV_IE_SIP_CONTACT, 0, 0);
    } else {
        // In a received message the peer is in From. The sides are swapped, each tag moving with
        // its address, because a BYE whose tags are the wrong way round matches no dialog at the
        // peer.
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_FROM, ZV_IE_SIP_TO, 0, 0);
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_TO_TAG, 0, 0);
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_TO, ZV_IE_SIP_FROM, 0, 0);
        sip_CopyIEEx(stored, bye, ZV_IE_SIP_TO_TAG, ZV_IE_SIP_FROM_TAG, 0, 0);
        // The peer is reached at the URI of its From: a name-addr's bracketed URI, or the From
        // itself when the peer wrote a bare URI.
        std::string uri = UriOf(stored->GetIEValue(ZV_IE_SIP_FROM));
        if (uri.empty()) {
            CZVLogInterface::Log(2, "SIP_SendBye: the stored From holds no URI; no BYE sent");
            // This return bypasses the common end of the method, so it has to free the message
            // itself.
            FreeMessage(bye);
            return 0;
        }
        SetOrAddIE(bye, ZV_IE_SIP_REQUEST_LINE_URI, 0, uri.c_str());
        // The stored Contact is the peer's here, so ours is written afresh and not copied.
        snprintf(text, sizeof(text), "<sip:proxy@%s:%d>", GetPublicAddress(), (int)GetPublicPort());
        SetOrAddIE(bye, ZV_IE_SIP_CONTACT, 0, text);
    }
    SetOrAddIE(bye, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE");
    sip_CopyIEEx(stored, bye, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, 0);
    sip_CopyIEEx(stored, bye, ZV_IE_SIP_MAX_FORWARDS, ZV_IE_SIP_MAX_FORWARDS, 0, 0);
    // The BYE is a transaction of its own and gets a new Via with our public address, to which the
    // peer's answer returns.
    snprintf(text, sizeof(text), "%s:%d", GetPublicAddress(), (int)GetPublicPort());
    PushVia(bye, text);
    // Host and port count only as a pair: host "pbx" with port 0 is sent as null and 0, which
    // leaves the routing to the stack.
    bool routed = !host || !*host || port == 0;
    int sent = SendMessage(bye, routed ? nullptr : host, routed ? 0 : port, connId) == 0 ? 1 : 0;
    FreeMessage(bye);
    return sent;
}

// Acknowledges the answer to an INVITE of ours, so From and To keep their direction. The tags are
// not copied, nor are Call-ID and CSeq; connId must still name the dialog that supplies them.
int CZVSIPGroup::SIP_SendACK(sip_msg* invite, uint32_t connId)
{
    if (!invite)
        return 0;
    sip_msg* ack = nullptr;
    if (AllocMessage(&ack) != 0 || !ack)
        return 0;
    sip_CopyIEEx(invite, ack, ZV_IE_SIP_FROM, ZV_IE_SIP_FROM, 0, 0);
    sip_CopyIEEx(invite, ack, ZV_IE_SIP_TO, ZV_IE_SIP_TO, 0, 0);
    sip_CopyIEEx(invite, ack, ZV_IE_SIP_REQUEST_LINE_URI, ZV_IE_SIP_REQUEST_LINE_URI, 0, 0);
    SetOrAddIE(ack, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "ACK");
    sip_CopyIEEx(invite, ack, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, 0);
    sip_CopyIEEx(invite, ack, ZV_IE_SIP_USER_AGENT, ZV_IE_SIP_USER_AGENT, 0, 0);
    sip_CopyIEEx(invite, ack, ZV_IE_SIP_MAX_FORWARDS, ZV_IE_SIP_MAX_FORWARDS, 0, 0);
    // The Via values of the INVITE are reused here, where SIP_SendBye pushes a new one.
    sip_CopyViaValues(invite, ack);
    sip_CopyIEEx(invite, ack, ZV_IE_SIP_CONTACT, ZV_IE_SIP_CONTACT, 0, 0);
    // Route may hold several values and their order is the path, so the whole list is copied and
    // not just index 0.
    sip_CopyIEValues(invite, ack, ZV_IE_SIP_ROUTE);
    int sent = SendMessage(ack, nullptr, 0, connId) == 0 ? 1 : 0;
    FreeMessage(ack);
    return sent;
}

// Withdraws an INVITE of ours that is still pending. connId names the INVITE's connection and
// newConnId the one the CANCEL is sent under.
int CZVSIPGroup::SIP_SendCANCEL(sip_msg* invite, uint32_t connId, uint32_t newConnId)
{
    if (!invite)
        return 0;
    sip_msg* cancel = nullptr;
    if (AllocMessage(&cancel) != 0 || !cancel)
        return 0;
    AddIE(cancel, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "CANCEL");
    AddIE(cancel, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    // The receiving side finds the INVITE by comparing fields, so the target, From, To and Via go
    // over exactly as the INVITE had them.
    sip_CopyIEEx(invite, cancel, ZV_IE_SIP_REQUEST_LINE_URI, ZV_IE_SIP_REQUEST_LINE_URI, 0, 0);
    sip_CopyIEEx(invite, cancel, ZV_IE_SIP_FROM, ZV_IE_SIP_FROM, 0, 0);
    sip_CopyIEEx(invite, cancel, ZV_IE_SIP_TO, ZV_IE_SIP_TO, 0, 0);
    sip_CopyIEEx(invite, cancel, ZV_IE_SIP_CONTACT, ZV_IE_SIP_CONTACT, 0, 0);
    static const uint32_t kVia[] = {ZV_IE_SIP_VIA_ADDRESS,  ZV_IE_SIP_VIA_PROTOCOL, ZV_IE_SIP_VIA_BRANCH,
                                    ZV_IE_SIP_VIA_PARAM,    ZV_IE_SIP_VIA_RECEIVED, ZV_IE_SIP_VIA_MADDR,
                                    ZV_IE_SIP_VIA_CID,      ZV_IE_SIP_VIA_ROUTE_TAG};
    // One Via is spread over several element types that share an index. Copying each part to its
    // old index keeps them together: if only the second Via has a received value, it lands at
    // index 1 again. The walk ends at the first index without an address.
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && invite->HasIEValue(ZV_IE_SIP_VIA_ADDRESS, i); i++)
        for (uint32_t type : kVia)
            if (invite->HasIEValue(type, i))
                cancel->PutIE(type, i, invite->GetIEValue(type, i));
    sip_CopyIEEx(invite, cancel, ZV_IE_SIP_MAX_FORWARDS, ZV_IE_SIP_MAX_FORWARDS, 0, 0);
    // Both ids have the same type, so the compiler would not notice a swap: the new connection
    // comes first, the INVITE's second.
    int sent = SendInDialog(cancel, nullptr, 0, newConnId, connId) == 0 ? 1 : 0;
    FreeMessage(cancel);
    return sent;
}

}  // namespace ZVSIPAPI
