// Digest challenges that repeat themselves: a peer that answers our credentials with a challenge
// of the same nonce refuses them, and a second answer would only bring a third challenge.
#include <cstring>
#include <memory>

#include "ZVLog.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPGroup.h"

namespace {
// The nonce our request answered, of the credential kind the challenge asks for.
const char* SentNonce(const sip_msg& request, bool proxy)
{
    return request.FindIEValue(proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_NONCE : ZV_IE_SIP_WWW_AUTH_RESP_NONCE);
}

// The ACK of a non-2xx final answer to our INVITE: the INVITE's top Via and Route, the answer's To.
void MakeFailureAck(const sip_msg& invite, const sip_msg& answer, sip_msg& ack)
{
    ack.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "ACK");
    ack.CopyIEFrom(invite, ZV_IE_SIP_REQUEST_LINE_URI, 0);
    ack.AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    for (uint32_t t : {ZV_IE_SIP_VIA_PROTOCOL, ZV_IE_SIP_VIA_ADDRESS, ZV_IE_SIP_VIA_BRANCH, ZV_IE_SIP_VIA_PARAM,
                       ZV_IE_SIP_VIA_RECEIVED, ZV_IE_SIP_VIA_MADDR, ZV_IE_SIP_VIA_CID, ZV_IE_SIP_VIA_ROUTE_TAG})
        ack.CopyIEFrom(invite, t, 0);
    ack.CopyIEFrom(invite, ZV_IE_SIP_FROM, 0);
    ack.CopyIEFrom(invite, ZV_IE_SIP_FROM_TAG, 0);
    ack.CopyIEFrom(answer, ZV_IE_SIP_TO, 0);
    ack.CopyIEFrom(answer, ZV_IE_SIP_TO_TAG, 0);
    ack.CopyIEFrom(invite, ZV_IE_SIP_CALLID, 0);
    ack.CopyIEFrom(invite, ZV_IE_SIP_CSEQ_NUMBER, 0);
    ack.AddIE(ZV_IE_SIP_CSEQ_METHOD, 0, "ACK");
    ack.AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    for (int i = 0; i < invite.CountIEValues(ZV_IE_SIP_ROUTE); i++)
        ack.CopyIEFrom(invite, ZV_IE_SIP_ROUTE, i);
    ack.SetAddresses(0, 0, invite.dst_ip, invite.dst_port);
}
}  // namespace

bool CSIPDialogTable::EndRepeatedChallenge(const sip_msg& msg, uint32_t* connId)
{
    const int status = msg.GetStatusCode();
    if (status != 401 && status != 407)
        return false;
    const bool proxy = status == 407;
    const char* nonce = msg.FindIEValue(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_NONCE : ZV_IE_SIP_WWW_AUTH_REQ_NONCE);
    if (!nonce || !msg.FindIEValue(ZV_IE_SIP_CALLID))
        return false;
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    sip_dialog* d = Match(msg);
    if (!d || d->direction != DLG_CLIENT || !d->m_out_req)
        return false;
    const sip_msg& request = *d->m_out_req;
    if (sip_CSeqNumber(request) != sip_CSeqNumber(msg))
        return false;
    const char* sent = SentNonce(request, proxy);
    if (!sent || strcmp(sent, nonce) != 0)
        return false;
    CZVLogInterface::Log(2, "SIP stack: %d to our %s on connection %u repeats the nonce %s our credentials answered; "
                            "they are refused and the request is given up.",
                         status, request.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD), d->conn_id, nonce);
    if (request.IsInvite()) {
        // Remembered, so that the answer repeated gets the same ACK.
        auto ack = std::make_shared<sip_msg>();
        MakeFailureAck(request, msg, *ack);
        if (m_group.Resend(ack.get()) == 0)
            m_acks.Remember(ack, m_group.NowMs());
    }
    if (connId)
        *connId = d->conn_id;
    if (d->state == DLG_ESTABLISHING) {
        Remove(d);
    } else {
        d->t_out_req = 0;
        d->due_resend = 0;
    }
    return true;
}
