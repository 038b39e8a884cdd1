/*
 * Turns phone events, button clicks and timer ticks into calls on the phone control and into the
 * button, title and status values a display reads after Changed(). UpdateButtons is the centre:
 * event handlers pass it state 1 (idle), 2 (offered) or 3 (connected), and the value kept in
 * m_state decides what the green and red buttons do. The door picked when a call is placed or
 * offered stays in m_currentDoor and supplies the codes sent later in that call. Digits wait in a
 * queue that RunTimers drains one step at a time; the host is expected to wake it at NextDue.
 */
#include "OndrelCalls.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "OndrelLanguage.h"
#include "OndrelUtf8.h"

namespace {

HRESULT Invoke(IDispatch* phone, DISPID dispid, LONG chan, const std::string& text)
{
    CZVVariant args[2] = {CZVVariant(chan), CZVVariant(text.c_str())};
    return PhoneInvoke(phone, dispid, args, 2);
}

// Control characters as "\xNN", then cut at max bytes without splitting an escape or a UTF-8
// sequence: the status line shows one bounded line whatever a peer puts in its address.
std::string StatusLine(const std::string& text, size_t max)
{
    // An escape is added whole or not at all, so the cut can only fall inside a UTF-8 sequence.
    // With C3 already in the line and A9 no longer fitting, the lead byte C3 needs 2 bytes but has
    // 1, so it is removed too; a sequence that is already complete stays.
    std::string line;
    for (char c : text) {
        unsigned char u = (unsigned char)c;
        char piece[8] = {c, 0};
        size_t n = 1;
        if (u < 0x20 || u == 0x7F)
            n = (size_t)snprintf(piece, sizeof(piece), "\\x%02X", u);
        if (line.size() + n > max) {
            size_t end = line.size();
            size_t start = end;
            while (start > 0 && ((unsigned char)line[start - 1] & 0xC0) == 0x80)
                start--;
            if (start > 0 && (unsigned char)line[start - 1] >= 0xC0) {
                unsigned char lead = (unsigned char)line[start - 1];
                size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
                if (end - (start - 1) < need)
                    line.resize(start - 1);
            }
            break;
        }
        line.append(piece, n);
    }
    return line;
}

}  // namespace

void CCallModel::SetGeometry(int backgroundWidth, int greenWidth, int redWidth, int plusWidth)
{
    m_backgroundWidth = backgroundWidth;
    m_green.width = greenWidth;
    m_red.width = redWidth;
    m_plus.width = plusWidth;
}

std::string CCallModel::Translate(const std::string& text) const
{
    // The leading :: selects the free function; without it the name would resolve to this member.
    return ::Translate(text, m_language);
}

// Accepts "true" in either case or a nonzero decimal number, so "1" and "-1" allow while "0",
// "0.0", "1 " and an empty text do not. Text that can't be read as a number refuses.
bool CCallModel::AllowText(const std::string& text)
{
    std::string lower;
    for (char c : text)
        lower += (char)std::tolower((unsigned char)c);
    if (lower == "true")
        return true;
    if (lower == "false" || text.empty())
        return false;
    // Only a plain decimal number: strtod's "nan", "inf" and hexadecimal forms are no numbers here.
    unsigned char first = (unsigned char)text[0];
    if (!std::isdigit(first) && first != '-' && first != '+' && first != '.')
        return false;
    for (char c : text)
        if (c == 'x' || c == 'X' || c == 'n' || c == 'N')
            return false;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Trailing characters make the whole text invalid rather than letting strtod accept its
    // numeric start.
    if (end == text.c_str() || *end != '\0')
        return false;
    return value != 0;
}

// Sets m_state before anything else, because the click handlers and SendDTMF test it. A state
// other than 1, 2 or 3 leaves the green and red buttons as they were, but still drops queued
// digits and hides the plus button.
void CCallModel::UpdateButtons(LONG state)
{
    m_state = std::to_string(state);
    // Digits and a hang-up asked for on a call must never reach the next one.
    if (state != 3)
        DropDTMF("the call is no longer connected");
    m_plus.visible = false;

    if (state == 1) {
        bool allow = AllowText(GetValueFromList(m_config.SIPList(), "SIPAllowMakeCall"));
        m_red.visible = false;
        if (!m_registered || !allow) {
            m_green.visible = false;
        } else {
            m_green.caption = Translate("Call Door");
            // Centres the single button: a background of 320 and a button of 100 give a left edge
            // of 110.
            m_green.left = (m_backgroundWidth - m_green.width) / 2;
            m_green.visible = m_config.DoorCount() >= 1;
        }
    } else if (state == 2 || state == 3) {
        // Centres red, gap and green as one group, red first. The plus button is not counted, so
        // it attaches to the right of green without shifting the pair.
        int left = (m_backgroundWidth - m_red.width - m_green.width - ZV_CALL_BUTTON_GAP) / 2;
        m_red.left = left;
        m_green.left = left + m_red.width + ZV_CALL_BUTTON_GAP;
        if (state == 2) {
            m_green.caption = Translate("Answer");
            m_red.caption = Translate("Decline");
        } else {
            m_green.caption = Translate("Open Door");
            m_red.caption = Translate("Cancel");
            if (!m_config.Switches().empty()) {
                m_plus.left = m_green.left + m_green.width;
                m_plus.caption = Translate("+");
                m_plus.visible = true;
            }
        }
        m_green.visible = true;
        m_red.visible = true;
        m_green.enabled = m_config.DoorCount() >= 1;
    }
    Changed();
}

