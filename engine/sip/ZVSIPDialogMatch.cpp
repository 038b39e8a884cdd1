// Received messages against the dialog records: absorption of retransmissions, the CANCEL that
// comes after the final response, and the record updates of each state.
#include <cstring>

#include "ZVLog.h"
#include "ZVSIPDestination.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPGroup.h"
#include "ZVSIPMessageUtil.h"
#include "ZVSocketUtil.h"

bool CSIPDialogTable::SaveDialog(sip_msg* msg, uint32_t* connId)
{
    if (!msg || !msg->FindIEValue(ZV_IE_SIP_CALLID))
        return false;
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    const int64_t now = m_group.NowMs();
    bool accepted;
    uint32_t id = 0;
    if (msg->IsRequest()) {
        if (AbsorbRequest(msg, now))
            return false;
        accepted = SaveRequest(Match(*msg), msg, now, &id);
    } else if (msg->IsResponse()) {
        if (AbsorbResponse(msg, now))
            return false;
        sip_dialog* d = Match(*msg);
        if (!d)
            return false;
        id = d->conn_id;
        accepted = SaveResponse(d, msg, now);
    } else {
        return false;
    }
    if (accepted) {
        if (connId)
            *connId = id;
        CZVLogInterface::Log(4, "Dialog Count(in saving):%d", (int)m_list.size());
    }
    return accepted;
}

bool CSIPDialogTable::AbsorbRequest(sip_msg* msg, int64_t now)
{
    (void)now;
    if (msg->IsAck()) {
        sip_server_txn* invite = m_txns.FindInviteFor(*msg, false);
        if (!invite)
            return false;
        if (invite->acked) {
            CZVLogInterface::Log(4, "SIP stack: a repeated ACK (Call-ID %s, CSeq %u) is absorbed.",
                                 msg->GetIEValue(ZV_IE_SIP_CALLID), invite->cseq);
            return true;
        }
        invite->acked = true;
        // A 2xx acknowledged: a repeat of the INVITE from now on is absorbed without an answer,
        // as in the accepted state of an INVITE server transaction (RFC 6026), so the 2xx's text
        // need not stay the 32 s the transaction is remembered.
        if (invite->last_status >= 200 && invite->last_status < 300)
            std::string().swap(invite->response_text);
        return false;
    }
    if (sip_server_txn* txn = m_txns.Find(*msg)) {
        CZVLogInterface::Log(3, "SIP stack: a retransmitted %s (Call-ID %s, CSeq %u) is absorbed%s.", txn->method.c_str(),
                             msg->GetIEValue(ZV_IE_SIP_CALLID), txn->cseq,
                             txn->response_text.empty() ? "" : "; the last response is sent again");
        if (!txn->response_text.empty())
            m_group.ResendText(txn->response_text, txn->response_ip, txn->response_port);
        return true;
    }
    if (msg->IsCancel()) {
        sip_server_txn* invite = m_txns.FindInviteFor(*msg, true);
        if (invite && invite->t_final) {
            AnswerCancel(*msg, *invite);
            return true;
        }
    }
    return false;
}

void CSIPDialogTable::AnswerCancel(const sip_msg& cancel, const sip_server_txn& invite)
{
    sip_msg ok;
    ok.AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, "200");
    ok.AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "OK");
    if (sip_FillResponseHeaders(&cancel, &ok, nullptr) != 0)
        return;
    if (!invite.response_to_tag.empty())
        ok.PutIE(ZV_IE_SIP_TO_TAG, 0, invite.response_to_tag.c_str());
    ok.CopyIEFrom(cancel, ZV_IE_SIP_FROM_TAG, 0);
    ok.CopyIEFrom(cancel, ZV_IE_SIP_CALLID, 0);
    ok.CopyIEFrom(cancel, ZV_IE_SIP_CSEQ_NUMBER, 0);
    ok.PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, "CANCEL");
    std::string host;
    uint16_t port = cancel.src_port;
    if (cancel.src_ip) {
        host = ZVInetNtoa(cancel.src_ip);
    } else {
        sip_msg copy;
        std::string target;
        if (copy.Copy(cancel) != ZV_SIP_OK || sip_SetReceivedRport(&copy, &target) != 0 ||
            sip_SplitTarget(target.c_str(), &host, &port) != 0)
            return;
    }
    CZVLogInterface::Log(3, "SIP stack: a CANCEL after the final response (Call-ID %s) is answered 200 and changes nothing.",
                         cancel.GetIEValue(ZV_IE_SIP_CALLID));
    m_group.SendTo(&ok, host.c_str(), port);
}

