#include "DlgCallHistory.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "DlgText.h"
#include "SIPPhoneText.h"
#include "ZVAddress.h"
#include "ZVLog.h"

const DlgColumn kDlgCallColumns[4] = {{"From", 100}, {"To", 100}, {"Time", 120}, {"Duration(Seconds)", 120}};
const DlgColumn kDlgContactColumns[4] = {{"Name", 100}, {"SIP Address", 200}, {"Email", 150}, {"Phone", 200}};

namespace {

void CutAt(std::string* text, const char* what)
{
    const size_t at = text->find(what);
    if (at != std::string::npos)
        text->erase(at);
}

}  // namespace

std::string DlgHistoryUser(const char* address)
{
    if (!address || !*address)
        return std::string();
    std::string text(address, strnlen(address, ZVAPI_Channel::kTextSize));
    // Cut as the address parser cuts, to learn whether it would meet an at sign.
    std::string probe = text;
    CutAt(&probe, ">");
    CutAt(&probe, "rinstance=");
    CutAt(&probe, "user=");
    if (probe.find('@') != std::string::npos) {
        ZVSIPAddressParts parts;
        if (!ZVParseSIPAddress(text.c_str(), &parts))
            return std::string();
        return parts.user;
    }
    // A bare text: the parser would look the name up; a dotted IPv4 address is its only host.
    CutAt(&probe, ";");
    const size_t open = probe.find('<');
    if (open != std::string::npos)
        probe.erase(0, open + 1);
    for (size_t i = 0; i + 4 <= probe.size(); i++) {
        if (strncasecmp(probe.c_str() + i, "sip:", 4) == 0) {
            probe.erase(0, i + 4);
            break;
        }
    }
    CutAt(&probe, ":");
    return ZVParseIPv4(probe.c_str(), nullptr) ? std::string() : probe;
}

std::string DlgHistoryTime(int64_t time)
{
    time_t t = (time_t)time;
    struct tm parts {};
    if (!localtime_r(&t, &parts))
        return std::string();
    if (parts.tm_isdst > 0) {
        t -= 3600;
        if (!localtime_r(&t, &parts))
            return std::string();
    }
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string DlgHistoryDuration(const CQuorvelCallLog& log)
{
    // An unconnected call ends where it started; the stored history does not keep whether it
    // connected, so the span alone decides.
    int64_t seconds = log.endTime - log.startTime;
    if (seconds < 0)
        seconds = 0;
    char text[48];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
             (long long)(seconds % 60));
    return text;
}

CDlgEditContact::CDlgEditContact(const CQuorvelContact& c)
    : name(c.name), sipAddr(c.sipAddr), email(c.email), postAddr(c.postAddr), phone(c.phone), fax(c.fax),
      note(c.note)
{
}

bool CDlgEditContact::OnOK(std::string* message)
{
    if (!DlgAddressTextOk(sipAddr)) {
        if (message)
            *message = "The SIP address may not hold a line break or '|'.";
        return false;
    }
    return true;
}

void CDlgEditContact::ToRecord(CQuorvelContact* c) const
{
    DlgCopyUtf8(c->name, sizeof c->name, name);
    DlgCopyUtf8(c->sipAddr, sizeof c->sipAddr, sipAddr);
    DlgCopyUtf8(c->email, sizeof c->email, email);
    DlgCopyUtf8(c->postAddr, sizeof c->postAddr, postAddr);
    DlgCopyUtf8(c->phone, sizeof c->phone, phone);
    DlgCopyUtf8(c->fax, sizeof c->fax, fax);
    DlgCopyUtf8(c->note, sizeof c->note, note);
}

CDlgCallHistory::CDlgCallHistory(const std::vector<CQuorvelCallLog>& calls,
                                 const std::vector<CQuorvelContact>& contacts, bool usable)
    : m_history(calls), m_contacts(contacts), m_usable(usable)
{
    for (const CQuorvelCallLog& log : m_history)
        m_callRows.push_back({DlgHistoryUser(log.caller), DlgHistoryUser(log.callee), DlgHistoryTime(log.startTime),
                              DlgHistoryDuration(log)});
    RebuildContacts();
}