// Index 0 is valid here and yields the system record, whose codes apply when no particular door is
// selected. Null comes back only for an index outside the table.
const ZVDoorRecord* CCallModel::Door(SHORT index) const
{
    if (index < 0 || index >= ZV_DOOR_RECORDS)
        return nullptr;
    return &m_config.Doors()[(size_t)index];
}

// Starts at 1 because 0 is the answer for no match, which also keeps the system record from
// matching. If two records share a number, the lower index wins.
SHORT CCallModel::FindDoor(const std::string& number) const
{
    for (SHORT i = 1; i < ZV_DOOR_RECORDS; i++) {
        const ZVDoorRecord& door = m_config.Doors()[(size_t)i];
        if (door.DoorMSN == number || door.MSN == number)
            return i;
    }
    return 0;
}

// Needs an index that Door accepts, since its result is dereferenced unchecked; callers pass a
// nonzero result of FindDoor.
void CCallModel::TitleDoor(SHORT index)
{
    m_doorTitle = Utf8ToUnicode(Translate("call door") + " ") + Utf8ToUnicode(Door(index)->DoorName);
    m_currentDoor = index;
}

// When idle, two or more doors open the list, one door is called directly, and none falls back to
// MainDoorMSN. An empty number becomes ZV_DEFAULT_DOOR_MSN.
void CCallModel::GreenButton_Click()
{
    if (m_state == "1") {
        SHORT count = m_config.DoorCount();
        if (count >= 2) {
            ShowDoorCallForm();
            return;
        }
        std::string number;
        if (count == 0) {
            number = GetValueFromList(m_config.SIPList(), "MainDoorMSN");
        } else if (const ZVDoorRecord* door = Door(m_config.DoorOrder()[0])) {
            number = door->MSN;
        }
        CallDoor(number.empty() ? ZV_DEFAULT_DOOR_MSN : number);
    } else if (m_state == "2") {
        PhoneInvokeLong(*m_phone, ZV_DISPID_ANSWERCALL, 0);
    } else if (m_state == "3") {
        const ZVDoorRecord* door = Door(m_currentDoor);
        if (door && !door->OpenDoorDTMF.empty())
            SendDTMF(door->OpenDoorDTMF, false);
    }
}

void CCallModel::RedButton_Click()
{
    if (m_state == "2") {
        PhoneInvokeLong(*m_phone, ZV_DISPID_HUNGUPCALL, 0);
    } else if (m_state == "3") {
        const ZVDoorRecord* door = Door(m_currentDoor);
        const ZVDoorRecord& main = m_config.Doors()[0];
        if (door && !door->HangUpDTMF.empty()) {
            Log("Send DTMF HangUp=" + door->HangUpDTMF + " with hang up");
            // The added "P" puts one more step between the last digit and the hang-up. For "#",
            // the first tick sends "#", and the second consumes the "P" and hangs up.
            SendDTMF(door->HangUpDTMF + "P", true);
        } else if (main.HangUpDTMF.empty()) {
            PhoneInvokeLong(*m_phone, ZV_DISPID_HUNGUPCALL, 0);
        } else {
            Log("Send DTMF System HangUp=" + main.HangUpDTMF + " with hang up");
            SendDTMF(main.HangUpDTMF + "P", true);
        }
    }
}

