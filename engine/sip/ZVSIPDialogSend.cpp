// Outgoing messages through the dialog records: what the record fills in (CSeq, Call-ID, tags,
// Via set, branch, remote target and route set), where the message goes, and what the record
// keeps of it for retransmissions and matching.
#include <cstdio>
#include <cstring>

#include "ZVLog.h"
#include "ZVSIPDestination.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPGroup.h"
#include "ZVSIPIdent.h"
#include "ZVSocketUtil.h"

namespace {
// NowMs() and the due times count in milliseconds while the interval is given in seconds, so an
// interval of 4 would become 4000.
constexpr int64_t kResendMs = sip_group::kResendIntervalSec * 1000;

void PutNumber(sip_msg* msg, uint32_t type, uint32_t n)
{
    // The largest 32-bit value, 4294967295, has ten digits, so 16 bytes hold it with its
    // terminator.
    char text[16];
    snprintf(text, sizeof(text), "%u", n);
    msg->PutIE(type, 0, text);
}

// An empty text removes the element instead of writing an empty one, so a To tag the peer has not
// given yet does not go out as a bare parameter.
void PutText(sip_msg* msg, uint32_t type, const std::string& text)
{
    if (text.empty())
        msg->RemoveIE(type, 0);
    else
        msg->PutIE(type, 0, text.c_str());
}

// The CSeq method is the request's own method.
void PutMethod(sip_msg* msg) { msg->PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD)); }

// A dst_ip of zero means that no address is known, and the caller must then work one out from the
// message.
bool HasDestination(const sip_msg_ref& m) { return m && m->dst_ip != 0; }
}  // namespace

// The dialog mutex is held from the lookup to the last record update, so the record pointer stays
// valid throughout. An unknown connId is no error: a request then opens a client record, and a
// response is matched to a server transaction or sent by its own Via.
int CSIPDialogTable::SendMessage(sip_msg* msg, const char* host, uint16_t port, uint32_t connId)
{
    if (!msg)
        return -1;
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    const int64_t now = m_group.NowMs();
    sip_dialog* d = FindByConn(connId);
    // Refreshed before the outcome is known, so a refused or failed send also counts as activity
    // on the record.
    if (d)
        d->t_last = now;
    int result;
    if (msg->IsRequest())
        result = SendRequest(d, msg, host, port, connId, now);
    else if (msg->IsResponse())
        result = SendResponse(d, msg, host, port, connId, now);
    else
        result = -1;
    CZVLogInterface::Log(4, "Dialog Count(in sending):%d", (int)m_list.size());
    return result;
}

// A host named by the caller wins together with its port, and the default is then ignored. Callers
// therefore work out defHost only when host is null or empty, and an empty default without a host
// fails with -1.
int CSIPDialogTable::Deliver(sip_msg* msg, const char* host, uint16_t port, const std::string& defHost, uint16_t defPort,
                             std::string* sentText)
{
    if (host && *host)
        return m_group.SendTo(msg, host, port, sentText);
    if (defHost.empty())
        return -1;
    return m_group.SendTo(msg, defHost.c_str(), defPort, sentText);
}

// With keepNumber, a number already in the message becomes the record's; otherwise the record
// counts on. With cseq at 41, a message carrying 50 sets the record to 50, and one without a
// number goes out as 42.
void CSIPDialogTable::NumberRequest(sip_dialog* d, sip_msg* msg, bool keepNumber)
{
    if (keepNumber && msg->HasIEValue(ZV_IE_SIP_CSEQ_NUMBER, 0))
        d->cseq = sip_CSeqNumber(*msg);
    else
        ++d->cseq;
    PutNumber(msg, ZV_IE_SIP_CSEQ_NUMBER, d->cseq);
    PutMethod(msg);
}

