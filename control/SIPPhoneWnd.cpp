/*
 * Runs the phone behind the panel: it starts and stops the engine, turns the user's and the host's
 * requests into engine commands, and brings the engine's events back to the lines. Events arrive
 * on the client thread, where static callbacks copy them into records, queue these and inform the
 * control; a 200 ms timer later applies them to the lines and the transfer steps. m_mutex guards
 * the engine pointer, and commands hold it from their checks to the sending. Start goes from
 * settings to engine, lines, controls and timers; Stop ends timers and controls before the engine.
 * A null view takes the window's place while there is none.
 */
#include "SIPPhoneWnd.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "QuorvelCtrl.h"
#include "QuorvelEnv.h"
#include "Registry.h"
#include "SIPPhoneText.h"
#include "SIPPhoneView.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVNetClient.h"

// Until the window exists the panel shows nothing but keeps the dial box's text.
struct CSIPPhoneWnd::NullView : ISIPPhoneView {
    std::string dial;
    void SetStatusLine(const std::string&) override {}
    std::string GetDialText() override { return dial; }
    void SetDialText(const std::string& text) override { dial = text; }
    void SetLineStatus(const std::string&) override {}
    void SetLineButton(int, int, bool) override {}
    void Enable(int, bool) override {}
    void Show(int, bool) override {}
};

namespace {


// Keys the panel also keeps in the control's registry key, under these value names.
const struct {
    const char* key;
    const char* value;
} kMirrored[] = {
    {"zvsrv.sip.reg1.register", "RegisterWithDomain"}, {"zvsrv.sip.reg1.expire", "RegExpire"},
    {"zvsrv.sip.prefered.codec", "PreferedAudioCodec"}, {"zvsrv.sip.echo.can.enabled", "EnableECHOCan"},
    {"zvsrv.sip.vad.enabled", "UseVAD"},                 {"zvsrv.sip.denoise.enabled", "EnableDenoise"},
    {"zvsrv.sip.agc.enabled", "EnableAGC"},              {"zvsrv.sip.dtmf.method", "DTMFMethod"},
    {"zvphone.moh.enabled", "EnableMOH"},                {"zvphone.moh.folder", "MOHFolder"},
    {"zvsrv.sip.use.nat.addr", "UseNATAddr"},            {"zvsrv.sip.ip.port", "LocalSIPPort"},
    {"zvsrv.sip.rtpstartrange", "LocalRTPPort"},         {"zvsrv.sip.stun.server", "STUNServer"},
    {"zvsrv.sip.channum.per.span", "NumberOfChans"},
};

ZVEvent_Cmd NewRecord(int type, int channel)
{
    ZVEvent_Cmd record;
    // Text fields that a callback does not fill are thereby empty strings for whoever reads the
    // record.
    memset(&record, 0, sizeof(record));
    record.type = type;
    record.channel = channel;
    return record;
}

// The longest int takes 11 characters and the end byte, far below the bound of 256.
void SetNumber(char* field, int value) { snprintf(field, 256, "%d", value); }

}  // namespace

// Members are built in the order the class declares them, so m_nullView has to be declared before
// m_view and m_view before m_lines: each initializer reads the member before it.
CSIPPhoneWnd::CSIPPhoneWnd(CQuorvelCtrl* ctrl, ISIPPhoneView* view)
    : m_ctrl(ctrl),
      m_nullView(view ? nullptr : new NullView()),
      m_view(view ? view : m_nullView),
      m_lines(static_cast<ISIPPhoneLineSource*>(this), m_view, static_cast<ISIPPhoneSender*>(this)),
      m_queue("panel event", QUORVEL_EVENT_QUEUE_CAPACITY, QUORVEL_EVENT_QUEUE_LIMIT)
{
}

CSIPPhoneWnd::~CSIPPhoneWnd()
{
    // The engine goes first, while the queue, the lines and the view that its shutdown works with
    // still exist.
    Stop();
    m_restartPending = false;
    // The window may outlive the panel for a moment (its end can be scheduled): it calls no more.
    if (ISIPPhoneView* window = m_window) {
        m_window = nullptr;
        window->PanelGone();
    }
    // Owned here and null if it was never needed; m_view may still point to it, so nothing may use
    // the view after this.
    delete m_nullView;
}

void CSIPPhoneWnd::SetView(ISIPPhoneView* view)
{
    // The dial box's text moves along from view to view, so the old view must still be alive when
    // this is called. A null argument brings in the null view, made at the first need and then
    // kept until the destructor.
    const std::string dial = m_view->GetDialText();
    if (!view) {
        if (!m_nullView)
            m_nullView = new NullView();
        view = m_nullView;
    }
    m_view = view;
    m_view->SetDialText(dial);
    // The lines hold a view pointer of their own; left behind, it would point to a window that may
    // be gone.
    m_lines.SetView(m_view);
}

