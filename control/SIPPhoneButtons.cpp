// The phone panel's buttons: keypad, dial, hang-up, hold, transfer (blind and attended, with the
// attended transfer's steps on its lines' events), voice mail, recording, call features, options
// and call history. Each acts on the current line. A dialog or box never opens under the panel
// mutex: its loop runs the host's handlers, which may stop the engine or place a call; so what a
// dialog's answer needs is read again once it closed.
#include <cstring>

#include "DlgOptions.h"
#include "QuorvelEnv.h"
#include "SIPPhoneText.h"
#include "SIPPhoneWnd.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "zvpath.h"

namespace {

const char kNatWarning[] =
    "You may not be able to make Internet calls because you have a blocked or firewalled network.\n"
    " Please configure your firewall properly, then restart this application.";

int KeyOf(int id)
{
    if (id == SIPPHONE_ID_KEY_0)
        return 0;
    if (id == SIPPHONE_ID_KEY_STAR)
        return 10;
    if (id == SIPPHONE_ID_KEY_POUND)
        return 11;
    return id - SIPPHONE_ID_KEY_1 + 1;
}

char KeyChar(int key) { return key < 10 ? static_cast<char>('0' + key) : key == 10 ? '*' : '#'; }

}  // namespace

std::string CSIPPhoneWnd::Domain() const { return CZVCfgInterface::GetString("zvsrv.sip.reg1.domain", ""); }

std::string CSIPPhoneWnd::NewestOutgoingCallee()
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (!m_env)
        return std::string();
    for (const CQuorvelCallLog& log : m_env->GetCallHistory())
        if (log.direction == 1)
            return std::string(log.callee, strnlen(log.callee, sizeof(log.callee)));
    return std::string();
}

void CSIPPhoneWnd::OnCommand(int id)
{
    if (id >= SIPPHONE_ID_LINE_0 && id < SIPPHONE_ID_LINE_0 + CSIPPhoneLines::kMaxLines) {
        if (IsEngineRunning())
            m_lines.SelectLine(id - SIPPHONE_ID_LINE_0);
        return;
    }
    if (id >= SIPPHONE_ID_KEY_1 && id <= SIPPHONE_ID_KEY_POUND) {
        PressKeypad(KeyOf(id));
        return;
    }
    const int line = m_lines.CurrentLine();
    switch (id) {
    case SIPPHONE_ID_DIAL:
        PressDial();
        break;
    case SIPPHONE_ID_HANGUP:
        if (IsEngineRunning() && m_lines.ValidLine(line))
            SendLine("HangUp", line, nullptr);
        break;
    case SIPPHONE_ID_HOLD:
        if (IsEngineRunning() && m_lines.ValidLine(line))
            PressHold(line);
        break;
    case SIPPHONE_ID_TRANSFER:
        PressTransfer();
        break;
    case SIPPHONE_ID_VMAIL_BLINK:
    case SIPPHONE_ID_VMAIL_STEADY:
        PressVoiceMail();
        break;
    case SIPPHONE_ID_RECORD_ON:
        PressRecordOn();
        break;
    case SIPPHONE_ID_RECORD_OFF:
        PressRecordOff();
        break;
    case SIPPHONE_ID_FEATURES:
        PressCallFeatures();
        break;
    case SIPPHONE_ID_OPTIONS:
        PressOptions();
        break;
    case SIPPHONE_ID_HISTORY:
        PressHistory();
        break;
    default:
        break;
    }
}

void CSIPPhoneWnd::PressHold(int line)
{
    m_lines.MarkHeldByPanel(line);
    SendLine("Hold", line, nullptr);
}

void CSIPPhoneWnd::PressKeypad(int key)
{
    if (!IsEngineRunning())
        return;
    const int line = m_lines.CurrentLine();
    if (!m_lines.PresetMode() && LineState(line) != SIPPHONE_CONNECTED)
        m_view->InsertDialText(std::string(1, KeyChar(key)));
    PressKey(key, line);
}

void CSIPPhoneWnd::PressDial()
{
    const int line = m_lines.CurrentLine();
    if (!IsEngineRunning() || !m_lines.ValidLine(line))
        return;
    const int state = LineState(line);
    if (state == SIPPHONE_OFFERED) {
        SendLine("Answer", line, nullptr);
        return;
    }
    if (state != SIPPHONE_IDLE)
        return;
    const std::string dial = m_view->GetDialText();
    if (!dial.empty()) {
        std::string address;
        if (!SIPPhoneNormalizeNumber(dial.c_str(), Domain().c_str(), &address)) {
            CZVLogInterface::Log(2, "Quorvel: the dial box's text is not dialled: it cannot go into a command line");
            return;
        }
        SendMake(line, address.c_str(), "");
        return;
    }
    // Redial: the newest outgoing call's callee, as the history stored it.
    const std::string callee = NewestOutgoingCallee();
    if (callee.empty())
        return;
    if (!SIPPhoneCommandTextOk(callee.c_str())) {
        CZVLogInterface::Log(2, "Quorvel: redial refused: the stored callee cannot go into a command line");
        return;
    }
    SendMake(line, callee.c_str(), "");
    if (!m_lines.PresetMode())
        m_view->SetDialText(SIPPhonePartyText(callee.c_str()));
}