// Must run before sip_RequestDestination, because the destination is taken from the message this
// changes. An empty route set leaves the message's own Route alone, and routes beyond
// ZV_SIP_IE_MAX_VALUES are left out.
void CSIPDialogTable::ApplyDialogRoute(sip_dialog* d, sip_msg* msg)
{
    if (!d->remote_target.empty())
        msg->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, d->remote_target.c_str());
    if (d->route_set.empty())
        return;
    msg->RemoveIE(ZV_IE_SIP_ROUTE, 0);
    int i = 0;
    for (const std::string& route : d->route_set)
        if (i < ZV_SIP_IE_MAX_VALUES)
            msg->AddIE(ZV_IE_SIP_ROUTE, i++, route.c_str());
}

// The record is built aside and inserted only once the message has gone out, so a failed send
// leaves nothing in the table. Values the caller left out, such as Call-ID and From tag, are
// written into msg itself and then read back into the record, which keeps the two equal.
int CSIPDialogTable::NewClientRecord(sip_msg* msg, const char* host, uint16_t port, uint32_t connId, int64_t now)
{
    std::string defHost;
    uint16_t defPort = 0;
    if (!(host && *host) && sip_RequestDestination(msg, &defHost, &defPort) != 0) {
        CZVLogInterface::Log(2, "SIP stack: a %s without a usable destination is not sent.",
                             msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD));
        return -1;
    }
    if (msg->IsAck()) {
        // An ACK opens no transaction: it is sent and remembered for the answers it acknowledges.
        if (Deliver(msg, host, port, defHost, defPort) != 0)
            return -1;
        m_acks.Remember(sip_CopyRef(*msg), now);
        return 0;
    }
    auto d = std::make_unique<sip_dialog>();
    d->conn_id = connId;
    d->state = DLG_ESTABLISHING;
    d->direction = DLG_CLIENT;
    // Only a starting point: NumberRequest raises it by one, or replaces it with the number the
    // message brings. A start of 100 thus sends 101.
    d->cseq = sip_FirstCSeq();
    NumberRequest(d.get(), msg, true);
    sip_EnsureBranch(msg);
    d->branch = msg->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0);
    if (!msg->HasIEValue(ZV_IE_SIP_CALLID, 0))
        msg->PutIE(ZV_IE_SIP_CALLID, 0, sip_MakeCallId().c_str());
    d->call_id = msg->GetIEValue(ZV_IE_SIP_CALLID);
    if (!msg->HasIEValue(ZV_IE_SIP_FROM_TAG, 0))
        msg->PutIE(ZV_IE_SIP_FROM_TAG, 0, sip_MakeTag().c_str());
    d->local_tag = msg->GetIEValue(ZV_IE_SIP_FROM_TAG);
    d->remote_tag = msg->GetIEValue(ZV_IE_SIP_TO_TAG);
    if (Deliver(msg, host, port, defHost, defPort) != 0)
        return -1;
    // Both fields share one copy, taken after delivery. They part when a CANCEL replaces m_out_req
    // while m_first stays the request it cancels.
    d->m_first = d->m_out_req = sip_CopyRef(*msg);
    if (!d->m_first)
        return -1;
    d->t_out_req = d->t_last = now;
    d->due_resend = now + kResendMs;
    Insert(std::move(d));
    return 0;
}

