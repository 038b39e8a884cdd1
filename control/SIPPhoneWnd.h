// The phone panel: the one place where the control's engine environment is made, started,
// stopped and destroyed, and where the host's call operations and the panel's buttons become
// command lines. It draws nothing itself: a view (the window, or a test's recording) shows what
// it decides, and the view's timers call its timer methods.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "QuorvelApp.h"
#include "QuorvelPanel.h"
#include "QuorvelQueues.h"
#include "SIPPhoneDialogs.h"
#include "SIPPhoneLines.h"
#include "ZVMutex.h"

class CQuorvelEnv;
struct ZVAPI_Channel;
class CQuorvelCtrl;

// While its engine runs the panel is one of the module's running engines: a host that exits
// without stopping it still has its calls ended.
class CSIPPhoneWnd : public IQuorvelPanel,
                     protected ISIPPhoneLineSource,
                     protected ISIPPhoneSender,
                     private CQuorvelRunningEngine {
public:
    // ctrl may be null (nothing is queued on a control then); view may be null until the window
    // exists.
    explicit CSIPPhoneWnd(CQuorvelCtrl* ctrl, ISIPPhoneView* view = nullptr);
    ~CSIPPhoneWnd() override;

    // The view the panel drives (null: none, the dial box's text is kept).
    void SetView(ISIPPhoneView* view);
    // The boxes and dialogs the panel opens: these when set, else the window's, else none (each
    // answering Cancel). Not owned; null returns to the window's.
    void SetDialogs(ISIPPhoneDialogs* dialogs) { m_dialogs = dialogs; }
    ISIPPhoneDialogs* Dialogs();

    void Start() override;
    void Stop() override;
    void Restart() override;
    bool IsEngineRunning() override;

    void MakeCall(long channel, const char* called, const char* caller) override;
    void HungupCall(long channel) override;
    void AnswerCall(long channel) override;
    void HoldCall(long channel) override;
    void TransferCall(long channel, const char* transferee) override;
    void SendDTMF(long channel, const char* digits) override;
    // The same operations with their result: true when the line was sent.
    bool DoMakeCall(long channel, const char* called, const char* caller);
    bool DoHungupCall(long channel);
    bool DoAnswerCall(long channel);
    bool DoHoldCall(long channel);
    bool DoTransferCall(long channel, const char* transferee);
    bool DoSendDTMF(long channel, const char* digits);

    void SetSpeakerVolume(double volume) override;
    void SetMicrophoneVolume(double volume) override;
    void MuteSpeaker(bool mute) override;
    void MuteMicrophone(bool mute) override;
    void EnableConference(bool enabled) override;
    void* CreatePanelWindow(void* parent, int id, const RECT& rect) override;

    // Timers the view runs: 1 every second, 2 every half second, 4 every 200 ms (the event
    // pump), 100 once, a second after Restart.
    void OnTimer1();
    void OnTimer2();
    void OnTimer4();
    void OnTimer100();
    bool RestartPending() const { return m_restartPending; }
    // What the window hands over: a timer's tick, a button's click by control id, a slider moved
    // to position (0 to 100), and its own end (which stops the phone).
    void OnTimer(int id);
    void OnCommand(int id);
    void OnSlider(int id, int position);
    void ViewGone(ISIPPhoneView* view);

    // Line buttons.
    bool SelectLine(int line) { return m_lines.SelectLine(line); }
    // The attended transfer in progress: pending, its two lines and its target.
    struct Transfer {
        bool pending = false;
        int first = -1;
        int second = -1;
        std::string target;
    };
    const Transfer& PendingTransfer() const { return m_transfer; }
    const CSIPPhoneLines& Lines() const { return m_lines; }

    // The environment's callbacks (client thread): each copies its event into the panel's queue
    // and hands it to the control.
    static void OnEnvCallConnected(ZVAPI_Channel* record);
    static void OnEnvCallOffered(ZVAPI_Channel* record, const char* caller, const char* callee, const char* request,
                                 const char* via, const char* ip, int port);
    static void OnEnvCallDialing(ZVAPI_Channel* record, const char* caller, const char* callee);
    static void OnEnvCallIdle(CQuorvelEnv* env, ZVAPI_Channel* record, int code, const char* description);
    static void OnEnvCallRinging(ZVAPI_Channel* record);
    static void OnEnvCallSessionProgress(ZVAPI_Channel* record);
    static void OnEnvSIPRegStatus(int account, int status, int regTime);
    static void OnEnvCallHolding(int ch, int status);
    static void OnEnvCallTransfering(int ch, const char* target, const char* callId, const char* from,
                                     const char* to);
    static void OnEnvSimpleMsgSummary(const char* waiting, const char* account, const char* voiceMessages);

protected:
    // Seams for tests: the environment made at start, the control told of a start or stop, and
    // the command lines.
    virtual CQuorvelEnv* MakeEnvironment();
    virtual void NotifyPhoneReady(int status);
    virtual int EngineLineCount();
    virtual void SendMake(int ch, const char* callee, const char* caller);
    virtual void SendLine(const std::string& what, int ch, const char* text);
    virtual void SendTransferEx(int ch, const char* target, int ch1);
    // The environment's key action (the DTMF digit on a connected line and the key's tone), and
    // the engine's NAT type (-1 without an engine).
    virtual void PressKey(int key, int line);
    virtual int NatType();

    // ISIPPhoneLineSource
    bool ReadLine(int line, SIPPhoneLineCopy* copy) override;
    int64_t Now() override;
    bool MusicOnHold(std::string* folder) override;
    std::string UserName() override;
    // ISIPPhoneSender
    void StopDXAudio(int line) override { SendLine("StopDXAudio", line, nullptr); }
    void StartDXAudio(int line) override { SendLine("StartDXAudio", line, nullptr); }
    void StartMusicOnHold(int line, const char* folder) override { SendLine("StartMusicOnHold", line, folder); }
    void StopMusicOnHold(int line) override { SendLine("StopMusicOnHold", line, nullptr); }

    // A record into the panel's queue, as the callbacks put it there.
    void Push(const ZVEvent_Cmd& record);
    ZVAPI::CMutex& PanelMutex() { return m_mutex; }

private:
    // CQuorvelRunningEngine: the process exits with the engine running.
    void StopEngineAtExit() override;

    struct NullView;
    static CSIPPhoneWnd* PanelOf(CQuorvelEnv* env);
    std::string NewestOutgoingCallee();
    std::string Domain() const;
    std::vector<std::string> ApplyQueuedConfig();
    void ApplyConfigValue(const CFG_Cmd& cmd);
    bool StartEngine(const std::vector<std::string>& hostKeys);
    void ShutdownEngine();
    bool LineOk(long channel, const char* what);
    int LineState(long channel);
    // The show settings after each start, and every button disabled after a stop.
    void ApplyShowSettings();
    void DisableAll();
    void StartTimers();
    void StopTimers();
    // The buttons (SIPPhoneButtons.cpp). A dialog opens only outside the panel mutex; after it
    // the engine's state is read again.
    void PressHold(int line);
    void PressDial();
    void PressKeypad(int key);
    void PressTransfer();
    void PressVoiceMail();
    void PressRecordOn();
    void PressRecordOff();
    void PressCallFeatures();
    void PressOptions();
    void PressHistory();
    void ShowNatWarning();
    // The attended transfer's steps on the events of its lines (after the lines applied them).
    void TransferStep(const ZVEvent_Cmd& record);
    void LineHeld(int line);
    void ClearTransfer() { m_transfer = Transfer{}; }

    CQuorvelCtrl* m_ctrl;
    NullView* m_nullView;
    ISIPPhoneView* m_view;
    ISIPPhoneView* m_window = nullptr;  // the wx view, while it exists
    ISIPPhoneDialogs* m_dialogs = nullptr;
    ISIPPhoneDialogs m_noDialogs;
    ZVAPI::CMutex m_mutex;
    CQuorvelEnv* m_env = nullptr;
    CSIPPhoneLines m_lines;
    CQuorvelQueue<ZVEvent_Cmd> m_queue;
    bool m_restartPending = false;
    Transfer m_transfer;
    bool m_attendedTransfer = false;  // the transfer type chosen last time
    bool m_inStart = false;
};
