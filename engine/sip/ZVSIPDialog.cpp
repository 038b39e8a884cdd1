#include "ZVSIPDialog.h"

#include <cstdio>

bool sip_IsEmpty(const std::unique_ptr<sip_msg>& m) { return !m || m->GetIECount() == 0; }

bool sip_Store(std::unique_ptr<sip_msg>& slot, const sip_msg& source)
{
    if (!slot)
        slot = std::make_unique<sip_msg>();
    return slot->Copy(source) == ZV_SIP_OK;
}

std::string sip_dialog::Describe(int64_t now) const
{
    char line[512];
    auto age = [now](int64_t t) { return t ? (long long)(now - t) : -1LL; };
    snprintf(line, sizeof(line),
             "dialog conn=%u %s %s call-id=%s first=%s age=%lldms in_req=%lld out_req=%lld final=%lld due=%lld",
             conn_id, state == DLG_CONNECTED ? "CONNECTED" : "ESTABLISHING", direction == DLG_CLIENT ? "client" : "server",
             call_id.c_str(), m_first ? m_first->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD) : "", age(t_last),
             age(t_in_req), age(t_out_req), age(t_final), due_resend ? (long long)(due_resend - now) : -1LL);
    return line;
}