void CCallModel::CallDoor(const std::string& msn)
{
    Log("CallDoor(" + msn + ")");
    if (msn.empty()) {
        // "<sip:>" names nobody: the control would only fail the call.
        Log("CallDoor: no number, no call placed");
        m_doorTitleVisible = false;
        m_currentDoor = 0;
        Changed();
        return;
    }
    CZVVariant args[3] = {CZVVariant((LONG)0), CZVVariant(("<sip:" + msn + ">").c_str()), CZVVariant("")};
    PhoneInvoke(*m_phone, ZV_DISPID_MAKECALL, args, 3);
    // Selecting the door now lets OnCallConnected find its answer code and the buttons find its
    // open and hang-up codes.
    if (SHORT i = FindDoor(msn)) {
        TitleDoor(i);
        m_doorTitleVisible = true;
    }
    Changed();
}

void CCallModel::Switch(const std::string& tag)
{
    size_t eq = tag.find('=');
    // Cuts at the first '=' only, so "a=b=c" leaves "b=c" for the list lookup. The code found is
    // sent whole in one call, past the digit queue, so a queued code is not displaced.
    std::string rest = eq == std::string::npos ? tag : tag.substr(eq + 1);
    std::string code = GetValueFromList(SplitConfigText(rest, ';'), "SwitchDTMF");
    Log("Switch( DTMF=" + code + ")");
    if (!code.empty())
        Invoke(*m_phone, ZV_DISPID_SENDDTMF, 0, code);
}

std::vector<ZVPickEntry> CCallModel::DoorListEntries() const
{
    std::vector<ZVPickEntry> entries;
    for (SHORT i = 0; i < m_config.DoorCount() && i < ZV_DOOR_RECORDS; i++) {
        const ZVDoorRecord* door = Door(m_config.DoorOrder()[(size_t)i]);
        if (door)
            entries.push_back({Utf8ToUnicode(door->DoorName), door->MSN});
    }
    return entries;
}

std::vector<ZVPickEntry> CCallModel::SwitchListEntries() const
{
    std::vector<ZVPickEntry> entries;
    for (const ZVConfigSwitch& s : m_config.Switches())
        entries.push_back({Utf8ToUnicode(s.name), s.entry});
    return entries;
}

void CCallModel::ShowDoorCallForm()
{
    m_host.ShowDoorList(DoorListEntries());
}

void CCallModel::GreenButtonPlus_Click()
{
    m_host.ShowSwitchList(SwitchListEntries());
}

// Queues the code rather than sending it; the first character goes out one step from now. An empty
// code, or a state other than 3, leaves an existing queue untouched.
void CCallModel::SendDTMF(const std::string& code, bool hangUp)
{
    Log("SendDTMF " + code);
    if (code.empty() || m_state != "3")
        return;
    // A new code replaces what is left of the old one, and its hang-up with it.
    m_dtmfQueue = code;
    m_dtmfHangUp = hangUp;
    m_dtmfDue = m_host.Now() + ZV_DTMF_STEP_MS;
}

void CCallModel::DropDTMF(const char* why)
{
    if (m_dtmfQueue.empty() && !m_dtmfHangUp)
        return;
    Log("DTMF dropped (" + std::string(why) + "): " + m_dtmfQueue + (m_dtmfHangUp ? " and the hang up" : ""));
    m_dtmfQueue.clear();
    m_dtmfHangUp = false;
    m_dtmfDue.reset();
}

// Handles one character per tick and re-arms only while characters remain, so the queue stops by
// itself. 'p' or 'P' uses up a step without sending anything.
void CCallModel::DTMFTick()
{
    m_dtmfDue.reset();
    if (m_dtmfQueue.empty())
        return;
    char c = m_dtmfQueue[0];
    bool failed = false;
    if (std::tolower((unsigned char)c) != 'p') {
        failed = FAILED(Invoke(*m_phone, ZV_DISPID_SENDDTMF, 0, std::string(1, c)));
        Log("SendDTMF " + std::string(1, c));
    } else {
        Log("DTMF Pause");
    }
    m_dtmfQueue.erase(0, 1);
    // A failed send abandons the remaining digits but not the hang-up, which then follows in this
    // same tick.
    if (failed)
        m_dtmfQueue.clear();
    if (!m_dtmfQueue.empty()) {
        m_dtmfDue = m_host.Now() + ZV_DTMF_STEP_MS;
    } else if (m_dtmfHangUp) {
        // Cleared before the call, so that an idle event raised while it runs finds no hang-up
        // still pending.
        m_dtmfHangUp = false;
        Log("----Send hang up");
        PhoneInvokeLong(*m_phone, ZV_DISPID_HUNGUPCALL, 0);
    }
}

// Gives the earlier of the two deadlines, the one that is set, or nothing when neither timer is
// armed.
std::optional<int64_t> CCallModel::NextDue() const
{
    if (m_dtmfDue && m_statusDue)
        return std::min(*m_dtmfDue, *m_statusDue);
    return m_dtmfDue ? m_dtmfDue : m_statusDue;
}

