// Slots of the SIP call control that the event handler calls. Those that the transfer flows fill
// keep their base values here until those flows are built.
#include <strings.h>

#include "ZVSIPAPICC.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"

void CZVSIPAPICC::OnFinalReplyAcked() { SetIdle(); }

bool CZVSIPAPICC::IsPendingInviteCancelled()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!m_pending)
        return true;
    const char* method = m_pending->GetIEValue(ZV_IE_SIP_CSEQ_METHOD);
    if (strcasecmp(method, "CANCEL") == 0)
        return true;
    if (strcasecmp(method, "INVITE") == 0)
        return false;
    return !m_pending->HasIEValue(ZV_IE_SDP_VERSION, 0);
}

int CZVSIPAPICC::SendByeAfterAck()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    return SendPendingBye();
}