ISIPPhoneDialogs* CSIPPhoneWnd::Dialogs()
{
    // The dialogs set on the panel come first, then those of the view, then the built-in ones, so
    // callers get a usable object in every case.
    if (m_dialogs)
        return m_dialogs;
    ISIPPhoneDialogs* dialogs = m_view->Dialogs();
    return dialogs ? dialogs : &m_noDialogs;
}

// --- start and stop ---

bool CSIPPhoneWnd::IsEngineRunning()
{
    // The answer is true for the moment of the lock. Code that goes on to use the engine has to
    // take the lock itself and test m_env again.
    ZVAPI::CMutexLock lock(m_mutex);
    return m_env != nullptr;
}

std::vector<std::string> CSIPPhoneWnd::ApplyQueuedConfig()
{
    std::vector<std::string> keys;
    CFG_Cmd cmd;
    while (m_ctrl && m_ctrl->PopConfig(&cmd)) {
        ApplyConfigValue(cmd);
        // The keys are collected for StartEngine, which tells the environment which settings came
        // from the host. A key queued twice is listed twice.
        keys.emplace_back(cmd.key);
    }
    return keys;
}

void CSIPPhoneWnd::ApplyConfigValue(const CFG_Cmd& cmd)
{
    // Stays null for a key outside the table; such a value goes to the configuration alone.
    const char* mirror = nullptr;
    for (const auto& m : kMirrored)
        if (strcmp(m.key, cmd.key) == 0)
            mirror = m.value;
    if (mirror) {
        CRegistry* registry = OpenAppRegistryKey("");
        if (registry)
            WriteRegSetting(registry, mirror, cmd.value);
        else
            CZVLogInterface::Log(2, "Quorvel: %s not kept in the registry: its key does not open", cmd.key);
        CloseAppRegistryKey(registry);
    }
    // The host's value reaches the engine whether or not the registry could keep it.
    CZVCfgInterface::SetString(cmd.key, cmd.value);
}

void CSIPPhoneWnd::Start()
{
    // m_inStart turns away a second Start that comes in while the first is still at work. It must
    // be cleared on every way out, or the phone could not be started again.
    if (IsEngineRunning() || m_inStart)
        return;
    m_inStart = true;
    // This start also fulfils a waiting restart: when that timer ticks, it finds nothing pending.
    m_restartPending = false;
    ClearTransfer();
    // Records a previous run left behind describe calls that no longer exist.
    m_queue.Clear();
    // The host's queued settings are in the configuration before the engine is made, so that this
    // start already runs with them.
    std::vector<std::string> keys = ApplyQueuedConfig();
    if (!StartEngine(keys)) {
        m_inStart = false;
        return;
    }
    // The line count comes from the engine, so this has to follow StartEngine; ApplyShowSettings
    // in turn reads the count to enable the line buttons.
    m_lines.Reset(EngineLineCount());
    ApplyShowSettings();
    {
        // StartEngine gave the lock back when it returned, so the engine pointer is tested again
        // under a new one.
        ZVAPI::CMutexLock lock(m_mutex);
        if (m_env) {
            m_env->SetSpeakerVolume(1.0);
            m_env->SetMicrophoneVolume(1.0);
            // Adding 0.5 rounds to the nearest step: a volume of 0.29 times 100 is slightly below
            // 29 in floating point and would be cut to 28.
            m_view->SetSlider(SIPPHONE_ID_SPEAKER, static_cast<int>(m_env->GetSpeakerVolume() * 100 + 0.5));
            m_view->SetSlider(SIPPHONE_ID_MICROPHONE, static_cast<int>(m_env->GetMicrophoneVolume() * 100 + 0.5));
        }
    }
    StartTimers();
    m_inStart = false;
    // The box runs a loop of its own: only after the start is complete.
    ShowNatWarning();
}

namespace {
// The default of 1 makes a control visible when its key is not set; a value other than 1 hides it.
bool ShowKey(const char* key) { return CZVCfgInterface::GetInt(key, 1) == 1; }
}  // namespace

