/*
 * Turns engine events, timer ticks and line selection into what the panel shows. Image, status
 * text and hold state are kept for each line, while dial text, line status and call buttons follow
 * the current line alone; SelectLine rebuilds those from the kept state and a fresh copy of the
 * call. Call data is read from the source when needed rather than stored here. Reset sets the line
 * count that later calls are checked against, so it must come before events are applied.
 */
#include "SIPPhoneLines.h"

#include <strings.h>

#include "SIPPhoneText.h"
#include "ZVLog.h"

namespace {
// Indexed by the SIPPHONE_IMG_* values in LogLine, so the order must follow them.
const char* const kImageNames[] = {"idle", "current", "busy"};
}

void CSIPPhoneLines::Reset(int lineCount)
{
    m_lineCount = lineCount < 0 ? 0 : (lineCount > kMaxLines ? kMaxLines : lineCount);
    m_current = 0;
    // Clears every slot up to kMaxLines, not just those in use, so a later start with more lines
    // finds no old state. The view is not touched here.
    for (int line = 0; line < kMaxLines; ++line) {
        m_image[line] = line == 0 ? SIPPHONE_IMG_CURRENT : SIPPHONE_IMG_IDLE;
        m_status[line].clear();
    }
    for (Hold& hold : m_hold)
        hold = Hold{};
    m_registered = false;
    m_messageWaiting = false;
    m_blinkShown = false;
    m_messageAccount.clear();
}

const std::string& CSIPPhoneLines::StatusText(int line) const
{
    // Gives an invalid line something that outlives the call, as the function returns a reference.
    static const std::string none;
    return ValidLine(line) ? m_status[line] : none;
}

void CSIPPhoneLines::SetStatus(int line, const std::string& text)
{
    // Background lines are stored too, so SelectLine can show the text later. The index is not
    // checked here; callers pass a line already validated.
    m_status[line] = text;
    if (line == m_current)
        m_view->SetLineStatus(text);
}

void CSIPPhoneLines::SetImage(int line, int image)
{
    m_image[line] = image;
    m_view->SetLineButton(line, image, line == m_current);
}

void CSIPPhoneLines::ShowParty(const std::string& address)
{
    // While m_preset is set, the dial text is left as it stands.
    if (!m_preset)
        m_view->SetDialText(SIPPhonePartyText(address.c_str()));
}

void CSIPPhoneLines::Buttons(bool dial, bool hangup, bool hold, bool transfer)
{
    m_view->Enable(SIPPHONE_ID_DIAL, dial);
    m_view->Enable(SIPPHONE_ID_HANGUP, hangup);
    m_view->Enable(SIPPHONE_ID_HOLD, hold);
    m_view->Enable(SIPPHONE_ID_TRANSFER, transfer);
}

void CSIPPhoneLines::LogLine(int line)
{
    SIPPhoneLineCopy copy;
    m_source->ReadLine(line, &copy);
    CZVLogInterface::Log(3, "Quorvel: line %d state %d image %s status \"%s\" party \"%s\"", line, copy.state,
                         kImageNames[m_image[line]], m_status[line].c_str(),
                         SIPPhonePartyText(RemoteParty(copy).c_str()).c_str());
}

// Has to run before the engine reports the hold: Apply reads this mark to tell a hold made by the
// panel from any other. Connecting, going idle and resuming all clear it.
void CSIPPhoneLines::MarkHeldByPanel(int line)
{
    if (ValidLine(line))
        m_hold[line].byPanel = true;
}

