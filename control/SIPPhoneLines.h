// The phone panel's lines as the events and the clocks change them, without a window: each line
// has a status text, a button image and a hold record; the current line drives the dial box and
// the call buttons. The engine's lines are read as copies through a source, the window is
// reached through a view and the commands the events call for go out through a sender, so that
// all of it runs against fakes as well as against the engine.
#pragma once
#include <cstdint>
#include <string>

#include "QuorvelQueues.h"

class ISIPPhoneDialogs;

// Line states as the engine's channel records hold them.
enum : int { SIPPHONE_IDLE = 0, SIPPHONE_OFFERED = 1, SIPPHONE_DIALING = 2, SIPPHONE_CONNECTED = 3 };
// A line button's images.
enum : int { SIPPHONE_IMG_IDLE = 0, SIPPHONE_IMG_CURRENT = 1, SIPPHONE_IMG_BUSY = 2 };
// The window's control ids the presenter enables and shows.
enum : int {
    SIPPHONE_ID_STATUS = 1300,
    SIPPHONE_ID_DIALBOX = 1301,
    SIPPHONE_ID_KEY_1 = 1302,  // keys 1 to 9 are 1302 to 1310
    SIPPHONE_ID_KEY_0 = 1311,
    SIPPHONE_ID_KEY_STAR = 1312,
    SIPPHONE_ID_KEY_POUND = 1313,
    SIPPHONE_ID_DIAL = 1314,
    SIPPHONE_ID_HANGUP = 1315,
    SIPPHONE_ID_OPTIONS = 1316,
    SIPPHONE_ID_SPEAKER = 1317,
    SIPPHONE_ID_MICROPHONE = 1318,
    SIPPHONE_ID_HISTORY = 1319,
    SIPPHONE_ID_HOLD = 1320,
    SIPPHONE_ID_TRANSFER = 1321,
    SIPPHONE_ID_RECORD_OFF = 1322,
    SIPPHONE_ID_RECORD_ON = 1323,
    SIPPHONE_ID_VMAIL_BLINK = 1325,
    SIPPHONE_ID_VMAIL_STEADY = 1326,
    SIPPHONE_ID_FEATURES = 1327,
    // The two icons have no id of their own in the window's table; these name them here only.
    SIPPHONE_ID_SPEAKER_ICON = 1330,
    SIPPHONE_ID_MICROPHONE_ICON = 1331,
    // The line-status text: the table gives it the status line's id; its own lets it be found.
    SIPPHONE_ID_LINE_STATUS = 1332,
    SIPPHONE_ID_LINE_0 = 1400,  // line n is 1400 + n
};
// The view's timers: call clocks and voice mail, line blinking, the event pump, the restart.
enum : int {
    SIPPHONE_TIMER_CLOCK = 1,
    SIPPHONE_TIMER_BLINK = 2,
    SIPPHONE_TIMER_PUMP = 4,
    SIPPHONE_TIMER_RESTART = 100,
};

// One line as read at one moment, copied whole.
struct SIPPhoneLineCopy {
    int state = SIPPHONE_IDLE;
    int direction = 0;  // 0 incoming, 1 outgoing
    std::string caller;
    std::string callee;
    int64_t connectTime = 0;  // seconds since 1970
    int codec = -1;           // RTP payload type
};

class ISIPPhoneLineSource {
public:
    virtual ~ISIPPhoneLineSource() = default;
    // false when the line does not exist (the copy is then idle).
    virtual bool ReadLine(int line, SIPPhoneLineCopy* copy) = 0;
    virtual int64_t Now() = 0;
    // The music-on-hold switch and folder; the account's user name for the status line.
    virtual bool MusicOnHold(std::string* folder) = 0;
    virtual std::string UserName() = 0;
};

class ISIPPhoneView {
public:
    virtual ~ISIPPhoneView() = default;
    virtual void SetStatusLine(const std::string& text) = 0;
    virtual std::string GetDialText() = 0;
    virtual void SetDialText(const std::string& text) = 0;
    virtual void SetLineStatus(const std::string& text) = 0;
    virtual void SetLineButton(int line, int image, bool pressed) = 0;
    virtual void Enable(int id, bool enabled) = 0;
    virtual void Show(int id, bool shown) = 0;