void CSIPPhoneWnd::ApplyShowSettings()
{
    ISIPPhoneView* v = m_view;
    const bool audio = ShowKey("zvphone.show.mic.and.speaker");
    for (int id : {SIPPHONE_ID_SPEAKER, SIPPHONE_ID_MICROPHONE, SIPPHONE_ID_SPEAKER_ICON, SIPPHONE_ID_MICROPHONE_ICON})
        v->Show(id, audio);
    v->Enable(SIPPHONE_ID_SPEAKER, true);
    v->Enable(SIPPHONE_ID_MICROPHONE, true);
    v->Show(SIPPHONE_ID_DIAL, ShowKey("zvphone.show.dial.button"));
    v->Enable(SIPPHONE_ID_DIAL, true);
    const struct {
        int id;
        const char* key;
    } calls[] = {{SIPPHONE_ID_HANGUP, "zvphone.show.hungup.button"},
                 {SIPPHONE_ID_HOLD, "zvphone.show.hold.button"},
                 {SIPPHONE_ID_TRANSFER, "zvphone.show.transfer.button"}};
    for (const auto& c : calls) {
        v->Show(c.id, ShowKey(c.key));
        v->Enable(c.id, false);
    }
    const bool digits = ShowKey("zvphone.show.digit.buttons");
    // Relies on the twelve key ids being consecutive, 1302 to 1313, from key 1 to the pound key.
    for (int id = SIPPHONE_ID_KEY_1; id <= SIPPHONE_ID_KEY_POUND; ++id) {
        v->Show(id, digits);
        v->Enable(id, true);
    }
    v->Show(SIPPHONE_ID_OPTIONS, ShowKey("zvphone.show.options.button"));
    v->Enable(SIPPHONE_ID_OPTIONS, true);
    v->Show(SIPPHONE_ID_HISTORY, ShowKey("zvphone.show.callhistory.button"));
    v->Enable(SIPPHONE_ID_HISTORY, true);
    const bool lineButtons = ShowKey("zvphone.show.line.buttons");
    for (int line = 0; line < CSIPPhoneLines::kMaxLines; ++line) {
        v->Show(SIPPHONE_ID_LINE_0 + line, lineButtons);
        v->Enable(SIPPHONE_ID_LINE_0 + line, line < m_lines.LineCount());
        v->SetLineButton(line, line == 0 ? SIPPHONE_IMG_CURRENT : SIPPHONE_IMG_IDLE, line == 0);
    }
    v->ShowPanel(ShowKey("zvphone.show.main.window"));
    // With the setting off, neither record button is touched here, and both stay hidden as the
    // window created them. Otherwise exactly one is shown, the off button while recording is
    // enabled, since the two share a place.
    if (CZVCfgInterface::GetInt("zvphone.show.audiorecord.button", 1) == 1) {
        const bool recording = CZVCfgInterface::GetInt("zvphone.audio.record.enabled", 0) == 1;
        v->Enable(SIPPHONE_ID_RECORD_OFF, true);
        v->Enable(SIPPHONE_ID_RECORD_ON, true);
        v->Show(SIPPHONE_ID_RECORD_OFF, recording);
        v->Show(SIPPHONE_ID_RECORD_ON, !recording);
    }
    if (CZVCfgInterface::GetInt("zvphone.show.vmail.button", 1) == 1) {
        v->Show(SIPPHONE_ID_VMAIL_STEADY, true);
        v->Show(SIPPHONE_ID_VMAIL_BLINK, false);
    }
    v->Show(SIPPHONE_ID_FEATURES, CZVCfgInterface::GetInt("zvphone.show.acf.button", 1) == 1);
    // Read from the configuration at each start or new window. An empty value leaves the dial box
    // as it is.
    const std::string preset = CZVCfgInterface::GetString("zvphone.preset.phonenum", "");
    if (!preset.empty()) {
        v->SetDialText(preset);
        v->SetDialReadOnly(true);
        // Once entered, preset mode lasts for the process.
        m_lines.SetPresetMode(true);
    }
}

// Nothing is hidden here, so a stopped phone keeps its look with dead controls. ApplyShowSettings
// enables them again at the next start.
void CSIPPhoneWnd::DisableAll()
{
    for (int id : {SIPPHONE_ID_SPEAKER, SIPPHONE_ID_MICROPHONE, SIPPHONE_ID_DIAL, SIPPHONE_ID_HANGUP, SIPPHONE_ID_HOLD,
                   SIPPHONE_ID_TRANSFER, SIPPHONE_ID_OPTIONS, SIPPHONE_ID_HISTORY, SIPPHONE_ID_RECORD_OFF,
                   SIPPHONE_ID_RECORD_ON})
        m_view->Enable(id, false);
    for (int id = SIPPHONE_ID_KEY_1; id <= SIPPHONE_ID_KEY_POUND; ++id)
        m_view->Enable(id, false);
    // Runs to the fixed maximum, not to the engine's line count, because it is also called for a
    // window that comes before any engine has run.
    for (int line = 0; line < CSIPPhoneLines::kMaxLines; ++line)
        m_view->Enable(SIPPHONE_ID_LINE_0 + line, false);
}

void CSIPPhoneWnd::StartTimers()
{
    m_view->SetTimer(SIPPHONE_TIMER_CLOCK, 1000);
    m_view->SetTimer(SIPPHONE_TIMER_BLINK, 500);
    // An event waits up to about 200 ms in the queue before the panel shows it.
    m_view->SetTimer(SIPPHONE_TIMER_PUMP, 200);
}

// The restart timer is left out: Stop ends that one itself, and does so even when the engine is
// not running.
void CSIPPhoneWnd::StopTimers()
{
    m_view->KillTimer(SIPPHONE_TIMER_CLOCK);
    m_view->KillTimer(SIPPHONE_TIMER_BLINK);
    m_view->KillTimer(SIPPHONE_TIMER_PUMP);
}

// nothrow gives null instead of an exception when memory is short; StartEngine reports that as a
// failed start.
CQuorvelEnv* CSIPPhoneWnd::MakeEnvironment() { return new (std::nothrow) CQuorvelEnv(); }

void CSIPPhoneWnd::NotifyPhoneReady(int status)
{
    if (m_ctrl)
        m_ctrl->QueuePhoneReady(status);
}