void CSIPPhoneLines::Apply(const ZVEvent_Cmd& record)
{
    const int line = record.channel;
    // These three types are not about a call line, so their channel must not be refused as a bad
    // line number. The rest index the per-line arrays and need the check below.
    const bool lineEvent = record.type != QUORVEL_EVT_REGSTATUS && record.type != QUORVEL_EVT_MSGSUMMARY &&
                           record.type != QUORVEL_EVT_PHONEREADY;
    if (lineEvent && !ValidLine(line)) {
        CZVLogInterface::Log(2, "Quorvel: event %d for line %d refused: the engine has %d lines", record.type,
                             line, m_lineCount);
        return;
    }
    const bool current = line == m_current;
    SIPPhoneLineCopy copy;
    switch (record.type) {
    case QUORVEL_EVT_CONNECTED:
        m_source->ReadLine(line, &copy);
        SetStatus(line, "Connected");
        if (current) {
            Buttons(false, true, true, true);
            // Text already in the dial box is kept; the party fills it only when it is empty.
            if (m_view->GetDialText().empty())
                ShowParty(RemoteParty(copy));
        }
        SetImage(line, SIPPHONE_IMG_BUSY);
        // A new connection starts with no hold left over from before.
        m_hold[line] = Hold{};
        break;
    case QUORVEL_EVT_OFFERED:
        SetStatus(line, "Offered");
        if (current) {
            ShowParty(record.s1);
            Buttons(true, true, false, false);
        }
        break;
    case QUORVEL_EVT_DIALING:
        SetStatus(line, "Dialing");
        if (current) {
            // Only these two buttons change; hold and transfer keep their state.
            m_view->Enable(SIPPHONE_ID_DIAL, false);
            m_view->Enable(SIPPHONE_ID_HANGUP, true);
            if (m_view->GetDialText().empty())
                ShowParty(record.s2);
        }
        break;
    case QUORVEL_EVT_IDLE: {
        const bool outgoing = record.s1[0] == '1';
        const bool wasConnected = record.s2[0] == '1';
        // An outgoing call that never connected shows the reason from s4; others show "Idle". With
        // s1 "1", s2 "0" and s4 "Busy", the line reads "Busy".
        SetStatus(line, (!outgoing || wasConnected) ? std::string("Idle") : std::string(record.s4));
        if (current) {
            if (!m_preset)
                m_view->SetDialText(std::string());
            Buttons(true, false, false, false);
        }
        SetImage(line, current ? SIPPHONE_IMG_CURRENT : SIPPHONE_IMG_IDLE);
        m_hold[line] = Hold{};
        break;
    }
    case QUORVEL_EVT_RINGING:
    case QUORVEL_EVT_SESSIONPROGRESS:
        SetStatus(line, "Ringing");
        break;
    case QUORVEL_EVT_REGSTATUS:
        // Only channel 0 drives the status line. This case returns instead of breaking because no
        // line changed, so there is no line to log.
        if (record.channel != 0)
            return;
        m_registered = QuorvelParseInt(record.s1) != 0;
        m_view->SetStatusLine(m_registered ? m_source->UserName() : m_source->UserName() + " Not Authorized");
        return;
    case QUORVEL_EVT_HOLDING: {
        std::string folder;
        const bool moh = m_source->MusicOnHold(&folder);
        if (QuorvelParseInt(record.s1) != 0) {
            // The line's audio stops before any music starts, and on resume the music stops before
            // the audio returns.
            m_sender->StopDXAudio(line);
            if (m_hold[line].byPanel) {
                // Hold state 1 is the panel's own hold, which leaves the hold button on so the
                // user can resume. State 2 is any other hold, and turns off both hold and
                // transfer.
                m_hold[line].state = 1;
                if (current)
                    Buttons(false, true, true, false);
                if (moh)
                    m_sender->StartMusicOnHold(line, folder.c_str());
            } else {
                m_hold[line].state = 2;
                if (current)
                    Buttons(false, true, false, false);
            }
        } else {
            // Must come before the reset below, which erases the byPanel mark tested here.
            if (m_hold[line].byPanel && moh)
                m_sender->StopMusicOnHold(line);
            m_hold[line] = Hold{};
            m_sender->StartDXAudio(line);
            if (current)
                Buttons(false, true, true, true);
        }
        break;
    }
    case QUORVEL_EVT_MSGSUMMARY:
        if (strcasecmp(record.s1, "yes") == 0) {
            m_messageWaiting = true;
            // Takes at most 127 characters, and stops there even if no terminator was found.
            m_messageAccount.assign(record.s2, strnlen(record.s2, 127));
        } else {
            m_messageWaiting = false;
            m_messageAccount.clear();
            // Restores the steady picture at once and resets the phase, so the next waiting
            // message begins with the blink picture.
            m_blinkShown = false;
            m_view->Show(SIPPHONE_ID_VMAIL_BLINK, false);
            m_view->Show(SIPPHONE_ID_VMAIL_STEADY, true);
        }
        return;
    default:
        return;
    }
    LogLine(line);
}