// Four cases: no record opens one; an establishing record handles BYE, ACK and other requests
// separately; a connected record imposes its own number, tags and, except for the ACK of a
// refusal, its route. CSeq is put back when a send fails, so the next attempt does not skip a
// number.
int CSIPDialogTable::SendRequest(sip_dialog* d, sip_msg* msg, const char* host, uint16_t port, uint32_t connId,
                                 int64_t now)
{
    if (!d)
        return NewClientRecord(msg, host, port, connId, now);
    std::string defHost;
    uint16_t defPort = 0;
    if (d->state == DLG_ESTABLISHING) {
        if (d->direction == DLG_SERVER) {
            CZVLogInterface::Log(2, "SIP stack: a %s on connection %u, a dialog the peer is still establishing, is refused.",
                                 msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD), connId);
            return -1;
        }
        if (msg->IsBye()) {
            // Settled before the record is removed, so a BYE without a destination leaves the
            // record in place. Once past this check the record goes even if delivery fails, and d
            // must not be used again.
            if (!(host && *host) && sip_RequestDestination(msg, &defHost, &defPort) != 0)
                return -1;
            Remove(d);
            return Deliver(msg, host, port, defHost, defPort);
        }
        // The request that opened the current transaction. m_out_req will not do here, as it may
        // already be a CANCEL.
        const sip_msg* first = d->m_first.get();
        if (msg->IsAck()) {
            const bool ok2xx = d->m_final && d->m_final->IsSuccess();
            // An ACK repeats the number of its INVITE with its own method: after "7 INVITE" comes
            // "7 ACK". The counter therefore does not move.
            PutNumber(msg, ZV_IE_SIP_CSEQ_NUMBER, d->cseq);
            PutMethod(msg);
            msg->CopyIEFrom(*first, ZV_IE_SIP_CALLID, 0);
            // Brings along the INVITE's branch, which the ACK of a refusal has to keep; for a 2xx
            // it is replaced below.
            msg->CopyViaSet(*first);
            PutText(msg, ZV_IE_SIP_FROM_TAG, d->local_tag);
            PutText(msg, ZV_IE_SIP_TO_TAG, d->remote_tag);
            if (ok2xx) {
                // The ACK of a 2xx is a transaction of its own, sent along the dialog's route.
                sip_NewBranch(msg);
                ApplyDialogRoute(d, msg);
                if (!(host && *host) && sip_RequestDestination(msg, &defHost, &defPort) != 0)
                    return -1;
            } else if (HasDestination(d->m_first)) {
                // The ACK of any other answer goes where the INVITE went.
                defHost = ZVInetNtoa(first->dst_ip);
                defPort = first->dst_port;
            } else if (!(host && *host) && sip_RequestDestination(msg, &defHost, &defPort) != 0) {
                return -1;
            }
            if (Deliver(msg, host, port, defHost, defPort) != 0)
                return -1;
            // AbsorbResponse looks the ACK up here and sends it again when the peer repeats its
            // final answer.
            m_acks.Remember(sip_CopyRef(*msg), now);
            if (d->m_out_req && d->m_out_req->IsCancel()) {
                Remove(d);
            } else if (ok2xx) {
                // From now on requests take the connected path below. Clearing t_final and
                // due_resend ends the wait that the final answer began.
                d->state = DLG_CONNECTED;
                d->t_final = 0;
                d->due_resend = 0;
            } else if (sip_Status(d->m_final) >= 300) {
                Remove(d);
            }
            return 0;
        }
        // Kept because NumberRequest changes the record before delivery is certain. If 7 became 8
        // and the send fails, the record returns to 7 and the next try is 8 again.
        const uint32_t oldCSeq = d->cseq;
        const bool cancel = msg->IsCancel();
        // A CANCEL carries the number of the request it cancels, and further down it also keeps
        // the copied branch, since the peer matches it by that.
        if (cancel) {
            PutNumber(msg, ZV_IE_SIP_CSEQ_NUMBER, d->cseq);
            PutMethod(msg);
        } else {
            NumberRequest(d, msg, true);
        }
        msg->CopyIEFrom(*first, ZV_IE_SIP_CALLID, 0);
        msg->CopyViaSet(*first);
        // Any request but a CANCEL starts a transaction of its own.
        if (!cancel)
            sip_NewBranch(msg);
        // A From tag in the message becomes the record's; without one the record's tag is used, or
        // made now, so later requests and the ACK carry the same tag.
        if (!msg->HasIEValue(ZV_IE_SIP_FROM_TAG, 0)) {
            if (d->local_tag.empty())
                d->local_tag = sip_MakeTag();
            msg->PutIE(ZV_IE_SIP_FROM_TAG, 0, d->local_tag.c_str());
        } else {
            d->local_tag = msg->GetIEValue(ZV_IE_SIP_FROM_TAG);
        }
        if (msg->HasIEValue(ZV_IE_SIP_TO_TAG, 0))
            d->remote_tag = msg->GetIEValue(ZV_IE_SIP_TO_TAG);
        // Delivery is tried only if a destination was found or the caller named a host; either
        // failure takes the same way out.
        if ((!(host && *host) && sip_RequestDestination(msg, &defHost, &defPort) != 0) ||
            Deliver(msg, host, port, defHost, defPort) != 0) {
            d->cseq = oldCSeq;
            return -1;
        }
        d->m_out_req = sip_CopyRef(*msg);
        // A new request, such as an INVITE repeated with credentials, replaces the first one and
        // clears the old answer, so that its own final answer is not taken for a repeat. A CANCEL
        // leaves all this alone, because the ACK still to come is built from the INVITE.
        if (!cancel) {
            d->m_first = d->m_out_req;
            d->branch = msg->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0);
            d->m_final.reset();
            d->t_final = 0;
        }
        d->direction = DLG_CLIENT;
        d->t_out_req = now;
        Schedule(d, now + kResendMs);
        return 0;
    }

    // Connected: every request follows the dialog.
    const bool ack = msg->IsAck();
    const uint32_t oldCSeq = d->cseq;
    if (!ack)
        ++d->cseq;
    // Unlike in the establishing state, a number set by the caller is overwritten. An ACK reuses
    // the current number, while any other request has just raised it.
    PutNumber(msg, ZV_IE_SIP_CSEQ_NUMBER, d->cseq);
    PutMethod(msg);
    msg->CopyIEFrom(*d->m_first, ZV_IE_SIP_CALLID, 0);
    PutText(msg, ZV_IE_SIP_FROM_TAG, d->local_tag);
    PutText(msg, ZV_IE_SIP_TO_TAG, d->remote_tag);
    // The ACK of a refused re-INVITE belongs to that INVITE's transaction, so it copies the Via
    // set, branch included, and defaults to the same address. The ACK of a 2xx takes the other
    // way, with a new branch and the dialog's route.
    const bool ackOfFailure = ack && d->m_in_resp && !d->m_in_resp->IsSuccess() && sip_IsInvite(d->m_out_req);
    if (ackOfFailure) {
        msg->CopyViaSet(*d->m_out_req);
        defHost = ZVInetNtoa(d->m_out_req->dst_ip);
        defPort = d->m_out_req->dst_port;
    } else {
        sip_EnsureBranch(msg);
        sip_NewBranch(msg);
        ApplyDialogRoute(d, msg);
        if (!(host && *host) && sip_RequestDestination(msg, &defHost, &defPort) != 0) {
            d->cseq = oldCSeq;
            return -1;
        }
    }
    if (Deliver(msg, host, port, defHost, defPort) != 0) {
        d->cseq = oldCSeq;
        return -1;
    }
    if (ack) {
        m_acks.Remember(sip_CopyRef(*msg), now);
        // Once acknowledged, the re-INVITE and its answer are dropped, so a later ACK cannot be
        // judged by an old refusal.
        d->t_final = 0;
        d->m_out_req.reset();
        d->m_in_resp.reset();
        return 0;
    }
    // SaveResponse compares the CSeq of incoming answers with this copy and clears t_out_req when
    // one fits.
    sip_Store(d->m_out_req, *msg);
    d->t_out_req = now;
    Schedule(d, now + kResendMs);
    return 0;
}