bool CSIPDialogTable::AbsorbResponse(sip_msg* msg, int64_t now)
{
    (void)now;
    if (msg->GetStatusCode() < 200 || !sip_IsMethod(*msg, "INVITE"))
        return false;
    sip_msg* ack = m_acks.Find(*msg);
    if (!ack)
        return false;
    // The ACK of a refusal belongs to its INVITE's transaction, whose branch it carries: the same
    // refusal on another branch answers another INVITE of the same call (a proxy's other leg, a
    // request that came back through us), which has its own ACK to get.
    if (msg->GetStatusCode() >= 300 &&
        strcmp(ack->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0), msg->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0)) != 0)
        return false;
    // The ACK of a non-2xx answer carries the To tag of that answer.
    if (msg->GetStatusCode() >= 300) {
        if (const char* toTag = msg->FindIEValue(ZV_IE_SIP_TO_TAG))
            ack->PutIE(ZV_IE_SIP_TO_TAG, 0, toTag);
    }
    CZVLogInterface::Log(3, "SIP stack: a retransmitted %d to our INVITE (Call-ID %s) gets our ACK again.",
                         msg->GetStatusCode(), msg->GetIEValue(ZV_IE_SIP_CALLID));
    m_group.Resend(ack);
    return true;
}

bool CSIPDialogTable::NamesThisStack(const std::string& route)
{
    std::string host;
    uint16_t port = 0;
    if (sip_SplitTarget(route.c_str(), &host, &port) != 0)
        return false;
    const uint16_t bound = m_group.GetBoundPort();
    if (bound == 0 || (port ? port : 5060) != bound)
        return false;
    zv_sip_transport_cfg cfg{};
    m_group.GetConfig(&cfg);
    return host == cfg.local_address || ZVIsLocalAddress(host.c_str());
}

void CSIPDialogTable::LearnTarget(sip_dialog* d, const sip_msg& msg, bool fromResponse)
{
    std::string target = sip_ContactURI(msg.FindIEValue(ZV_IE_SIP_CONTACT));
    if (!target.empty())
        d->remote_target = target;
    if (d->route_set_fixed)
        return;
    // Our requests carry the Record-Route of a request as it came and that of a response
    // reversed.
    std::vector<std::string> routes;
    const int n = msg.CountIEValues(ZV_IE_SIP_RECORD_ROUTE);
    for (int i = 0; i < n; i++)
        routes.push_back(msg.GetIEValue(ZV_IE_SIP_RECORD_ROUTE, fromResponse ? n - 1 - i : i));
    // Where this stack is a proxy's leg, its own Record-Route comes back in the answer: the leg's
    // requests leave from here, they are not sent to ourselves. In an answer, the entries behind
    // ours are the caller side's proxies (a proxy in front of us): they are not on this leg's way.
    if (fromResponse) {
        for (size_t i = routes.size(); i-- > 0;)
            if (NamesThisStack(routes[i])) {
                routes.erase(routes.begin(), routes.begin() + (long)i + 1);
                break;
            }
    } else {
        while (!routes.empty() && NamesThisStack(routes.front()))
            routes.erase(routes.begin());
    }
    d->route_set = routes;
    d->route_set_fixed = !fromResponse || msg.IsSuccess();
}