bool CDlgCallHistory::RunEditor(CDlgEditContact* editor) { return m_editor && m_editor(m_editorContext, editor); }

void CDlgCallHistory::RebuildContacts()
{
    m_contactRows.clear();
    for (const CQuorvelContact& c : m_contacts)
        m_contactRows.push_back({c.name, c.sipAddr, c.email, c.phone});
}

void CDlgCallHistory::Append(const CDlgEditContact& editor)
{
    if (m_contacts.size() >= (size_t)CQuorvelEnv::kMaxContacts) {
        CZVLogInterface::Log(2, "Call history: the contact list holds %d contacts; no more are added",
                             CQuorvelEnv::kMaxContacts);
        return;
    }
    CQuorvelContact contact;
    editor.ToRecord(&contact);
    m_contacts.push_back(contact);
    m_changed = true;
    RebuildContacts();
}

void CDlgCallHistory::OnAdd()
{
    if (!m_usable)
        return;
    CDlgEditContact editor;
    if (RunEditor(&editor))
        Append(editor);
}

void CDlgCallHistory::OnEdit()
{
    if (!m_usable || m_contactSel < 0 || m_contactSel >= (int)m_contacts.size())
        return;
    CDlgEditContact editor(m_contacts[(size_t)m_contactSel]);
    if (!RunEditor(&editor))
        return;
    CQuorvelContact contact;
    editor.ToRecord(&contact);
    m_contacts[(size_t)m_contactSel] = contact;
    m_changed = true;
    RebuildContacts();
}

void CDlgCallHistory::OnDelete()
{
    if (!m_usable || m_contactSel < 0 || m_contactSel >= (int)m_contacts.size())
        return;
    m_contacts.erase(m_contacts.begin() + m_contactSel);
    m_contactSel = -1;
    m_changed = true;
    RebuildContacts();
}

void CDlgCallHistory::OnCallDoubleClick(int index)
{
    if (!m_usable || index < 0 || index >= (int)m_history.size())
        return;
    const CQuorvelCallLog& log = m_history[(size_t)index];
    CDlgEditContact editor;
    editor.sipAddr = log.direction == 1 ? log.callee : log.caller;
    if (RunEditor(&editor))
        Append(editor);
}

bool CDlgCallHistory::OnDial()
{
    if (!m_usable || m_contactSel < 0 || m_contactSel >= (int)m_contacts.size())
        return false;
    const char* address = m_contacts[(size_t)m_contactSel].sipAddr;
    if (!*address || !SIPPhoneCommandTextOk(address)) {
        CZVLogInterface::Log(2, "Call history: the contact's SIP address cannot be dialled");
        return false;
    }
    m_dial = address;
    return true;
}

bool CDlgCallHistory::OnContactDoubleClick(int index)
{
    if (index < 0 || index >= (int)m_contacts.size())
        return false;
    m_contactSel = index;
    return OnDial();
}

void QuorvelRunCallHistory(CQuorvelEnv* env, IDlgCallHistoryPanel* panel,
                           const std::function<void(CDlgCallHistory&)>& show)
{
    const bool usable = env && (!panel || panel->EngineRunning());
    CDlgCallHistory dialog(env ? env->GetCallHistory() : std::vector<CQuorvelCallLog>{},
                           env ? env->GetContacts() : std::vector<CQuorvelContact>{}, usable);
    if (show)
        show(dialog);
    if (dialog.Changed() && env) {
        // Saved now, not only at shutdown: a crash would lose every edit since the start.
        env->SetContacts(dialog.Contacts());
        env->SaveContacts();
    }
    // The modal loop ran the host's timers: the engine may have stopped meanwhile.
    if (!dialog.DialAddress().empty() && panel && panel->EngineRunning()) {
        const int line = panel->LineState(0) != ZV_APICH_IDLE ? 1 : 0;
        panel->Dial(line, dialog.DialAddress().c_str());
    }
}