// The request being answered supplies Call-ID, Via set, From tag and CSeq, so the caller need only
// set the status and its own content. The record changes only after a successful send, apart from
// local_tag, and only for a final status.
int CSIPDialogTable::SendResponse(sip_dialog* d, sip_msg* msg, const char* host, uint16_t port, uint32_t connId,
                                  int64_t now)
{
    // In a call we are still opening, the peer has no request for us to answer.
    if (d && d->direction == DLG_CLIENT && d->state == DLG_ESTABLISHING)
        return -1;
    sip_server_txn* txn = m_txns.ForResponse(connId, *msg);
    // The transaction's request comes first, because the record remembers only the latest one:
    // with an INVITE and a later CANCEL both open, m_in_req is the CANCEL.
    const sip_msg* req = txn ? txn->request.get() : (d ? d->m_in_req.get() : nullptr);
    const int status = msg->GetStatusCode();
    if (!req) {
        // A known record or transaction without a request means there is nothing left to answer.
        // Only a response that belongs to neither is sent by its own Via.
        if (txn || d) {
            CZVLogInterface::Log(2, "SIP stack: a %d on connection %u answers no request that awaits an answer; not sent.",
                                 status, connId);
            return -1;
        }
        // No dialog: the response goes where its own top Via says.
        std::string defHost, target;
        uint16_t defPort = 0;
        const char* rport = strstr(msg->GetIEValue(ZV_IE_SIP_VIA_PARAM, 0), "rport=");
        const char* received = strstr(msg->GetIEValue(ZV_IE_SIP_VIA_RECEIVED, 0), "received=");
        // With both parameters present, the address the request really came from replaces the one
        // in the Via: "received=H" and "rport=5062" give "sip:H:5062".
        if (rport && received)
            target = std::string("sip:") + (received + 9) + ":" + (rport + 6);
        else
            target = msg->GetIEValue(ZV_IE_SIP_VIA_ADDRESS, 0);
        if (!(host && *host) && sip_SplitTarget(target.c_str(), &defHost, &defPort) != 0)
            return -1;
        return Deliver(msg, host, port, defHost, defPort);
    }
    // Read now, because the request may be released once the response has been recorded.
    const bool answersCancel = req->IsCancel();
    const bool answersInvite = req->IsInvite();
    const bool answersBye = req->IsBye();
    // A success answer with a session description is meant for a call, not for a CANCEL. It gets
    // its own result code, and nothing has been changed or sent by then.
    if (answersCancel && msg->IsSuccess() && msg->FindIE(ZV_IE_SDP_VERSION))
        return ZV_SIP_REFUSED_CANCELLED_ANSWER;
    // A second 100 for the same transaction is reported as success without being sent.
    if (status == 100 && txn && txn->trying_sent)
        return 0;
    msg->CopyIEFrom(*req, ZV_IE_SIP_CALLID, 0);
    msg->CopyViaSet(*req);
    msg->CopyIEFrom(*req, ZV_IE_SIP_FROM_TAG, 0);
    msg->CopyIEFrom(*req, ZV_IE_SIP_CSEQ_NUMBER, 0);
    msg->PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, req->GetIEValue(ZV_IE_SIP_CSEQ_METHOD));
    // A 100 is left without a tag from the record. In a connected dialog the record's tag
    // overrides the caller's; before that, a tag in the message is adopted, so that every later
    // answer names the same dialog.
    if (status != 100 && d) {
        if (d->state == DLG_CONNECTED || !msg->HasIEValue(ZV_IE_SIP_TO_TAG, 0)) {
            if (d->local_tag.empty())
                d->local_tag = sip_MakeTag();
            msg->PutIE(ZV_IE_SIP_TO_TAG, 0, d->local_tag.c_str());
        } else {
            d->local_tag = msg->GetIEValue(ZV_IE_SIP_TO_TAG);
        }
    }
    std::string text;
    if (!(host && *host) && req->src_ip) {
        // Back where the request came from: the address is known, there is no name to resolve.
        if (m_group.SendToAddress(msg, req->src_ip, req->src_port, &text) != 0)
            return -1;
    } else {
        std::string defHost;
        uint16_t defPort = 0;
        if (req->src_ip) {
            defHost = ZVInetNtoa(req->src_ip);
            defPort = req->src_port;
        } else {
            // sip_SetReceivedRport works on the message it is given, so a copy protects the stored
            // request. A failure here matters only if the caller named no host.
            sip_msg copy;
            std::string target;
            if (copy.Copy(*req) != ZV_SIP_OK || sip_SetReceivedRport(&copy, &target) != 0 ||
                sip_SplitTarget(target.c_str(), &defHost, &defPort) != 0) {
                if (!(host && *host))
                    return -1;
            }
        }
        if (Deliver(msg, host, port, defHost, defPort, &text) != 0)
            return -1;
    }
    m_txns.OnResponseSent(txn, *msg, std::move(text), now);  // req may be gone from here on
    if (!d || status < 200)
        return 0;
    // The request has its final answer and no longer waits for one.
    d->t_in_req = 0;
    if (d->state == DLG_ESTABLISHING) {
        // Outside a dialog, a final answer to a request such as OPTIONS ends the record. An
        // INVITE's answer is kept and scheduled until the ACK, when SaveRequest reads m_final to
        // connect or remove the record. Answering a CANCEL changes nothing more, as the INVITE
        // needs its own final answer.
        if (!answersInvite && !answersCancel) {
            Remove(d);
        } else if (answersInvite) {
            sip_Store(d->m_final, *msg);
            d->t_final = now;
            Schedule(d, now + kResendMs);
        }
        return 0;
    }
    if (answersInvite) {
        // The answer to a re-INVITE goes to m_out_resp, leaving m_final to the opening INVITE; the
        // ACK clears it in SaveRequest.
        sip_Store(d->m_out_resp, *msg);
        d->t_final = now;
        Schedule(d, now + kResendMs);
    } else if (answersBye && msg->IsSuccess()) {
        Remove(d);
    }
    return 0;
}

