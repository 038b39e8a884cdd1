// The dialog check: retransmissions when they fall due, time-outs reported to the application as
// events, and removal of records whose transaction or dialog is over. Ages are whole seconds, so
// that the times the application sees do not depend on how often the check runs; resends go by
// their due time, so that none is missed when a check comes late.
#include "ZVLog.h"
#include "ZVMemory.h"
#include "ZVSIPBufferPool.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPGroup.h"
#include "ZVSIPMessage.h"
#include "ZVSIPMessageUtil.h"

namespace {
constexpr int64_t kResendMs = sip_group::kResendIntervalSec * 1000;
constexpr int64_t kSixHours = 21600;
constexpr int64_t kOneHour = 3600;
constexpr int64_t kNoAnswer = 180;
constexpr int64_t kGiveUp = 6;
constexpr int64_t kAckWait = 8;
// A dialog whose BYE went out or came in is gone after this, answered or not.
constexpr int64_t kByeLinger = 32;

bool IsShortRequest(const sip_msg_ref& m)
{
    if (!m)
        return false;
    switch (m->GetMethod()) {
    case ZV_SIP_METHOD_REGISTER:
    case ZV_SIP_METHOD_MESSAGE:
    case ZV_SIP_METHOD_INFO:
    case ZV_SIP_METHOD_NOTIFY:
    case ZV_SIP_METHOD_OPTIONS:
    case ZV_SIP_METHOD_SUBSCRIBE:
        return true;
    default:
        return false;
    }
}
}  // namespace

void CSIPDialogTable::Report(std::vector<ZVSIPEvent>& out, uint32_t kind, uint32_t code, const sip_dialog* d,
                             const sip_msg_ref& m)
{
    ZVSIPEvent e;
    e.kind = kind;
    e.code = code;
    e.conn_id = d->conn_id;
    if (m) {
        e.msg = new (std::nothrow) sip_msg();
        if (e.msg && e.msg->Copy(*m) != ZV_SIP_OK) {
            delete e.msg;
            e.msg = nullptr;
        }
    }
    out.push_back(e);
}

void CSIPDialogTable::CheckDialogs(std::vector<ZVSIPEvent>& out)
{
    if (!CheckDialogsLocked(out))
        return;
    // The flood's message buffers are idle now as well, and the messages and elements kept for
    // reuse were made among its records (the pool's messages leave their elements in this
    // thread's cache, emptied after them).
    ZVSIPBufferPoolRelease();
    ZV_SIP_TrimMessagePool();
    sip_TrimElementCaches();
    m_heapTrim.Release();
}

bool CSIPDialogTable::CheckDialogsLocked(std::vector<ZVSIPEvent>& out)
{
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    const int64_t now = m_group.NowMs();
    const size_t before = m_list.size();
    const size_t recordsBefore = before + m_txns.GetCount() + m_acks.GetCount();
    m_nextDue = 0;
    for (auto it = m_list.begin(); it != m_list.end();) {
        sip_dialog* d = it->get();
        ++it;  // d may go
        bool keep = d->state == DLG_CONNECTED ? CheckConnected(d, now, out) : CheckEstablishing(d, now, out);
        if (!keep)
            Remove(d);
        else if (d->due_resend && (m_nextDue == 0 || d->due_resend < m_nextDue))
            m_nextDue = d->due_resend;
    }
    m_txns.Sweep(now);
    m_acks.Sweep(now);
    if (m_list.size() != before)
        CZVLogInterface::Log(4, "Dialog Count(in checking status):%d", (int)m_list.size());
    // The records held at the check's start (those made since the last one among them) count
    // toward the peak; those that went, as freed.
    const size_t records = m_list.size() + m_txns.GetCount() + m_acks.GetCount();
    if (!m_heapTrim.Due(recordsBefore > records ? recordsBefore - records : 0, records))
        return false;
    // The indexes shrink with the records, so that their buckets go back too.
    m_pos.rehash(0);
    m_byConn.rehash(0);
    m_byCallId.rehash(0);
    m_txns.Compact();
    m_acks.Compact();
    return true;
}