// Gives true as well when an engine is already there. The lock is held throughout, so other
// threads that ask under it see either no engine or one whose Init has succeeded.
bool CSIPPhoneWnd::StartEngine(const std::vector<std::string>& hostKeys)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_env)
        return true;
    CQuorvelEnv* env = MakeEnvironment();
    if (!env) {
        CZVLogInterface::Log(1, "Quorvel: the engine does not start: out of memory");
        NotifyPhoneReady(0);
        return false;
    }
    // The owner is set before the callbacks, because each of them finds its panel through it. Both
    // are in place before Init, as are the host's keys.
    env->SetCallbackOwner(this);
    CQuorvelEnvCallbacks callbacks;
    callbacks.connected = &OnEnvCallConnected;
    callbacks.offered = &OnEnvCallOffered;
    callbacks.dialing = &OnEnvCallDialing;
    callbacks.idle = &OnEnvCallIdle;
    callbacks.ringing = &OnEnvCallRinging;
    callbacks.sessionProgress = &OnEnvCallSessionProgress;
    callbacks.regStatus = &OnEnvSIPRegStatus;
    callbacks.holding = &OnEnvCallHolding;
    callbacks.transfering = &OnEnvCallTransfering;
    callbacks.messageSummary = &OnEnvSimpleMsgSummary;
    env->SetCallbacks(callbacks);
    env->SetHostConfigKeys(hostKeys);
    if (!env->Init()) {
        // A half-started engine is taken down again: the panel stays stopped.
        CZVLogInterface::Log(1, "Quorvel: the engine did not start; the phone stays stopped");
        // Taken down in the order ShutdownEngine uses: callbacks, owner, shutdown, delete. m_env
        // was never set, so the panel still counts as stopped.
        env->ClearCallbacks();
        env->SetCallbackOwner(nullptr);
        env->Shutdown();
        delete env;
        NotifyPhoneReady(0);
        return false;
    }
    // From here on IsEngineRunning can answer true; the commands below are sent after that.
    m_env = env;
    CQuorvelApp::Get().EngineStarted(this);
    SetRunningFlag(true);
    ZV_CLI_GetRegStatus(0);
    NotifyPhoneReady(1);
    ZV_CLI_StartConference(0);
    return true;
}

void CSIPPhoneWnd::Stop()
{
    // Forgetting the restart comes before the running check: between Restart and its tick the
    // engine is already down, and a Stop in that second must still cancel it.
    m_restartPending = false;
    m_view->KillTimer(SIPPHONE_TIMER_RESTART);
    if (!IsEngineRunning())
        return;
    // The timers end first, so that no tick asks the lines for anything while the engine is going
    // down.
    StopTimers();
    DisableAll();
    ShutdownEngine();
}

void CSIPPhoneWnd::ShutdownEngine()
{
    ZVAPI::CMutexLock lock(m_mutex);
    // Sent before the engine is looked for, so the host is told "not ready" even when
    // StopEngineAtExit finds no engine.
    NotifyPhoneReady(0);
    if (!m_env)
        return;
    // The callbacks go first, then the owner they look up, and only then the engine itself. The
    // callbacks do not take m_mutex, which is held here during the whole shutdown; one that did
    // would have to wait for it.
    m_env->ClearCallbacks();
    m_env->SetCallbackOwner(nullptr);
    ZV_CLI_StopConference(0);
    m_env->Shutdown();
    SetRunningFlag(false);
    m_env->CleanupIfRequested();
    delete m_env;
    m_env = nullptr;
    CQuorvelApp::Get().EngineStopped(this);
}

void CSIPPhoneWnd::StopEngineAtExit()
{
    // No window is touched: the host's windowing may be gone. The calls still up are hung up by
    // the environment's shutdown, so their far ends get their BYE.
    m_restartPending = false;
    CZVLogInterface::Log(3, "Quorvel: the host exits with the phone running; stopping it");
    ShutdownEngine();
}

void CSIPPhoneWnd::Restart()
{
    // Stop clears the pending flag, so the flag has to be set after it.
    Stop();
    m_restartPending = true;
    // The null view ignores timers. A restart asked for without a window therefore waits until
    // CreatePanelWindow sets this timer again.
    m_view->SetTimer(SIPPHONE_TIMER_RESTART, 1000);
}

void CSIPPhoneWnd::OnTimer100()
{
    // View timers repeat, and one tick is enough here. The flag is tested next because a Start or
    // a Stop may have settled the matter in the meantime.
    m_view->KillTimer(SIPPHONE_TIMER_RESTART);
    if (!m_restartPending)
        return;
    m_restartPending = false;
    Start();
}

// --- timers ---

void CSIPPhoneWnd::OnTimer1()
{
    // A tick may still be on its way when the engine has stopped; it is then dropped.
    if (IsEngineRunning())
        m_lines.OnClockTimer();
}

void CSIPPhoneWnd::OnTimer2()
{
    if (IsEngineRunning())
        m_lines.OnBlinkTimer();
}