// Sends a CANCEL for an INVITE of ours and moves the record to newConnId. Any other request is
// refused.
int CSIPDialogTable::SendInDialog(sip_msg* msg, const char* host, uint16_t port, uint32_t newConnId, uint32_t connId)
{
    if (!msg || !msg->IsCancel())
        return -1;
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    const int64_t now = m_group.NowMs();
    sip_dialog* d = FindByConn(connId);
    // m_final also holds provisional answers. SIP allows a CANCEL only after one has arrived, and
    // a final answer leaves nothing to cancel.
    if (!d || d->state != DLG_ESTABLISHING || d->direction != DLG_CLIENT || !d->m_final || !d->m_final->IsProvisional()) {
        CZVLogInterface::Log(2, "SIP stack: a CANCEL on connection %u is refused: no INVITE of ours with a provisional answer.",
                             connId);
        return -1;
    }
    const sip_msg* first = d->m_first.get();
    // The INVITE's number and Via set, branch included, are what let the peer find the request to
    // cancel.
    PutNumber(msg, ZV_IE_SIP_CSEQ_NUMBER, d->cseq);
    PutMethod(msg);
    msg->CopyViaSet(*first);
    msg->CopyIEFrom(*first, ZV_IE_SIP_CALLID, 0);
    if (!msg->HasIEValue(ZV_IE_SIP_FROM_TAG, 0))
        PutText(msg, ZV_IE_SIP_FROM_TAG, d->local_tag);
    if (!msg->HasIEValue(ZV_IE_SIP_TO_TAG, 0))
        PutText(msg, ZV_IE_SIP_TO_TAG, d->remote_tag);
    // A CANCEL goes where its INVITE went.
    std::string defHost;
    uint16_t defPort = 0;
    if (first->dst_ip) {
        defHost = ZVInetNtoa(first->dst_ip);
        defPort = first->dst_port;
    } else if (!(host && *host) && sip_RequestDestination(msg, &defHost, &defPort) != 0) {
        return -1;
    }
    if (Deliver(msg, host, port, defHost, defPort) != 0)
        return -1;
    // Done only after the send succeeded, so that after a failure the caller can still use connId.
    Rekey(d, newConnId);
    d->t_last = d->t_out_req = now;
    // m_first remains the INVITE. That m_out_req is now a CANCEL tells SaveResponse to keep the
    // final answer and the ACK path to remove the record.
    sip_Store(d->m_out_req, *msg);
    Schedule(d, now + kResendMs);
    return 0;
}

// Null arguments get their own code, distinct from the -1 of a failed send; the lock is taken
// inside the table.
int ZV_SIP_SendMessage(sip_group* stack, sip_msg* msg, const char* host, uint16_t port, uint32_t connId)
{
    if (!stack || !msg)
        return ZV_SIP_ERR_NULL_HANDLE;
    return stack->GetDialogs().SendMessage(msg, host, port, connId);
}

int ZV_SIP_SendInDialog(sip_group* stack, sip_msg* msg, const char* host, uint16_t port, uint32_t newConnId,
                        uint32_t connId)
{
    if (!stack || !msg)
        return ZV_SIP_ERR_NULL_HANDLE;
    return stack->GetDialogs().SendInDialog(msg, host, port, newConnId, connId);
}
