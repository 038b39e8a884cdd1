// The panel's options and call history buttons: the dialog behind the panel's seam, never under
// the panel mutex (its modal loop runs the host's timers, which may stop the engine meanwhile),
// and the engine's state read again after it.
#include "DlgOptions.h"
#include "SIPPhoneText.h"
#include "SIPPhoneWnd.h"
#include "QuorvelEnv.h"
#include "ZVLog.h"

void CSIPPhoneWnd::PressOptions()
{
    if (!Dialogs()->Options(m_view->Window()))
        return;
    // The next start takes these from the registry the dialog wrote.
    QuorvelClearOptionKeys();
    Restart();
}

void CSIPPhoneWnd::PressHistory()
{
    SIPPhoneHistoryBook book;
    {
        ZVAPI::CMutexLock lock(m_mutex);
        if (m_env) {
            book.calls = m_env->GetCallHistory();
            book.contacts = m_env->GetContacts();
        }
    }
    if (!Dialogs()->CallHistory(m_view->Window(), &book))
        return;
    ZVAPI::CMutexLock lock(m_mutex);
    if (!m_env) {
        CZVLogInterface::Log(2, "Quorvel: the engine stopped while the call history was open; its changes are dropped");
        return;
    }
    if (book.contactsChanged) {
        // Saved now, not only at shutdown: a crash would lose every edit since the start.
        m_env->SetContacts(book.contacts);
        m_env->SaveContacts();
    }
    if (book.dial.empty())
        return;
    if (!SIPPhoneCommandTextOk(book.dial.c_str())) {
        CZVLogInterface::Log(2, "Quorvel: the contact's address cannot be dialled");
        return;
    }
    const int line = LineState(0) != SIPPHONE_IDLE ? 1 : 0;
    if (!m_lines.ValidLine(line))
        return;
    SendMake(line, book.dial.c_str(), "");
    if (line == m_lines.CurrentLine())
        m_view->SetDialText(SIPPhonePartyText(book.dial.c_str()));
}
