// The call side of the main window without its widgets: the call buttons by call state, door
// calls, answering and switches, the paced DTMF queue, the control's call and registration events
// with the status line, and the two pick lists. The window implements CCallHost and reads the
// buttons' state after each change; timers run on the clock it injects.
//
// The front-end works on channel 0 of the control only. Events of other channels (a second caller
// while channel 0 is busy) are logged and change nothing, so they cannot end or relabel the call
// in progress.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OndrelConfig.h"
#include "OndrelPhone.h"

// Pixel widths; a twip is 1/15 of a pixel, so the 150-twip gap between the red and the green
// button is 10 px.
constexpr int ZV_CALL_BUTTON_GAP = 10;
constexpr int64_t ZV_DTMF_STEP_MS = 500;
constexpr int64_t ZV_STATUS_SHOW_MS = 5000;
// Longest status text shown; control characters are escaped before the cut.
constexpr size_t ZV_STATUS_TEXT_MAX = 256;
// The number called when no door gives one.
constexpr const char* ZV_DEFAULT_DOOR_MSN = "50";

struct ZVCallButton {
    std::string caption;
    int left = 0;
    int width = 0;
    bool visible = false;
    bool enabled = true;
    bool operator==(const ZVCallButton&) const = default;
};

// One row of a pick list: its caption (Unicode, shown literally) and the value a click passes on.
struct ZVPickEntry {
    std::u32string caption;
    std::string tag;
    bool operator==(const ZVPickEntry&) const = default;
};

// What the call model needs of the window.
class CCallHost {
public:
    virtual ~CCallHost() = default;
    // Milliseconds of a steady clock.
    virtual int64_t Now() = 0;
    // Runs fn once the running handler has returned (a click or an event meanwhile waits its turn).
    virtual void Defer(std::function<void()> fn) = 0;
    // The window out of the tray, in front.
    virtual void RestoreWindow() = 0;
    // The cameras of the current door from the first on.
    virtual void RedrawCameraArea() = 0;
    // Buttons, title or status line changed.
    virtual void CallViewChanged() {}
    // The modal lists; a row click comes back as DoorStation_Click or Switch_Click.
    virtual void ShowDoorList(const std::vector<ZVPickEntry>& entries) = 0;
    virtual void ShowSwitchList(const std::vector<ZVPickEntry>& entries) = 0;
};

class CCallModel {
public:
    typedef std::function<void(const std::string&)> LogFunc;
    // phone: where the control's dispatch pointer lives (null while there is none).
    CCallModel(CCallHost& host, IDispatch* const* phone, const CConfiguration& config, LogFunc log)
        : m_host(host), m_phone(phone), m_config(config), m_log(std::move(log))
    {
    }

    void SetLanguage(SHORT language) { m_language = language; }
    // Widths in pixels of the background and the call buttons.
    void SetGeometry(int backgroundWidth, int greenWidth, int redWidth, int plusWidth);

    void UpdateButtons(LONG state);
    void RefreshButtons() { UpdateButtons(1); }

    void GreenButton_Click();
    void RedButton_Click();
    void GreenButtonPlus_Click();
    void CallDoor(const std::string& msn);
    void Switch(const std::string& tag);
    void ShowDoorCallForm();
    // A row of the door or switch list (the view has hidden the list already).
    void DoorStation_Click(const std::string& tag) { CallDoor(tag); }
    void Switch_Click(const std::string& tag) { Switch(tag); }

    void SendDTMF(const std::string& code, bool hangUp = false);
    // Runs the timers that are due on the host's clock; the view calls it from its timer.
    void RunTimers();
    // When the next timer is due; none while no timer runs.
    std::optional<int64_t> NextDue() const;

    // The control's events.
    void OnCallOffered(LONG chan, const std::string& caller, const std::string& callee);
    void OnCallConnected(LONG chan);
    void OnCallDialing(LONG chan);
    void OnCallRinging(LONG chan);
    void OnCallIdle(LONG chan);
    void OnPhoneReady(LONG status);
    void OnSIPRegStatus(LONG status);

    void ShowStatus(const std::string& text);

    // "1", "2", "3"; "" before the first update.
    const std::string& CallState() const { return m_state; }
    bool SIPRegistered() const { return m_registered; }
    SHORT CurrentDoor() const { return m_currentDoor; }
    const ZVCallButton& Green() const { return m_green; }
    const ZVCallButton& Red() const { return m_red; }
    const ZVCallButton& Plus() const { return m_plus; }
    const std::u32string& DoorTitle() const { return m_doorTitle; }
    bool DoorTitleVisible() const { return m_doorTitleVisible; }
    const std::string& StatusText() const { return m_status; }
    const std::string& DTMFQueue() const { return m_dtmfQueue; }
    bool DTMFHangUp() const { return m_dtmfHangUp; }

    std::vector<ZVPickEntry> DoorListEntries() const;
    std::vector<ZVPickEntry> SwitchListEntries() const;

    // The number in a caller's address: between the last ":" before the first "@" and that "@";
    // "" when there is none.
    static std::string CallerNumber(const std::string& caller);
    // "True"/"False" in any case, or a number (0 false); anything else false.
    static bool AllowText(const std::string& text);

private:
    std::string Translate(const std::string& text) const;
    void Log(const std::string& line) const
    {
        if (m_log)
            m_log(line);
    }
    // The door 1..120 whose DoorMSN or MSN equals number; 0 for none.
    SHORT FindDoor(const std::string& number) const;
    void TitleDoor(SHORT index);
    const ZVDoorRecord* Door(SHORT index) const;
    bool OtherChannel(const char* event, LONG chan);
    void DTMFTick();
    void DropDTMF(const char* why);
    void Changed() { m_host.CallViewChanged(); }

    CCallHost& m_host;
    IDispatch* const* m_phone;
    const CConfiguration& m_config;
    LogFunc m_log;
    SHORT m_language = 1;
    int m_backgroundWidth = 0;

    std::string m_state;
    bool m_registered = false;
    SHORT m_currentDoor = 0;
    ZVCallButton m_green, m_red, m_plus;
    std::u32string m_doorTitle;
    bool m_doorTitleVisible = false;

    std::string m_dtmfQueue;
    bool m_dtmfHangUp = false;
    std::optional<int64_t> m_dtmfDue;

    std::string m_status;
    std::optional<int64_t> m_statusDue;
};