// --- transfer ---

void CSIPPhoneWnd::PressTransfer()
{
    if (!IsEngineRunning())
        return;
    const int first = m_lines.CurrentLine();
    std::string text;
    bool attended = m_attendedTransfer;
    if (!Dialogs()->TransferTarget(m_view->Window(), &text, &attended))
        return;
    m_attendedTransfer = attended;
    if (!IsEngineRunning() || !m_lines.ValidLine(first)) {
        CZVLogInterface::Log(3, "Quorvel: transfer dropped: the phone stopped while its dialog was open");
        return;
    }
    std::string target;
    if (!SIPPhoneTransferTarget(text.c_str(), Domain().c_str(), &target)) {
        CZVLogInterface::Log(2, "Quorvel: transfer refused: the target cannot go into a command line");
        return;
    }
    if (!attended) {
        SendLine("Transfer", first, target.c_str());
        return;
    }
    int second = -1;
    for (int n = 0; n < m_lines.LineCount() && second < 0; ++n) {
        if (n == first)
            continue;
        SIPPhoneLineCopy copy;
        ReadLine(n, &copy);
        if (copy.state == SIPPHONE_IDLE ||
            (copy.state == SIPPHONE_CONNECTED && CSIPPhoneLines::RemoteParty(copy).find(target) != std::string::npos))
            second = n;
    }
    if (second < 0) {
        Dialogs()->MessageBox(m_view->Window(), "There is no idle channel to do attended transfering", "Error");
        return;
    }
    m_transfer = Transfer{true, first, second, target};
    CZVLogInterface::Log(3, "Quorvel: attended transfer of line %d to %s by line %d", first, target.c_str(), second);
    if (m_lines.HoldState(first) != 0)
        LineHeld(first);
    else
        PressHold(first);
}

// The first line is held by this side: the second line calls the target, is held, or hands over.
void CSIPPhoneWnd::LineHeld(int line)
{
    (void)line;
    const int second = m_transfer.second;
    m_lines.SelectLine(second);
    if (LineState(second) == SIPPHONE_IDLE) {
        SendMake(second, m_transfer.target.c_str(), "");
    } else if (m_lines.HoldState(second) != 0) {
        SendTransferEx(m_transfer.first, m_transfer.target.c_str(), second);
        ClearTransfer();
    } else {
        PressHold(second);
    }
}

void CSIPPhoneWnd::TransferStep(const ZVEvent_Cmd& record)
{
    const int line = record.channel;
    if (!m_transfer.pending || !m_lines.ValidLine(line) || (line != m_transfer.first && line != m_transfer.second))
        return;
    const bool first = line == m_transfer.first;
    switch (record.type) {
    case QUORVEL_EVT_HOLDING:
        if (QuorvelParseInt(record.s1) != 0) {
            // Only a hold this side asked for moves the transfer on.
            if (m_lines.HoldState(line) != 1)
                return;
            if (first) {
                LineHeld(line);
            } else {
                SendTransferEx(m_transfer.first, m_transfer.target.c_str(), m_transfer.second);
                ClearTransfer();
            }
        } else {
            if (!first)
                SendLine("HangUp", line, nullptr);
            CZVLogInterface::Log(3, "Quorvel: attended transfer abandoned: line %d resumed", line);
            ClearTransfer();
        }
        break;
    case QUORVEL_EVT_CONNECTED:
        if (!first) {
            m_lines.SelectLine(line);
            PressHold(line);
        }
        break;
    case QUORVEL_EVT_IDLE:
        CZVLogInterface::Log(3, "Quorvel: attended transfer ended: line %d went idle", line);
        ClearTransfer();
        break;
    default:
        break;
    }
}

// --- voice mail, recording, call features ---

void CSIPPhoneWnd::PressVoiceMail()
{
    if (!IsEngineRunning() || !m_lines.MessageWaiting())
        return;
    const int line = LineState(0) != SIPPHONE_IDLE ? 1 : 0;
    DoMakeCall(line, m_lines.MessageAccount().c_str(), "");
}

