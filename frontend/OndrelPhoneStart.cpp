/*
 * Turns the settings and an applied configuration into calls on the phone control. StartSIPPhone
 * drops out early when there is nothing to do, then queues the account as configuration values and
 * ends with Start or Restart. OnPhoneReady and StopSIPPhone keep the two flags that choose between
 * those calls. The account is remembered only after the start call succeeds, so a failed one does
 * not make the next attempt look like a repeat.
 */
#include "OndrelPhoneStart.h"

#include "OndrelInfoSettings.h"
#include "OndrelSettings.h"

namespace {

HRESULT SetConfigValue(IDispatch* phone, const char* key, const std::string& value)
{
    // The values were checked when the configuration was applied: no NUL cuts them here.
    CZVVariant args[2] = {CZVVariant(key), CZVVariant(value.c_str())};
    return PhoneInvoke(phone, ZV_DISPID_SETCONFIGVALUE, args, 2);
}

}  // namespace

ZVSIPAccount SIPAccountFromList(const ZVConfigList& sip)
{
    // An empty port adds no colon: "host" with "5060" gives "host:5060", without a port plain
    // "host".
    std::string port = GetValueFromList(sip, "SIPServerPort");
    if (!port.empty())
        port = ":" + port;
    return {GetValueFromList(sip, "SIPUsername"), GetValueFromList(sip, "SIPServerURL") + port,
            GetValueFromList(sip, "SIPPassword")};
}

SHORT LeadingNumber(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    long value = 0;
    // Further digits are read but not added once value passes 32768, so it never exceeds 327689
    // and cannot overflow; "70000" stops at 70000 and is then clamped to 32767.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
        if (value <= 32768)
            value = value * 10 + (text[i] - '0');
    if (negative)
        value = -value;
    if (value > 32767)
        value = 32767;
    if (value < -32768)
        value = -32768;
    return (SHORT)value;
}

void CPhoneStart::StartSIPPhone(IDispatch* phone, const CConfiguration& config, SHORT& hasSIP)
{
    if (!config.LastText() || config.LastRefused())
        return;
    // Set before phone is tested, so the caller gets the setting even without a control.
    hasSIP = LeadingNumber(GetSetting(ZV_SETTINGS_APP_READ, ZV_SETTINGS_SECTION, "HasSIP", "1"));
    if (hasSIP == 0 || !phone)
        return;
    ZVSIPAccount account = SIPAccountFromList(config.SIPList());
    // A start still waiting for its report counts as active, so a changed account arriving in
    // between goes through Restart.
    bool active = m_running || m_starting;
    // A server repeating its configuration must not grow the control's configuration queue.
    if (active && m_given == account)
        return;

    CZVVariant zone(ZV_PHONE_ZONE);
    PhoneInvoke(phone, ZV_DISPID_SETZONE, &zone, 1);
    SetConfigValue(phone, "zvsrv.sip.reg1.username", account.username);
    SetConfigValue(phone, "zvsrv.sip.reg1.authorization", account.username);
    SetConfigValue(phone, "zvsrv.sip.reg1.domain", account.server);
    SetConfigValue(phone, "zvsrv.sip.reg1.proxy", account.server);
    SetConfigValue(phone, "zvsrv.sip.reg1.password", account.password);
    SetConfigValue(phone, "zvsrv.sip.reg1.register", "1");
    SetConfigValue(phone, "zvsrv.sip.dtmf.method", "3");
    // Start is ignored while the control runs: a changed account applies only through Restart.
    HRESULT hr = PhoneInvoke(phone, active ? ZV_DISPID_RESTART : ZV_DISPID_START);
    if (SUCCEEDED(hr)) {
        m_given = account;
        m_starting = m_starting || !active;
    }
}

void CPhoneStart::StopSIPPhone(IDispatch* phone)
{
    PhoneInvoke(phone, ZV_DISPID_STOP);
    m_given.reset();
    m_running = false;
    m_starting = false;
}

void CPhoneStart::OnPhoneReady(LONG status)
{
    // After a report of 0 neither flag is set, so even an unchanged account is queued again and
    // started with Start.
    m_running = status != 0;
    m_starting = false;
}