bool CSIPDialogTable::CheckEstablishing(sip_dialog* d, int64_t now, std::vector<ZVSIPEvent>& out)
{
    auto age = [now](int64_t t) { return (now - t) / 1000; };
    const bool invite = sip_IsInvite(d->m_first);
    const bool due = d->due_resend && now >= d->due_resend;
    if (d->t_last && age(d->t_last) > kSixHours && invite) {
        CZVLogInterface::Log(1, "DLG_ESTABLISHING Dialog(ConnID:%d CallID:%s) has been more than six hours! Remove from list now.",
                             d->conn_id, d->call_id.c_str());
        return false;
    }
    if (d->t_last && age(d->t_last) > kOneHour && !invite) {
        CZVLogInterface::Log(1, "DLG_ESTABLISHING Non-Invite Dialog(ConnID:%d CallID:%s) has been more than one hour! Remove from list now.",
                             d->conn_id, d->call_id.c_str());
        return false;
    }
    if (d->t_in_req && age(d->t_in_req) > kNoAnswer) {
        Report(out, ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP, 0, d, d->m_in_req);
        return false;
    }
    if (d->t_out_req) {
        const int64_t a = age(d->t_out_req);
        if (a > kNoAnswer || (a > kGiveUp && ((sip_IsInvite(d->m_out_req) && sip_IsEmpty(d->m_final)) || IsShortRequest(d->m_out_req)))) {
            Report(out, ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE, 0, d, d->m_out_req);
            return false;
        }
        if (due && sip_IsEmpty(d->m_final)) {
            m_group.Resend(d->m_out_req.get());
            d->due_resend = d->due_resend + kResendMs > now ? d->due_resend + kResendMs : now + kResendMs;
            return true;
        }
    }
    if (d->t_final) {
        if (age(d->t_final) <= kAckWait) {
            if (due && d->direction == DLG_SERVER && invite && !sip_IsEmpty(d->m_final)) {
                m_group.Resend(d->m_final.get());
                d->due_resend = d->due_resend + kResendMs > now ? d->due_resend + kResendMs : now + kResendMs;
            }
        } else if (invite) {
            Report(out,
                   d->direction == DLG_CLIENT ? ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_APP
                                              : ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE,
                   0, d, d->m_first);
            return false;
        }
    }
    if (!d->t_out_req && !d->t_final)
        d->due_resend = 0;
    return true;
}

bool CSIPDialogTable::CheckConnected(sip_dialog* d, int64_t now, std::vector<ZVSIPEvent>& out)
{
    auto age = [now](int64_t t) { return (now - t) / 1000; };
    const bool due = d->due_resend && now >= d->due_resend;
    const uint32_t code = d->m_in_req ? sip_MethodCode(d->m_in_req->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD)) : 0;
    // A confirmed INVITE dialog lives as long as its call, however long that is: it ends with its
    // BYE, not with the clock.
    if (d->t_last && age(d->t_last) > kOneHour && !sip_IsInvite(d->m_first)) {
        CZVLogInterface::Log(1, "CONNECTED Non-Invite Dialog(ConnID:%d CallID:%s) has been more than one hour! Remove from list now.",
                             d->conn_id, d->call_id.c_str());
        return false;
    }
    if (d->t_in_req && age(d->t_in_req) > kNoAnswer) {
        Report(out, ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP, code, d, d->m_in_req);
        return false;
    }
    if (d->t_out_req) {
        const int64_t a = age(d->t_out_req);
        if (a > kNoAnswer || (a > kGiveUp && d->m_out_req && d->m_out_req->IsBye())) {
            Report(out, ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE, code, d, d->m_out_req);
            return false;
        }
        if (due) {
            m_group.Resend(d->m_out_req.get());
            d->due_resend = d->due_resend + kResendMs > now ? d->due_resend + kResendMs : now + kResendMs;
            return true;
        }
    }
    // A BYE answered only provisionally, or one whose 200 we never saw.
    if (!d->t_out_req && d->m_out_req && d->m_out_req->IsBye() && age(d->t_last) > kByeLinger) {
        CZVLogInterface::Log(3, "CONNECTED Dialog(ConnID:%d CallID:%s) ended by BYE is removed.", d->conn_id, d->call_id.c_str());
        return false;
    }
    if (d->t_final && !sip_IsEmpty(d->m_out_resp)) {
        if (age(d->t_final) <= kAckWait) {
            if (due) {
                m_group.Resend(d->m_out_resp.get());
                d->due_resend = d->due_resend + kResendMs > now ? d->due_resend + kResendMs : now + kResendMs;
            }
        } else {
            CZVLogInterface::Log(2, "CONNECTED Dialog(ConnID:%d CallID:%s): no ACK for our answer to a re-INVITE.",
                                 d->conn_id, d->call_id.c_str());
            d->t_final = 0;
        }
    }
    if (!d->t_out_req && !d->t_final)
        d->due_resend = 0;
    return true;
}