void CSIPPhoneWnd::OnTimer4()
{
    // Records still queued at a stop are not shown later, as Start clears the queue.
    if (!IsEngineRunning())
        return;
    ZVEvent_Cmd record;
    // One tick empties the queue. The lines take each record first, so that TransferStep finds
    // them as the event left them.
    while (m_queue.Pop(&record)) {
        m_lines.Apply(record);
        TransferStep(record);
    }
}

// --- lines as the engine has them ---

int CSIPPhoneWnd::EngineLineCount()
{
    ZVAPI::CMutexLock lock(m_mutex);
    return m_env ? m_env->GetChannelCount() : 0;
}

// The copy is reset before anything can fail, so after false the caller holds an idle line without
// parties. LineState builds on that.
bool CSIPPhoneWnd::ReadLine(int line, SIPPhoneLineCopy* copy)
{
    *copy = SIPPhoneLineCopy{};
    ZVAPI::CMutexLock lock(m_mutex);
    // The client thread rewrites the record while events arrive: state, parties and connect time
    // are taken together, as one event left them.
    ZVAPIChannelCopy record;
    if (!m_env || line < 0 || line >= m_env->GetChannelCount() || !m_env->GetChannelCopy(line, &record))
        return false;
    copy->state = record.state;
    copy->direction = record.direction;
    copy->caller = record.caller;
    copy->callee = record.callee;
    copy->connectTime = record.startTime;
    // The codec is asked for just while a call is connected; otherwise it is -1, for which the
    // call clock has no name.
    copy->codec = record.state == SIPPHONE_CONNECTED ? m_env->GetChannelCodec(line) : -1;
    return true;
}

int64_t CSIPPhoneWnd::Now() { return static_cast<int64_t>(time(nullptr)); }

bool CSIPPhoneWnd::MusicOnHold(std::string* folder)
{
    ZVAPI::CMutexLock lock(m_mutex);
    // Without an engine the folder is left untouched. With one it is filled in even when the
    // switch is off.
    if (!m_env)
        return false;
    *folder = m_env->GetMusicOnHoldFolder();
    return m_env->GetMusicOnHold() != 0;
}

std::string CSIPPhoneWnd::UserName() { return CZVCfgInterface::GetString("zvsrv.sip.reg1.username", ""); }

// --- commands ---

void CSIPPhoneWnd::SendMake(int ch, const char* callee, const char* caller) { ZV_CLI_Make(ch, callee, caller); }

void CSIPPhoneWnd::SendTransferEx(int ch, const char* target, int ch1) { ZV_CLI_TransferEx(ch, target, ch1); }

void CSIPPhoneWnd::PressKey(int key, int line)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_env)
        m_env->PressKey(key, line);
}

int CSIPPhoneWnd::NatType()
{
    ZVAPI::CMutexLock lock(m_mutex);
    // -1 stands for "no engine", so callers must not take it for a NAT type.
    return m_env ? m_env->GetNATType() : -1;
}

// One way out for the simple commands, chosen by name. text is read for Transfer, PlayDTMF and
// StartMusicOnHold alone, so the others may pass null. A name that is not listed sends nothing and
// writes no log line, so a misspelt one goes unnoticed.
void CSIPPhoneWnd::SendLine(const std::string& what, int ch, const char* text)
{
    if (what == "HangUp")
        ZV_CLI_HangUp(ch, 0, "");
    else if (what == "Answer")
        ZV_CLI_Answer(ch);
    else if (what == "Hold")
        ZV_CLI_Hold(ch);
    else if (what == "Transfer")
        ZV_CLI_Transfer(ch, text);
    else if (what == "PlayDTMF")
        ZV_CLI_PlayDTMF(ch, text);
    else if (what == "StopDXAudio")
        ZV_CLI_StopDXAudio(ch);
    else if (what == "StartDXAudio")
        ZV_CLI_StartDXAudio(ch);
    else if (what == "StartMusicOnHold")
        ZV_CLI_StartMusicOnHold(ch, text, 1, 0);
    else if (what == "StopMusicOnHold")
        ZV_CLI_StopMusicOnHold(ch);
}

// The caller must hold m_mutex, since m_env is read here without locking. EngineLineCount takes
// the lock again, so the mutex has to allow that to the thread that holds it.
bool CSIPPhoneWnd::LineOk(long channel, const char* what)
{
    if (!m_env) {
        CZVLogInterface::Log(3, "Quorvel: %s refused: the phone is not started", what);
        return false;
    }
    if (channel < 0 || channel >= EngineLineCount()) {
        CZVLogInterface::Log(2, "Quorvel: %s refused: line %ld is not one of the engine's %d", what, channel,
                             EngineLineCount());
        return false;
    }
    return true;
}

int CSIPPhoneWnd::LineState(long channel)
{
    SIPPhoneLineCopy copy;
    // A line that cannot be read counts as idle, so callers have to ask LineOk first; idle alone
    // does not prove that the line exists.
    ReadLine(static_cast<int>(channel), &copy);
    return copy.state;
}

