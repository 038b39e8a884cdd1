// Page-mode MESSAGE requests of the SIP server: sending, the second try with credentials, and
// the record of each request until its outcome is reported in a MessageTextDelivered line. Runs
// under the server mutex.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"

namespace ZVSIPAPI {

// Public entry that takes the server mutex and delegates. SendMessageRequest takes no lock itself,
// so code that calls it directly must already hold the mutex.
int CZVSIPServer::SendMessageText(int id, const char* from, const char* to, const char* body)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    return SendMessageRequest(id, from, to, body);
}

// Builds the request, sends it, and adds a record to m_messages only after the send succeeds.
// Returns 0 when sent and -1 otherwise; a -1 leaves no record behind, so no delivery line will
// follow for that id.
int CZVSIPServer::SendMessageRequest(int id, const char* from, const char* to, const char* body)
{
    if (!m_group || !m_group->GetStack() || !from || !to)
        return -1;
    char split[ZV_ACCOUNT_TEXT];
    // A length equal to the buffer size is refused too, because the terminator needs the last
    // byte. Without this test the copy could be cut short and name a different destination.
    if (strlen(to) >= sizeof(split)) {
        CZVLogInterface::Log(1, "MESSAGE %d: the destination is longer than %d characters", id, (int)sizeof(split) - 1);
        return -1;
    }
    ZVStrCopyN(split, sizeof(split), to);
    char *user = nullptr, *host = nullptr, *port = nullptr;
    if (!sip_ParseURI(split, &user, &host, &port) || !user || !*user || !host || !*host) {
        CZVLogInterface::Log(2, "MESSAGE %d: \"%s\" names no user and host; nothing sent", id, to);
        return -1;
    }
    sip_msg* m = nullptr;
    if (m_group->AllocMessage(&m) != 0 || !m)
        return -1;
    auto* record = new zv_sip_pending_message();
    record->id = id;
    record->cseq = rand() % 10000;
    // The request URI is rebuilt from the parsed parts, so it carries only user, host and, if
    // given, port.
    std::string uri = port && *port ? std::string("sip:") + user + "@" + host + ":" + port
                                    : std::string("sip:") + user + "@" + host;
    m_group->SetOrAddIE(m, ZV_IE_SIP_FROM, 0, from);
    m_group->SetOrAddIE(m, ZV_IE_SIP_TO, 0, to);
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_URI, 0, uri.c_str());
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "MESSAGE");
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    m_group->SetOrAddIE(m, ZV_IE_SIP_USER_AGENT, 0, m_group->GetUserAgent());
    m_group->SetOrAddIE(m, ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    m_group->SetOrAddIE(m, ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    const char* near = ZVFindLocalAddressFor(host);
    char text[600];
    snprintf(text, sizeof(text), "%s:%d", near ? near : m_group->GetPublicAddress(), (int)m_group->GetPublicPort());
    m_group->SetOrAddIE(m, ZV_IE_SIP_VIA_ADDRESS, 0, text);
    // The account is looked up by the destination first, then by the sender. Finding none does not
    // stop the send; it matters only if the request is challenged.
    record->account = FindUserRegProfileByDomain(host, user, 0);
    if (!record->account) {
        char fromSplit[ZV_ACCOUNT_TEXT];
        ZVStrCopyN(fromSplit, sizeof(fromSplit), from);
        char *fu = nullptr, *fh = nullptr, *fp = nullptr;
        if (sip_ParseURI(fromSplit, &fu, &fh, &fp) && fh)
            record->account = FindUserRegProfileByDomain(fh, fu ? fu : "", 0);
    }
    // With a random start of 41, the first try goes out as 42 and the try with credentials as 43.
    record->cseq++;
    snprintf(text, sizeof(text), "%d", record->cseq);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CSEQ_NUMBER, 0, text);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CSEQ_METHOD, 0, "MESSAGE");
    m_group->SetOrAddIE(m, ZV_IE_SIP_MESSAGE_TEXT, 0, body ? body : "");
    int r = SendNewRequest(m, nullptr, 0, &record->key);
    if (r != 0) {
        CZVLogInterface::Log(1, "MESSAGE %d could not be sent (%d)", id, r);
        m_group->FreeMessage(m);
        delete record;
        return -1;
    }
    // The record keeps its own copy because m is freed here, and SendMessageWithAuth rebuilds the
    // request from it.
    record->stored = new sip_msg();
    record->stored->Copy(*m);
    m_group->FreeMessage(m);
    record->sentTime = Now();
    m_messages.Add(record);
    return 0;
}

// Repeats a stored request with credentials from the record's account. On -1 the record stays in
// m_messages, so the caller must decide what becomes of it.
int CZVSIPServer::SendMessageWithAuth(zv_sip_pending_message* record, sip_msg* challenge)
{
    if (!record || !record->stored || !challenge || !m_group)
        return -1;
    zv_sip_user_reg_profile* a = record->account;
    if (!a) {
        CZVLogInterface::Log(2, "MESSAGE %d was challenged, but no account holds credentials for it", record->id);
        return -1;
    }
    sip_msg* m = nullptr;
    if (m_group->AllocMessage(&m) != 0 || !m)
        return -1;
    m->Copy(*record->stored);
    const char* old = record->stored->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER);
    // The number follows the one in the stored request; the record's counter serves only when that
    // text does not start with a digit.
    int cseq = isdigit((unsigned char)*old) ? atoi(old) + 1 : record->cseq + 1;
    record->cseq = cseq;
    char text[32];
    snprintf(text, sizeof(text), "%d", cseq);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CSEQ_NUMBER, 0, text);
    // Call-ID and From tag come from the challenge, so the second try belongs to the same exchange
    // as the first.
    m->CopyIEFrom(*challenge, ZV_IE_SIP_CALLID, 0);
    m->CopyIEFrom(*challenge, ZV_IE_SIP_FROM_TAG, 0);
    int r = AddCredentials(m, challenge, a->authName, a->password, m->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    if (r == 0)
        r = SendNewRequest(m, nullptr, 0, &record->key);
    // The stored copy and attempt change only after a successful send; on failure the earlier
    // request stays stored.
    if (r == 0) {
        record->attempt = 2;
        record->stored->Copy(*m);
    }
    m_group->FreeMessage(m);
    return r == 0 ? 0 : -1;
}

// Removes the record at this position and frees it with its stored request; the account is not
// freed. A code of 0 or less drops it without a delivery line, and a null reason is reported as
// empty text.
void CZVSIPServer::DropMessage(int position, int code, const char* reason)
{
    auto* r = static_cast<zv_sip_pending_message*>(m_messages.RemoveAt(position));
    if (!r)
        return;
    if (code > 0)
        ZV_EVT_MessageTextDelivered(r->id, code, reason ? reason : "");
    delete r->stored;
    delete r;
}

}  // namespace ZVSIPAPI
