/*
 * Copies stored messages for dialog records and describes a record in one line of text.
 */
#include "ZVSIPDialog.h"

#include <cstdio>

bool sip_IsEmpty(const sip_msg_ref& m) { return !m || m->GetIECount() == 0; }

sip_msg_ref sip_CopyRef(const sip_msg& source)
{
    // Its element slots sized to the source: a stored message holds no room it never fills.
    sip_msg_ref copy = std::make_shared<sip_msg>(source.GetIECount());
    if (copy->Copy(source) != ZV_SIP_OK)
        return nullptr;
    return copy;
}

// A failed copy leaves slot null: the message it held before is gone either way.
bool sip_Store(sip_msg_ref& slot, const sip_msg& source)
{
    slot = sip_CopyRef(source);
    return slot != nullptr;
}

std::string sip_dialog::Describe(int64_t now) const
{
    char line[512];
    // An unset time prints as -1, which tells it from an age of 0 ms.
    auto age = [now](int64_t t) { return t ? (long long)(now - t) : -1LL; };
    snprintf(line, sizeof(line),
             "dialog conn=%u %s %s call-id=%s first=%s age=%lldms in_req=%lld out_req=%lld final=%lld due=%lld",
             conn_id, state == DLG_CONNECTED ? "CONNECTED" : "ESTABLISHING", direction == DLG_CLIENT ? "client" : "server",
             call_id.c_str(), m_first ? m_first->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD) : "", age(t_last),
             age(t_in_req), age(t_out_req), age(t_final), due_resend ? (long long)(due_resend - now) : -1LL);
    return line;
}