void CCallModel::RunTimers()
{
    int64_t now = m_host.Now();
    // Each tick re-arms later than now, so this ends.
    for (;;) {
        bool dtmf = m_dtmfDue && *m_dtmfDue <= now;
        bool status = m_statusDue && *m_statusDue <= now;
        // Overdue timers run in order of their deadlines, and a tie goes to the digits.
        if (dtmf && (!status || *m_dtmfDue <= *m_statusDue)) {
            DTMFTick();
        } else if (status) {
            m_statusDue.reset();
            m_status.clear();
            Changed();
        } else {
            break;
        }
    }
}

void CCallModel::ShowStatus(const std::string& text)
{
    m_status = StatusLine(text, ZV_STATUS_TEXT_MAX);
    m_statusDue = m_host.Now() + ZV_STATUS_SHOW_MS;
    Changed();
}

// Takes the text between the last ':' before the first '@' and that '@': "<sip:42@host:5060>"
// gives "42", since the port's colon lies after the '@'. A missing '@' or colon gives an empty
// string, and the test for 0 keeps at - 1 from wrapping around.
std::string CCallModel::CallerNumber(const std::string& caller)
{
    size_t at = caller.find('@');
    if (at == std::string::npos || at == 0)
        return std::string();
    size_t colon = caller.rfind(':', at - 1);
    if (colon == std::string::npos)
        return std::string();
    return caller.substr(colon + 1, at - colon - 1);
}

// Returns true when the event must be skipped, so handlers call it before they touch any state.
bool CCallModel::OtherChannel(const char* event, LONG chan)
{
    if (chan == 0)
        return false;
    Log(std::string(event) + " of channel " + std::to_string(chan) + " ignored: calls are on channel 0");
    return true;
}

void CCallModel::OnCallOffered(LONG chan, const std::string& caller, const std::string& callee)
{
    if (OtherChannel("OnCallOffered", chan))
        return;
    ShowStatus("LINE has a new call. Caller: " + caller + " Callee: " + callee);
    std::string number = CallerNumber(caller);
    if (number.empty()) {
        m_currentDoor = 0;
    } else if (SHORT i = FindDoor(number)) {
        TitleDoor(i);
    }
    UpdateButtons(2);
    m_doorTitleVisible = true;
    Changed();
    // Window work is handed to the host to run later. The lambda holds this, so the model must
    // still exist when it runs.
    m_host.Defer([this] {
        m_host.RestoreWindow();
        m_host.RedrawCameraArea();
    });
}

void CCallModel::OnCallConnected(LONG chan)
{
    if (OtherChannel("OnCallConnected", chan))
        return;
    ShowStatus("LINE call connected!");
    // Must come before SendDTMF, which refuses codes until m_state is "3".
    UpdateButtons(3);
    const ZVDoorRecord* door = Door(m_currentDoor);
    if (door && !door->AnswerDoorDTMF.empty())
        SendDTMF(door->AnswerDoorDTMF, false);
}

void CCallModel::OnCallDialing(LONG chan)
{
    if (!OtherChannel("OnCallDialing", chan))
        ShowStatus("LINE Dialing out...");
}

void CCallModel::OnCallRinging(LONG chan)
{
    if (!OtherChannel("OnCallRinging", chan))
        ShowStatus("LINE Dialing out..., remote is ringing!");
}

void CCallModel::OnCallIdle(LONG chan)
{
    if (OtherChannel("OnCallIdle", chan))
        return;
    OnPhoneReady(0);
}

// Also the end of each call on channel 0, through OnCallIdle. UpdateButtons(1) discards unsent
// digits, and resetting the door keeps its codes out of the next call.
void CCallModel::OnPhoneReady(LONG)
{
    ShowStatus("Line Idle");
    UpdateButtons(1);
    m_doorTitleVisible = false;
    m_currentDoor = 0;
    Changed();
    m_host.Defer([this] { m_host.RedrawCameraArea(); });
}

void CCallModel::OnSIPRegStatus(LONG status)
{
    // Stored even during a call, so the return to idle shows or hides the green button by the
    // latest registration.
    m_registered = status != 0;
    ShowStatus(m_registered ? "SIP account is registered!"
                            : "SIP account is not registered, or there is no SIP account!");
    // A registration refresh mid-call must leave that call's buttons and door alone.
    if (m_state == "2" || m_state == "3")
        return;
    UpdateButtons(1);
    m_doorTitleVisible = false;
    m_currentDoor = 0;
    Changed();
    m_host.Defer([this] { m_host.RedrawCameraArea(); });
}