void CSIPPhoneLines::OnClockTimer()
{
    const int64_t now = m_source->Now();
    for (int line = 0; line < m_lineCount; ++line) {
        SIPPhoneLineCopy copy;
        if (m_source->ReadLine(line, &copy) && copy.state == SIPPHONE_CONNECTED) {
            std::string clock = SIPPhoneCallClock(copy.codec, copy.connectTime, now);
            // Redraws and logs only when the text differs, so a tick that leaves the clock
            // unchanged costs neither. The first tick after connecting replaces "Connected".
            if (clock != m_status[line]) {
                SetStatus(line, clock);
                LogLine(line);
            }
        }
    }
    if (m_messageWaiting) {
        // The two voice mail pictures swap on each tick, so exactly one is shown.
        m_blinkShown = !m_blinkShown;
        m_view->Show(SIPPHONE_ID_VMAIL_BLINK, m_blinkShown);
        m_view->Show(SIPPHONE_ID_VMAIL_STEADY, !m_blinkShown);
    }
}

// Flashes the buttons of lines being offered or dialled, current or not. An idle image goes to
// busy, then current, then busy again, until a connect or idle event sets a lasting one.
void CSIPPhoneLines::OnBlinkTimer()
{
    for (int line = 0; line < m_lineCount; ++line) {
        SIPPhoneLineCopy copy;
        m_source->ReadLine(line, &copy);
        if (copy.state == SIPPHONE_OFFERED || copy.state == SIPPHONE_DIALING)
            SetImage(line, m_image[line] == SIPPHONE_IMG_BUSY ? SIPPHONE_IMG_CURRENT : SIPPHONE_IMG_BUSY);
    }
}

bool CSIPPhoneLines::SelectLine(int line)
{
    if (!ValidLine(line)) {
        CZVLogInterface::Log(2, "Quorvel: line %d refused: the engine has %d lines", line, m_lineCount);
        // A refused line leaves the current selection as it was.
        return false;
    }
    m_current = line;
    for (int n = 0; n < m_lineCount; ++n) {
        SIPPhoneLineCopy copy;
        m_source->ReadLine(n, &copy);
        if (n != line) {
            // Takes the current colour off an idle line that is no longer selected; a line with a
            // call keeps its image.
            if (copy.state == SIPPHONE_IDLE)
                m_image[n] = SIPPHONE_IMG_IDLE;
            m_view->SetLineButton(n, m_image[n], false);
            continue;
        }
        switch (copy.state) {
        case SIPPHONE_IDLE:
            m_image[n] = SIPPHONE_IMG_CURRENT;
            if (!m_preset)
                m_view->SetDialText(std::string());
            // Clears the display only. The stored status remains, so an earlier failure reason is
            // still in StatusText.
            m_view->SetLineStatus(std::string());
            Buttons(true, false, false, false);
            break;
        case SIPPHONE_OFFERED:
            m_image[n] = SIPPHONE_IMG_BUSY;
            ShowParty(RemoteParty(copy));
            m_view->SetLineStatus(m_status[n]);
            Buttons(true, true, false, false);
            break;
        case SIPPHONE_CONNECTED: {
            m_image[n] = SIPPHONE_IMG_BUSY;
            ShowParty(RemoteParty(copy));
            m_view->SetLineStatus(m_status[n]);
            const int hold = m_hold[n].state;
            // Must match the buttons set on a hold event: state 0 allows hold and transfer, 1 hold
            // alone, 2 neither. Otherwise switching lines and back would change what the user can
            // press.
            Buttons(false, true, hold != 2, hold == 0);
            break;
        }
        // Covers dialling and any other state not listed: the user can just hang up.
        default:
            m_image[n] = SIPPHONE_IMG_BUSY;
            ShowParty(RemoteParty(copy));
            m_view->SetLineStatus(m_status[n]);
            Buttons(false, true, false, false);
            break;
        }
        m_view->SetLineButton(n, m_image[n], true);
    }
    return true;
}