bool CSIPDialogTable::SaveRequest(sip_dialog* d, sip_msg* msg, int64_t now, uint32_t* connId)
{
    const bool ack = msg->IsAck();
    if (!d) {
        if (m_list.size() >= m_maxPeerDialogs) {
            if (++m_refusedNew % 1000 == 1)
                CZVLogInterface::Log(2, "SIP stack: %d dialogs open; a new %s is dropped (%llu so far).", (int)m_list.size(),
                                     msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD), (unsigned long long)m_refusedNew);
            return false;
        }
        auto rec = std::make_unique<sip_dialog>();
        rec->conn_id = m_group.NextConnectionId();
        rec->state = DLG_ESTABLISHING;
        rec->direction = DLG_SERVER;
        rec->cseq = 0;
        rec->call_id = msg->GetIEValue(ZV_IE_SIP_CALLID);
        rec->remote_tag = msg->GetIEValue(ZV_IE_SIP_FROM_TAG);
        rec->local_tag = msg->GetIEValue(ZV_IE_SIP_TO_TAG);
        rec->branch = msg->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0);
        sip_msg_ref req = sip_CopyRef(*msg);
        if (!req)
            return false;
        rec->m_first = rec->m_in_req = req;
        rec->t_in_req = rec->t_last = now;
        LearnTarget(rec.get(), *msg, false);
        d = Insert(std::move(rec));
        if (!ack)
            m_txns.Add(req, d->conn_id, now);
        *connId = d->conn_id;
        return true;
    }
    sip_msg_ref req;
    if (!ack) {
        req = sip_CopyRef(*msg);
        if (!req)
            return false;
    }
    d->t_last = now;
    *connId = d->conn_id;
    if (d->state == DLG_ESTABLISHING) {
        if (d->direction == DLG_SERVER) {
            if (!ack) {
                d->m_in_req = req;
                d->t_in_req = now;
                if (msg->IsInvite()) {
                    d->t_final = 0;
                    d->due_resend = 0;
                }
            } else if (d->m_in_req && d->m_in_req->IsCancel()) {
                Remove(d);
            } else if (d->m_final && d->m_final->IsSuccess()) {
                d->state = DLG_CONNECTED;
                d->t_in_req = 0;
                d->t_final = 0;
                d->due_resend = 0;
            } else if (sip_Status(d->m_final) >= 300) {
                Remove(d);
            }
        }
    } else {
        if (ack) {
            if (sip_IsInvite(d->m_in_req)) {
                d->t_final = 0;
                d->due_resend = 0;
                d->m_in_req.reset();
                d->m_out_resp.reset();
            }
        } else if (!msg->IsCancel()) {
            d->m_in_req = req;
            d->t_in_req = now;
            if (msg->IsInvite())
                LearnTarget(d, *msg, false);  // a target refresh
        }
    }
    if (!ack)
        m_txns.Add(req, *connId, now);
    return true;
}

bool CSIPDialogTable::SaveResponse(sip_dialog* d, sip_msg* msg, int64_t now)
{
    d->t_last = now;
    const int status = msg->GetStatusCode();
    const std::string theirs = msg->GetIEValue(ZV_IE_SIP_TO_TAG);
    if (d->state == DLG_ESTABLISHING) {
        if (d->direction != DLG_CLIENT)
            return true;
        const bool invite = sip_IsInvite(d->m_out_req);
        if (status < 200) {
            if (d->t_final)
                return true;  // late behind the final answer: it changes nothing
            if (!theirs.empty())
                d->remote_tag = theirs;
            sip_Store(d->m_final, *msg);
            d->due_resend = 0;
            if (invite && !theirs.empty())
                LearnTarget(d, *msg, true);
            return true;
        }
        if (invite || (d->m_out_req && d->m_out_req->IsCancel())) {
            // The same final answer again before our ACK: the application has it already.
            if (d->t_final && sip_Status(d->m_final) == status && d->m_final &&
                sip_CSeqNumber(*d->m_final) == sip_CSeqNumber(*msg) && sip_IsMethod(*d->m_final, msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD)))
                return false;
            d->remote_tag = theirs;
            sip_Store(d->m_final, *msg);
            d->t_out_req = 0;
            d->t_final = now;
            d->due_resend = 0;
            if (invite && msg->IsSuccess())
                LearnTarget(d, *msg, true);
        } else {
            Remove(d);
        }
        return true;
    }
    // Connected: a response to the request we sent last.
    if (!d->m_out_req || sip_CSeqNumber(*msg) != sip_CSeqNumber(*d->m_out_req))
        return true;
    if (d->t_out_req) {
        d->t_out_req = 0;
        d->due_resend = 0;
    }
    if (status < 200)
        return true;
    if (d->m_out_req->IsInvite() && sip_IsMethod(*msg, "INVITE")) {
        if (d->t_final && sip_Status(d->m_in_resp) == status)
            return false;
        d->remote_tag = theirs.empty() ? d->remote_tag : theirs;
        sip_Store(d->m_in_resp, *msg);
        d->t_final = now;
        if (msg->IsSuccess())
            LearnTarget(d, *msg, true);
    } else if (d->m_out_req->IsBye() && msg->IsSuccess()) {
        Remove(d);
    }
    return true;
}