// The number comes from the first source that has one: the preset, the called argument, the dial
// box, then the call history. The lock is held from the state check to the sending, and LineOk and
// LineState take it again inside.
bool CSIPPhoneWnd::DoMakeCall(long channel, const char* called, const char* caller)
{
    ZVAPI::CMutexLock lock(m_mutex);
    std::string number = called ? called : "";
    std::string preset = CZVCfgInterface::GetString("zvphone.preset.phonenum", "");
    // The preset overrides even a number passed by the host.
    if (!preset.empty())
        number = preset;
    if (!LineOk(channel, "MakeCall") || LineState(channel) != SIPPHONE_IDLE)
        return false;
    if (number.empty())
        number = m_view->GetDialText();
    if (number.empty() && m_env) {
        // Takes the first outgoing entry of the history, so pressing dial with an empty box calls
        // that party again.
        for (const CQuorvelCallLog& log : m_env->GetCallHistory())
            if (log.direction == 1) {
                number = log.callee;
                break;
            }
    }
    std::string address;
    if (number.empty() || !SIPPhoneNormalizeNumber(number.c_str(),
                                                   CZVCfgInterface::GetString("zvsrv.sip.reg1.domain", ""), &address))
        return false;
    // A null caller becomes an empty text, which skips the check and is sent as it is.
    const char* from = caller ? caller : "";
    if (*from && !SIPPhoneCommandTextOk(from)) {
        CZVLogInterface::Log(2, "Quorvel: MakeCall refused: the caller text cannot go into a command line");
        return false;
    }
    SendMake(static_cast<int>(channel), address.c_str(), from);
    // The box belongs to the current line, so a call on another line must not change it, and a
    // preset number has to stay in view.
    if (channel == m_lines.CurrentLine() && preset.empty())
        m_view->SetDialText(SIPPhonePartyText(address.c_str()));
    return true;
}

bool CSIPPhoneWnd::DoHungupCall(long channel)
{
    ZVAPI::CMutexLock lock(m_mutex);
    // No state is asked for, unlike in the other commands: the hang-up goes out for any line the
    // engine has.
    if (!LineOk(channel, "HungupCall"))
        return false;
    SendLine("HangUp", static_cast<int>(channel), nullptr);
    return true;
}

bool CSIPPhoneWnd::DoAnswerCall(long channel)
{
    // Just a line that is being offered a call can be answered. LineOk has to stand first, as
    // LineState reports a missing line as idle.
    ZVAPI::CMutexLock lock(m_mutex);
    if (!LineOk(channel, "AnswerCall") || LineState(channel) != SIPPHONE_OFFERED)
        return false;
    SendLine("Answer", static_cast<int>(channel), nullptr);
    return true;
}

bool CSIPPhoneWnd::DoHoldCall(long channel)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (!LineOk(channel, "HoldCall") || LineState(channel) != SIPPHONE_CONNECTED)
        return false;
    SendLine("Hold", static_cast<int>(channel), nullptr);
    return true;
}

bool CSIPPhoneWnd::DoTransferCall(long channel, const char* transferee)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (!LineOk(channel, "TransferCall") || LineState(channel) != SIPPHONE_CONNECTED)
        return false;
    // A null target is refused here too. The text then goes out as given; brackets and domain are
    // the caller's business, see SIPPhoneTransferTarget.
    if (!SIPPhoneCommandTextOk(transferee)) {
        CZVLogInterface::Log(2, "Quorvel: TransferCall refused: the target cannot go into a command line");
        return false;
    }
    SendLine("Transfer", static_cast<int>(channel), transferee);
    return true;
}

bool CSIPPhoneWnd::DoSendDTMF(long channel, const char* digits)
{
    ZVAPI::CMutexLock lock(m_mutex);
    // Digits are for a connected line; in other states they are refused without a log line.
    if (!LineOk(channel, "SendDTMF") || LineState(channel) != SIPPHONE_CONNECTED)
        return false;
    if (!SIPPhoneCommandTextOk(digits)) {
        CZVLogInterface::Log(2, "Quorvel: SendDTMF refused: the digits cannot go into a command line");
        return false;
    }
    SendLine("PlayDTMF", static_cast<int>(channel), digits);
    return true;
}

// The plain forms drop the answer, so their callers learn nothing of a refusal; code that needs to
// know calls the Do forms.
void CSIPPhoneWnd::MakeCall(long channel, const char* called, const char* caller) { DoMakeCall(channel, called, caller); }
void CSIPPhoneWnd::HungupCall(long channel) { DoHungupCall(channel); }
void CSIPPhoneWnd::AnswerCall(long channel) { DoAnswerCall(channel); }
void CSIPPhoneWnd::HoldCall(long channel) { DoHoldCall(channel); }
void CSIPPhoneWnd::TransferCall(long channel, const char* transferee) { DoTransferCall(channel, transferee); }
void CSIPPhoneWnd::SendDTMF(long channel, const char* digits) { DoSendDTMF(channel, digits); }