void CSIPPhoneWnd::PressRecordOn()
{
    if (!IsEngineRunning())
        return;
    const std::string temp = ZVGetTempFolder();
    std::string folder = CZVCfgInterface::GetString("zvphone.audio.record.rootdir", "");
    if (folder.empty())
        folder = temp;
    if (!Dialogs()->RecordFolder(m_view->Window(), &folder))
        return;
    ZVAPI::CMutexLock lock(m_mutex);
    if (!m_env) {
        CZVLogInterface::Log(3, "Quorvel: recording not switched on: the phone stopped while its dialog was open");
        return;
    }
    if (folder.empty() || folder.size() > kSIPPhoneTextMax || folder.find_first_of("\r\n") != std::string::npos) {
        CZVLogInterface::Log(2, "Quorvel: recording not switched on: the folder is empty or not a usable path");
        return;
    }
    CZVCfgInterface::SetString("zvphone.audio.record.rootdir", folder.c_str());
    CZVCfgInterface::SetString("zvphone.audio.record.enabled", "1");
    m_view->Show(SIPPHONE_ID_RECORD_OFF, true);
    m_view->Show(SIPPHONE_ID_RECORD_ON, false);
}

void CSIPPhoneWnd::PressRecordOff()
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (!m_env)
        return;
    CZVCfgInterface::SetString("zvphone.audio.record.enabled", "0");
    m_view->Show(SIPPHONE_ID_RECORD_OFF, false);
    m_view->Show(SIPPHONE_ID_RECORD_ON, true);
}

void CSIPPhoneWnd::PressCallFeatures()
{
    SIPPhoneCallFeatures features;
    features.autoAnswer = CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.answercall", 0) != 0;
    features.doNotDisturb = CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.dnd", 0) != 0;
    features.forward = QuorvelGetCallForwarding(&features.forwardTo);
    features.conference = QuorvelGetConferenceMode() != 0;
    if (!Dialogs()->CallFeatures(m_view->Window(), &features))
        return;
    if (features.forward && (features.forwardTo.empty() || !SIPPhoneCommandTextOk(features.forwardTo.c_str()))) {
        CZVLogInterface::Log(2, "Quorvel: call features refused: the forwarding target is empty or cannot go into a "
                                "command line");
        return;
    }
    CZVCfgInterface::SetString("zvsrv.sip.callcontrol.auto.answercall", features.autoAnswer ? "1" : "0");
    CZVCfgInterface::SetString("zvsrv.sip.callcontrol.dnd", features.doNotDisturb ? "1" : "0");
    if (features.forward) {
        QuorvelSetCallForwarding(true, features.forwardTo.c_str());
        CZVCfgInterface::SetString("zvsrv.sip.callcontrol.auto.ringcall", "0");
    } else {
        QuorvelSetCallForwarding(false, "");
        CZVCfgInterface::SetString("zvsrv.sip.callcontrol.auto.ringcall", "1");
    }
    // The conference switch needs a running engine; stopped, the keys and the forwarding stay.
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_env)
        m_env->EnableConference(features.conference ? 1 : 0);
    else
        CZVLogInterface::Log(3, "Quorvel: conference mode left as it was: the phone is stopped");
}

// --- options and call history ---

void CSIPPhoneWnd::PressOptions()
{
    if (!Dialogs()->Options(m_view->Window()))
        return;
    QuorvelClearOptionKeys();
    Restart();
}

void CSIPPhoneWnd::PressHistory()
{
    SIPPhoneHistoryBook book;
    bool running;
    {
        ZVAPI::CMutexLock lock(m_mutex);
        running = m_env != nullptr;
        if (running) {
            book.calls = m_env->GetCallHistory();
            book.contacts = m_env->GetContacts();
        }
    }
    // A stopped phone shows empty lists; what the dialog does with them is dropped, so they never
    // replace the contacts a later start loads.
    if (!Dialogs()->CallHistory(m_view->Window(), &book) || !running)
        return;
    ZVAPI::CMutexLock lock(m_mutex);
    if (!m_env) {
        CZVLogInterface::Log(2, "Quorvel: call history: the phone stopped while its dialog was open; nothing kept");
        return;
    }
    if (book.contactsChanged) {
        m_env->SetContacts(book.contacts);
        // Saved now, not only at shutdown: a crash or a kill would lose every edit since the start.
        m_env->SaveContacts();
    }
    if (book.dial.empty())
        return;
    if (!SIPPhoneCommandTextOk(book.dial.c_str())) {
        CZVLogInterface::Log(2, "Quorvel: the contact's address is not dialled: it cannot go into a command line");
        return;
    }
    const int line = LineState(0) != SIPPHONE_IDLE ? 1 : 0;
    if (!LineOk(line, "Dial"))
        return;
    SendMake(line, book.dial.c_str(), "");
    if (line == m_lines.CurrentLine() && !m_lines.PresetMode())
        m_view->SetDialText(SIPPhonePartyText(book.dial.c_str()));
}

void CSIPPhoneWnd::ShowNatWarning()
{
    if (!IsEngineRunning())
        return;
    if (NatType() > 9 && CZVCfgInterface::GetInt("zvsrv.sip.use.nat.addr", 0) == 0 &&
        CZVCfgInterface::GetInt("zvphone.show.nat.warning", 0) != 0)
        Dialogs()->MessageBox(m_view->Window(), kNatWarning, "Warning!");
}
