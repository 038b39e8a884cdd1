// Sends the socket refused: the transport thread notes them, and the event pump reports each on
// the records whose last message went to that destination.
#include <vector>

#include "ZVLog.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPGroup.h"
#include "ZVSocketUtil.h"

namespace {
// An unset reference matches no destination, so callers may pass record fields that were never
// filled.
bool WentTo(const sip_msg_ref& m, uint32_t ip, uint16_t port)
{
    return m && m->dst_ip == ip && m->dst_port == port;
}
}  // namespace

// Runs under the dialog mutex and adds at most one event per record, for the first of its messages
// that matches the failed address.
void CSIPDialogTable::ReportSendFailure(uint32_t ip, uint16_t port, int error, std::vector<ZVSIPEvent>& out)
{
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    std::vector<sip_dialog*> giveUp;
    for (auto& rec : m_list) {
        sip_dialog* d = rec.get();
        const sip_msg_ref* last = nullptr;
        // A request counts only while t_out_req is set, that is, still unanswered. The direction
        // test on m_final matters because a client record keeps the peer's answer there, not one
        // of ours.
        if (d->t_out_req && WentTo(d->m_out_req, ip, port))
            last = &d->m_out_req;
        else if (d->direction == DLG_SERVER && WentTo(d->m_final, ip, port))
            last = &d->m_final;
        else if (WentTo(d->m_out_resp, ip, port))
            last = &d->m_out_resp;
        if (!last)
            continue;
        CZVLogInterface::Log(2, "SIP stack: a %s of connection %u to %s:%d could not be sent (%d, %s).",
                             (*last)->IsRequest() ? (*last)->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD)
                                                  : (*last)->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE),
                             d->conn_id, ZVInetNtoa(ip), port, error, ZVSocketErrorText(error));
        Report(out, ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_UNREACHABLE_HOST, 0, d, *last);
        // Only a client record still waiting on its opening request ends here. Removal waits until
        // the loop is over, since Remove would change m_list under the iteration.
        if (d->state == DLG_ESTABLISHING && d->direction == DLG_CLIENT && last == &d->m_out_req)
            giveUp.push_back(d);
    }
    for (sip_dialog* d : giveUp)
        Remove(d);
}