    // What only a window has; a view without one keeps the defaults.
    // A key's character at the dial box's caret.
    virtual void InsertDialText(const std::string& text) { SetDialText(GetDialText() + text); }
    virtual void SetDialReadOnly(bool readOnly) { (void)readOnly; }
    virtual void SetSlider(int id, int position) { (void)id, (void)position; }
    // The panel window as a whole.
    virtual void ShowPanel(bool shown) { (void)shown; }
    // A repeating timer of ms milliseconds that calls the panel's timer method of its id;
    // starting a running one starts it anew.
    virtual void SetTimer(int id, int ms) { (void)id, (void)ms; }
    virtual void KillTimer(int id) { (void)id; }
    // The parent of the panel's dialogs (a wxWindow*), null without a window, and the boxes and
    // dialogs the window offers (null: every one answers Cancel).
    virtual void* Window() { return nullptr; }
    virtual ISIPPhoneDialogs* Dialogs() { return nullptr; }
    // The panel that drove the view is going: no more calls reach it.
    virtual void PanelGone() {}
};

// The lines the events call for.
class ISIPPhoneSender {
public:
    virtual ~ISIPPhoneSender() = default;
    virtual void StopDXAudio(int line) = 0;
    virtual void StartDXAudio(int line) = 0;
    virtual void StartMusicOnHold(int line, const char* folder) = 0;
    virtual void StopMusicOnHold(int line) = 0;
};

class CSIPPhoneLines {
public:
    static constexpr int kMaxLines = 2;
    static constexpr int kHoldRecords = 4;

    CSIPPhoneLines(ISIPPhoneLineSource* source, ISIPPhoneView* view, ISIPPhoneSender* sender)
        : m_source(source), m_view(view), m_sender(sender)
    {
    }

    // After each start: the line count (at most two), line 0 current, flags cleared.
    void Reset(int lineCount);
    // A window that came or went: the lines keep their state.
    void SetView(ISIPPhoneView* view) { m_view = view; }
    int LineCount() const { return m_lineCount; }
    // In preset mode the dial box keeps the preset number: no party is shown over it.
    void SetPresetMode(bool on) { m_preset = on; }
    bool PresetMode() const { return m_preset; }
    int CurrentLine() const { return m_current; }
    bool ValidLine(int line) const { return line >= 0 && line < m_lineCount; }

    // One record of the panel's queue. A line record naming no line of the engine is refused.
    void Apply(const ZVEvent_Cmd& record);
    // Every second: the connected lines' clocks, then the voice-mail indicator blinks.
    void OnClockTimer();
    // Every half second: ringing and dialing lines blink.
    void OnBlinkTimer();
    // Makes line the current one and shows it; false for a line the engine does not have.
    bool SelectLine(int line);

    // The hold button's mark on a line (hold records are kept for four lines).
    void MarkHeldByPanel(int line);
    int HoldState(int line) const { return ValidHold(line) ? m_hold[line].state : 0; }
    bool HeldByPanel(int line) const { return ValidHold(line) && m_hold[line].byPanel; }
    int Image(int line) const { return ValidLine(line) ? m_image[line] : SIPPHONE_IMG_IDLE; }
    const std::string& StatusText(int line) const;
    bool Registered() const { return m_registered; }
    bool MessageWaiting() const { return m_messageWaiting; }
    const std::string& MessageAccount() const { return m_messageAccount; }

    // The remote party of a line copy: the callee of an outgoing call, the caller of an incoming.
    static const std::string& RemoteParty(const SIPPhoneLineCopy& copy)
    {
        return copy.direction == 1 ? copy.callee : copy.caller;
    }

private:
    struct Hold {
        bool byPanel = false;
        int state = 0;  // 0 none, 1 held by this side, 2 held by the far end
    };
    static bool ValidHold(int line) { return line >= 0 && line < kHoldRecords; }

    void SetStatus(int line, const std::string& text);
    void SetImage(int line, int image);
    void ShowParty(const std::string& address);
    void Buttons(bool dial, bool hangup, bool hold, bool transfer);
    void LogLine(int line);

    ISIPPhoneLineSource* m_source;
    ISIPPhoneView* m_view;
    ISIPPhoneSender* m_sender;
    int m_lineCount = 0;
    int m_current = 0;
    int m_image[kMaxLines] = {};
    std::string m_status[kMaxLines];
    Hold m_hold[kHoldRecords];
    bool m_preset = false;
    bool m_registered = false;
    bool m_messageWaiting = false;
    bool m_blinkShown = false;
    std::string m_messageAccount;
};