void CSIPPhoneWnd::SetSpeakerVolume(double volume)
{
    // Without an engine the value is dropped, not kept for later; Start sets both volumes to 1.0
    // in any case.
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_env)
        m_env->SetSpeakerVolume(volume);
}

void CSIPPhoneWnd::SetMicrophoneVolume(double volume)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_env)
        m_env->SetMicrophoneVolume(volume);
}

void CSIPPhoneWnd::MuteSpeaker(bool mute)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_env)
        m_env->MuteSpeaker(mute);
}

void CSIPPhoneWnd::MuteMicrophone(bool mute)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_env)
        m_env->MuteMicrophone(mute);
}

void CSIPPhoneWnd::EnableConference(bool enabled)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_env)
        m_env->EnableConference(enabled ? 1 : 0);
}

// --- the window ---

void* CSIPPhoneWnd::CreatePanelWindow(void* parent, int id, const RECT& rect)
{
    // There is one window at most: a second call returns the existing one and ignores the new
    // parent, id and rectangle.
    if (m_window)
        return m_window->Window();
    ISIPPhoneView* window = SIPPhoneCreateView(this, parent, id, rect);
    if (!window)
        return nullptr;
    m_window = window;
    // Brings the dial text typed so far into the new window and turns the lines to it.
    SetView(window);
    if (IsEngineRunning()) {
        ApplyShowSettings();
        m_lines.SelectLine(m_lines.CurrentLine());
        StartTimers();
    } else {
        DisableAll();
    }
    // A restart asked for while there was no window has no timer running yet, so its second begins
    // here.
    if (m_restartPending)
        m_view->SetTimer(SIPPHONE_TIMER_RESTART, 1000);
    return window->Window();
}

void CSIPPhoneWnd::ViewGone(ISIPPhoneView* view)
{
    // A view that is not the panel's present window has no say in stopping the phone.
    if (view != m_window)
        return;
    // Cleared so that the panel's destructor does not call PanelGone on a window that no longer
    // exists.
    m_window = nullptr;
    // The switch comes before Stop, so that ending the timers and disabling the controls goes to
    // the null view and not to a window in its destructor.
    SetView(nullptr);
    // The window's end stops the phone and forgets a pending restart.
    m_restartPending = false;
    Stop();
}

void CSIPPhoneWnd::OnTimer(int id)
{
    switch (id) {
    case SIPPHONE_TIMER_CLOCK:
        OnTimer1();
        break;
    case SIPPHONE_TIMER_BLINK:
        OnTimer2();
        break;
    case SIPPHONE_TIMER_PUMP:
        OnTimer4();
        break;
    case SIPPHONE_TIMER_RESTART:
        OnTimer100();
        break;
    default:
        break;
    }
}

void CSIPPhoneWnd::OnSlider(int id, int position)
{
    // Keeps the volume within 0.0 to 1.0: position 75 gives 0.75, and a position outside the range
    // changes nothing.
    if (position < 0 || position > 100)
        return;
    if (id == SIPPHONE_ID_SPEAKER)
        SetSpeakerVolume(position / 100.0);
    else if (id == SIPPHONE_ID_MICROPHONE)
        SetMicrophoneVolume(position / 100.0);
}

// --- callbacks (client thread) ---

CSIPPhoneWnd* CSIPPhoneWnd::PanelOf(CQuorvelEnv* env)
{
    // The cast is unchecked, so the owner must have been set from a CSIPPhoneWnd pointer, as
    // StartEngine does. After a shutdown the owner is null, and the callbacks then drop their
    // event.
    return env ? static_cast<CSIPPhoneWnd*>(env->GetCallbackOwner()) : nullptr;
}

// The point where events change threads: the callbacks push on the client thread, the event-pump
// timer pops. Lines and view must therefore not be touched from a callback.
void CSIPPhoneWnd::Push(const ZVEvent_Cmd& record) { m_queue.Push(record); }

void CSIPPhoneWnd::OnEnvCallConnected(ZVAPI_Channel* record)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel || !record)
        return;
    // The record carries the line's index and not the engine's pointer, because it is read after
    // this call has returned.
    panel->Push(NewRecord(QUORVEL_EVT_CONNECTED, record->index));
    if (panel->m_ctrl)
        panel->m_ctrl->QueueCallConnected(record->index);
}

void CSIPPhoneWnd::OnEnvCallOffered(ZVAPI_Channel* record, const char* caller, const char* callee,
                                    const char* request, const char* via, const char* ip, int port)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel || !record)
        return;
    ZVEvent_Cmd e = NewRecord(QUORVEL_EVT_OFFERED, record->index);
    // The fields s1 to s6 hold caller, callee, request, via, address and port in this order;
    // whoever reads the record has to use the same order.
    QuorvelCopyText(e.s1, sizeof(e.s1), caller);
    QuorvelCopyText(e.s2, sizeof(e.s2), callee);
    QuorvelCopyText(e.s3, sizeof(e.s3), request);
    QuorvelCopyText(e.s4, sizeof(e.s4), via);
    QuorvelCopyText(e.s5, sizeof(e.s5), ip);
    // The queued port is cut to 16 bits, so 5060 stays 5060 and -1 would read 65535; the control
    // below gets the number as it came.
    SetNumber(e.s6, static_cast<uint16_t>(port));
    panel->Push(e);
    if (panel->m_ctrl)
        panel->m_ctrl->QueueCallOffered(record->index, caller, callee, request, via, ip, port);
}

void CSIPPhoneWnd::OnEnvCallDialing(ZVAPI_Channel* record, const char* caller, const char* callee)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel || !record)
        return;
    ZVEvent_Cmd e = NewRecord(QUORVEL_EVT_DIALING, record->index);
    QuorvelCopyText(e.s1, sizeof(e.s1), caller);
    QuorvelCopyText(e.s2, sizeof(e.s2), callee);
    panel->Push(e);
    if (panel->m_ctrl)
        panel->m_ctrl->QueueCallDialing(record->index, caller, callee);
}

// The environment is handed in here, so the panel is found through it and not through Calling().
void CSIPPhoneWnd::OnEnvCallIdle(CQuorvelEnv* env, ZVAPI_Channel* record, int code, const char* description)
{
    CSIPPhoneWnd* panel = PanelOf(env);
    if (!panel || !record)
        return;
    ZVEvent_Cmd e = NewRecord(QUORVEL_EVT_IDLE, record->index);
    // Direction and the connected mark are taken now, as the engine may have reused its channel
    // record for another call by the time the queue is read.
    QuorvelCopyText(e.s1, sizeof(e.s1), record->direction == 1 ? "1" : "0");
    QuorvelCopyText(e.s2, sizeof(e.s2), record->wasConnected ? "1" : "0");
    SetNumber(e.s3, code);
    QuorvelCopyText(e.s4, sizeof(e.s4), description);
    panel->Push(e);
    if (panel->m_ctrl)
        panel->m_ctrl->QueueCallIdle(record->index, code, description);
}

void CSIPPhoneWnd::OnEnvCallRinging(ZVAPI_Channel* record)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel || !record)
        return;
    panel->Push(NewRecord(QUORVEL_EVT_RINGING, record->index));
    if (panel->m_ctrl)
        panel->m_ctrl->QueueCallRinging(record->index);
}

void CSIPPhoneWnd::OnEnvCallSessionProgress(ZVAPI_Channel* record)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel || !record)
        return;
    panel->Push(NewRecord(QUORVEL_EVT_SESSIONPROGRESS, record->index));
    if (panel->m_ctrl)
        panel->m_ctrl->QueueCallSessionProgress(record->index);
}

void CSIPPhoneWnd::OnEnvSIPRegStatus(int account, int status, int regTime)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel)
        return;
    // The channel field holds the account number here, not a line, so it must not be used as a
    // line index.
    ZVEvent_Cmd e = NewRecord(QUORVEL_EVT_REGSTATUS, account);
    SetNumber(e.s1, status);
    SetNumber(e.s2, regTime);
    panel->Push(e);
    if (panel->m_ctrl)
        panel->m_ctrl->QueueSIPRegStatus(account, status, regTime);
}

void CSIPPhoneWnd::OnEnvCallHolding(int ch, int status)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel)
        return;
    ZVEvent_Cmd e = NewRecord(QUORVEL_EVT_HOLDING, ch);
    SetNumber(e.s1, status);
    panel->Push(e);
    if (panel->m_ctrl)
        panel->m_ctrl->QueueCallHolding(ch, status);
}

void CSIPPhoneWnd::OnEnvCallTransfering(int ch, const char* target, const char* callId, const char* from,
                                        const char* to)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel)
        return;
    ZVEvent_Cmd e = NewRecord(QUORVEL_EVT_TRANSFERING, ch);
    QuorvelCopyText(e.s1, sizeof(e.s1), target);
    QuorvelCopyText(e.s2, sizeof(e.s2), callId);
    QuorvelCopyText(e.s3, sizeof(e.s3), from);
    QuorvelCopyText(e.s4, sizeof(e.s4), to);
    panel->Push(e);
    if (panel->m_ctrl)
        panel->m_ctrl->QueueCallTransfering(ch, target, callId, from, to);
}

void CSIPPhoneWnd::OnEnvSimpleMsgSummary(const char* waiting, const char* account, const char* voiceMessages)
{
    CSIPPhoneWnd* panel = PanelOf(CQuorvelEnv::Calling());
    if (!panel)
        return;
    // A message summary belongs to no line: the 0 is just a filler, and the account travels in s2.
    ZVEvent_Cmd e = NewRecord(QUORVEL_EVT_MSGSUMMARY, 0);
    QuorvelCopyText(e.s1, sizeof(e.s1), waiting);
    QuorvelCopyText(e.s2, sizeof(e.s2), account);
    QuorvelCopyText(e.s3, sizeof(e.s3), voiceMessages);
    panel->Push(e);
    if (panel->m_ctrl)
        panel->m_ctrl->QueueSimpleMsgSummary(waiting, account, voiceMessages);
}
