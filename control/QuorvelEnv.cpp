/*
 * Runs the engine for the phone control from start to stop and turns its call events into sounds,
 * audio commands and panel callbacks. Init fills the configuration store in layers, registry first
 * and fixed values over it, before it starts the engine; Shutdown stops the engine before it saves
 * the lists. The call overrides fetch the live channel record, mark this environment as the
 * calling one and pass the record to the installed callback. The conference mode and the
 * forwarding target are shared by the whole process, and they decide where a connected call's
 * audio goes and whether an offered call reaches the panel at all.
 */
#include "QuorvelEnv.h"

#include <cstring>

#include "Registry.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVNetClient.h"
#include "ZVString.h"
#include "zvpath.h"
#include "zvtick.h"

namespace {

std::atomic<int> g_conferenceMode{0};
// Guards the flag and the target as a pair, so that a reader never gets forwarding switched on
// with the previous target.
std::mutex g_forwardMutex;
bool g_forwarding = false;
std::string g_forwardTarget;

constexpr size_t kMaxForwardTarget = 255;
constexpr const char* kLogFileName = "QuorvelLog.txt";
// The engine's log takes a file name of at most this many characters.
constexpr size_t kMaxLogPath = 255;
constexpr int kConferenceRoom = 0;

// The default decides when the key is not set: ConfigIs(key, 1, 1) is true for a missing key. A
// stored value other than the wanted one, such as 2, gives false.
bool ConfigIs(const char* key, int defaultValue, int wanted)
{
    return CZVCfgInterface::GetInt(key, defaultValue) == wanted;
}

}  // namespace

void QuorvelSetConferenceMode(int on) { g_conferenceMode.store(on ? 1 : 0); }

int QuorvelGetConferenceMode() { return g_conferenceMode.load(); }

bool QuorvelSetCallForwarding(bool on, const char* target)
{
    // Switching forwarding off also drops the stored target, whatever the caller passed.
    const std::string t = on && target ? target : "";
    if (t.size() > kMaxForwardTarget) {
        CZVLogInterface::Log(2, "Call forwarding: a target of %zu characters refused (at most %zu)", t.size(),
                             kMaxForwardTarget);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_forwardMutex);
    g_forwarding = on;
    g_forwardTarget = t;
    return true;
}

bool QuorvelGetCallForwarding(std::string* target)
{
    std::lock_guard<std::mutex> lock(g_forwardMutex);
    if (target)
        *target = g_forwardTarget;
    return g_forwarding;
}

CQuorvelEnv::~CQuorvelEnv()
{
    // The callbacks go first, so that an event still arriving during the disconnect finds none to
    // call.
    ClearCallbacks();
    // Without Shutdown the client thread may still be in an override, on members that go before
    // the base's destructor would stop it.
    if (m_initCalled && !m_shutdownCalled)
        ZV_CLI_Disconnect(500);
}

namespace {
// The environment whose callback runs on this thread, so that a callback finds its own panel.
thread_local CQuorvelEnv* t_calling = nullptr;
// Sets t_calling for one callback and puts the earlier value back on leaving, so a nested callback
// does not lose the outer one's environment.
struct CallingScope {
    explicit CallingScope(CQuorvelEnv* env) : before(t_calling) { t_calling = env; }
    ~CallingScope() { t_calling = before; }
    CQuorvelEnv* before;
};
}  // namespace

CQuorvelEnv* CQuorvelEnv::Calling() { return t_calling; }

// Each pointer is stored by itself, so an event during the change may find some callbacks new and
// others old. The overrides load a pointer once and test and call that copy, so clearing it in
// between cannot lead to a null call.
void CQuorvelEnv::SetCallbacks(const CQuorvelEnvCallbacks& c)
{
    m_onConnected.store(c.connected);
    m_onOffered.store(c.offered);
    m_onDialing.store(c.dialing);
    m_onIdle.store(c.idle);
    m_onRinging.store(c.ringing);
    m_onSessionProgress.store(c.sessionProgress);
    m_onRegStatus.store(c.regStatus);
    m_onHolding.store(c.holding);
    m_onTransfering.store(c.transfering);
    m_onMessageSummary.store(c.messageSummary);
}

// Replaces the earlier set. SetFixedKeys reads it during Init, so keys given later have no effect.
void CQuorvelEnv::SetHostConfigKeys(const std::vector<std::string>& keys)
{
    m_hostKeys.clear();
    m_hostKeys.insert(keys.begin(), keys.end());
}

bool CQuorvelEnv::HostSet(const char* key) const { return m_hostKeys.count(key) != 0; }

bool CQuorvelEnv::LoadSettings()
{
    CRegistry* registry = OpenAppRegistryKey("");
    if (!registry) {
        CZVLogInterface::Log(2, "CQuorvelEnv::Init: the control's registry key cannot be opened; its settings are "
                                "not applied");
        return false;
    }
    // Written before the registry's settings, so a value they hold for this key would replace it.
    CZVCfgInterface::SetString("zvsrv.sip.reg.client.num", "1");
    ApplyRegistrySettings(registry);
    CloseAppRegistryKey(registry);
    return true;
}

bool CQuorvelEnv::Init()
{
    // A second start would load the lists again over what the panel changed since.
    if (m_initCalled) {
        CZVLogInterface::Log(1, "CQuorvelEnv::Init: called again; an environment starts the engine once");
        return false;
    }
    // Set before any work, so a failed start also uses up the environment: a later Init returns
    // false, and the destructor still disconnects if Shutdown was not called.
    m_initCalled = true;
    // The result is ignored on purpose of order only: without the registry key the start goes on
    // with what the store already holds. The lists are loaded before the engine starts, so no call
    // event can add to the history ahead of the load.
    LoadSettings();
    LoadContacts();
    LoadCallLogs();
    // Comes after LoadSettings so that these values win over the registry's; only keys the host
    // set are left alone.
    SetFixedKeys();
    SetLogFile();
    CZVCfgInterface::SetString("zvsrv.sip.audio.driver", "1");
    const bool started = CZVAPIEnv::Init();
    m_engineRunning.store(started);
    return started;
}

void CQuorvelEnv::SetFixedKeys()
{
    static const struct {
        const char* key;
        const char* value;
    } fixed[] = {
        {"zvsrv.sip.conference.room", "1"},   {"zvsrv.sip.g729a.channum", "0"},
        {"zvsrv.sip.boardnum.per.server", "1"}, {"zvsrv.sip.spannum.per.board", "1"},
        {"zvsrv.net.port", "9110"},           {"zvsrv.sip.server.model", "0"},
        {"zvsrv.app.version", "1.200"},       {"zvsrv.sip.ip.address", ""},
    };
    for (const auto& f : fixed) {
        // A value the host gave for this start is what it wants this engine to run with (a free
        // command port, a loopback SIP address); the control's own value otherwise.
        if (HostSet(f.key)) {
            CZVLogInterface::Log(4, "CQuorvelEnv::Init: %s kept as the host set it", f.key);
            continue;
        }
        CZVCfgInterface::SetString(f.key, f.value);
    }
}

void CQuorvelEnv::SetLogFile()
{
    // Has to be a non-empty path ending in a slash: back() is taken on it when there is no
    // LogPath, and the fallback below appends the file name directly.
    const std::string temp = ZVGetTempFolder();
    std::string folder = m_registryLogPath.empty() ? temp : m_registryLogPath;
    if (folder.back() != '/')
        folder += '/';
    std::string path = folder + kLogFileName;
    // The file name has 14 characters, so a folder of up to 241, its slash included, still fits in
    // 255.
    if (path.size() > kMaxLogPath) {
        // A path cut short would be some other file, perhaps in some other folder.
        CZVLogInterface::Log(2, "CQuorvelEnv::Init: the log folder from LogPath makes a path of %zu characters "
                                "(at most %zu); the log goes to %s",
                             path.size(), kMaxLogPath, temp.c_str());
        path = temp + kLogFileName;
    }
    CZVCfgInterface::SetString("zvsrv.log.filename", path.c_str());
}

bool CQuorvelEnv::Shutdown()
{
    m_shutdownCalled = true;
    // Cleared before the engine stops, so that EnableConference sends nothing from here on.
    m_engineRunning.store(false);
    CZVAPIEnv::Shutdown();
    // Saving empties the contact list: a second save would store none.
    if (m_saved)
        return true;
    m_saved = true;
    // Saved only after the engine's stop, so calls that reached the history up to then are
    // included.
    SaveCallLogs();
    SaveContacts();
    return true;
}

bool CQuorvelEnv::IsConnected(int ch)
{
    ZVAPI_Channel* record = GetChannel(ch);
    return record && record->state.load() == ZV_APICH_CONNECTED;
}

void CQuorvelEnv::On_RecvConnected(int ch)
{
    // Ends a ring or ring-back sound before the call's own audio starts.
    StopSound();
    CZVAPIEnv::On_RecvConnected(ch);
    // A connected call is heard either through the conference room or directly through the sound
    // device, not both.
    if (QuorvelGetConferenceMode())
        ZV_CLI_SetChanInConference(kConferenceRoom, ch, 1);
    else
        ZV_CLI_StartDXAudio(ch);
    ZVAPI_Channel* record = GetChannel(ch);
    CallingScope calling(this);
    if (auto cb = m_onConnected.load(); cb && record)
        cb(record);
}

void CQuorvelEnv::On_RecvOffered(int ch, const char* caller, const char* callee, const char* request,
                                 const char* via, const char* ip, int port)
{
    CZVAPIEnv::On_RecvOffered(ch, caller, callee, request, via, ip, port);
    std::string target;
    // A forwarded call is answered with a redirect and goes no further here: the panel's offered
    // callback is not called and no ring sound starts.
    if (QuorvelGetCallForwarding(&target)) {
        ZV_CLI_Redirect(ch, target.c_str(), "302", "Moved Temporarily");
        return;
    }
    ZVAPI_Channel* record = GetChannel(ch);
    CallingScope calling(this);
    if (auto cb = m_onOffered.load(); cb && record)
        cb(record, caller, callee, request, via, ip, port);
    // Rings only when the call is neither answered automatically nor blocked by do-not-disturb;
    // with none of the three keys set it rings. The keys are read after the callback, so a change
    // the callback makes to them already counts.
    if (ConfigIs("zvsrv.sip.callcontrol.auto.answercall", 0, 0) && ConfigIs("zvsrv.sip.callcontrol.dnd", 0, 0) &&
        ConfigIs("zvphone.play.local.ring.sound", 1, 1))
        PlayRingSound();
}

void CQuorvelEnv::On_RecvDialing(int ch, const char* caller, const char* callee)
{
    CZVAPIEnv::On_RecvDialing(ch, caller, callee);
    ZVAPI_Channel* record = GetChannel(ch);
    CallingScope calling(this);
    if (auto cb = m_onDialing.load(); cb && record)
        cb(record, caller, callee);
}

void CQuorvelEnv::On_RecvRinging(int ch)
{
    CZVAPIEnv::On_RecvRinging(ch);
    ZVAPI_Channel* record = GetChannel(ch);
    CallingScope calling(this);
    if (auto cb = m_onRinging.load(); cb && record)
        cb(record);
    if (ConfigIs("zvphone.play.remote.ring.sound", 1, 1))
        PlayRingBackSound();
}

void CQuorvelEnv::On_RecvSessionProgress(int ch)
{
    ZVAPI_Channel* record = GetChannel(ch);
    CallingScope calling(this);
    if (auto cb = m_onSessionProgress.load(); cb && record)
        cb(record);
}

// The base class runs near the end here, not first as in the connected, offered, dialing and
// ringing overrides. The end time, the history entry and the callback all depend on the record as
// it was before that handling.
void CQuorvelEnv::On_RecvIdle(int ch, int code, const char* description)
{
    ZVAPI_Channel* record = GetChannel(ch);
    if (record) {
        {
            // Only a call that was connected gets its end time here. The lock is released before
            // AddToHistory takes the history's mutex, and neither is held while the panel's
            // callback runs.
            ZVAPI::CMutexLock lock(ChannelRecordLock());
            if (record->state.load() == ZV_APICH_CONNECTED)
                record->endTime = (int64_t)time(nullptr);
        }
        AddToHistory(*record);
        CallingScope calling(this);
        if (auto cb = m_onIdle.load())
            cb(this, record, code, description);
    } else {
        CZVLogInterface::Log(2, "CQuorvelEnv::On_RecvIdle: no record of channel %d", ch);
    }
    if (QuorvelGetConferenceMode())
        ZV_CLI_SetChanInConference(kConferenceRoom, ch, 0);
    CZVAPIEnv::On_RecvIdle(ch, code, description);
    // The code is not looked at, so with the setting on the sound follows a normal hang-up as well
    // as a refused call.
    if (ConfigIs("zvphone.play.busy.sound", 1, 1))
        PlayBusySound();
}

void CQuorvelEnv::On_RecvHolding(int ch, int status)
{
    // Holding, transfer, registration and message events pass plain values and look up no record,
    // so their callbacks run even for a channel that has none.
    CallingScope calling(this);
    if (auto cb = m_onHolding.load())
        cb(ch, status);
}

void CQuorvelEnv::On_RecvTransfering(int ch, const char* target, const char* callId, const char* from, const char* to)
{
    CallingScope calling(this);
    if (auto cb = m_onTransfering.load())
        cb(ch, target, callId, from, to);
}

void CQuorvelEnv::On_RecvRegStatus(int account, int status, int regTime)
{
    CallingScope calling(this);
    if (auto cb = m_onRegStatus.load())
        cb(account, status, regTime);
}

void CQuorvelEnv::On_RecvNotifySMS(const char* waiting, const char* account, const char* voiceMessages)
{
    CallingScope calling(this);
    if (auto cb = m_onMessageSummary.load())
        cb(waiting, account, voiceMessages);
}

void CQuorvelEnv::On_RecvNoAudio(int ch, void* object)
{
    (void)object;
    CZVLogInterface::Log(1, "CQuorvelEnv::On_RecvNoAudio arrived on channel %d", ch);
}

void CQuorvelEnv::AddToHistory(const ZVAPI_Channel& record)
{
    CQuorvelCallLog log;
    ZVStrCopyN(log.caller, sizeof log.caller, record.caller);
    ZVStrCopyN(log.callee, sizeof log.callee, record.callee);
    log.direction = record.direction;
    log.state = record.state.load();
    log.wasConnected = record.wasConnected;
    log.startTime = record.startTime;
    log.endTime = record.endTime;
    std::lock_guard<std::mutex> lock(m_historyMutex);
    // Shifts from the end down, slot 78 to 79 and at last 0 to 1, so each entry is copied before
    // it is overwritten. The oldest of the 80 drops out and slot 0 is free for the new call.
    for (int i = kHistorySize - 1; i > 0; i--)
        m_history[(size_t)i] = m_history[(size_t)i - 1];
    m_history[0].used = true;
    m_history[0].log = log;
}

std::vector<CQuorvelCallLog> CQuorvelEnv::GetCallHistory()
{
    std::vector<CQuorvelCallLog> out;
    std::lock_guard<std::mutex> lock(m_historyMutex);
    for (const HistorySlot& slot : m_history)
        if (slot.used)
            out.push_back(slot.log);
    return out;
}

std::vector<CQuorvelContact> CQuorvelEnv::GetContacts()
{
    std::lock_guard<std::mutex> lock(m_contactsMutex);
    return m_contacts;
}

void CQuorvelEnv::SetContacts(const std::vector<CQuorvelContact>& contacts)
{
    std::lock_guard<std::mutex> lock(m_contactsMutex);
    m_contacts = contacts;
    if (m_contacts.size() > (size_t)kMaxContacts) {
        CZVLogInterface::Log(2, "CQuorvelEnv: %zu contacts; the first %d are kept", m_contacts.size(), kMaxContacts);
        m_contacts.resize((size_t)kMaxContacts);
    }
}

// Switching on takes each connected channel off the sound device, pauses, puts it in the room and
// adds the device last; switching off starts with the device and undoes the steps. The pauses
// block the caller: with two connected channels and the usual 200 ms that is 400 ms.
void CQuorvelEnv::EnableConference(int on)
{
    const int mode = on ? 1 : 0;
    if (!m_engineRunning.load() || mode == QuorvelGetConferenceMode())
        return;
    if (mode) {
        for (int ch = 0; ch < 2; ch++) {
            if (!IsConnected(ch))
                continue;
            ZV_CLI_StopDXAudio(ch);
            ZVSleep(m_conferencePauseMs);
            ZV_CLI_SetChanInConference(kConferenceRoom, ch, 1);
        }
        // Channel -1 is the sound device.
        ZV_CLI_SetChanInConference(kConferenceRoom, -1, 1);
    } else {
        ZV_CLI_SetChanInConference(kConferenceRoom, -1, 0);
        for (int ch = 0; ch < 2; ch++) {
            if (!IsConnected(ch))
                continue;
            ZV_CLI_SetChanInConference(kConferenceRoom, ch, 0);
            ZVSleep(m_conferencePauseMs);
            ZV_CLI_StartDXAudio(ch);
        }
    }
    QuorvelSetConferenceMode(mode);
}

void CQuorvelEnv::PressKey(int key, int ch)
{
    if (key < 0 || key > 11) {
        CZVLogInterface::Log(2, "CQuorvelEnv::PressKey: key %d refused (0 to 11)", key);
        return;
    }
    // Key 3 gives '3', 10 gives '*' and 11 gives '#'. The range check above keeps any other key
    // from ending up as '#'.
    const char digit = key < 10 ? (char)('0' + key) : key == 10 ? '*' : '#';
    if (IsConnected(ch)) {
        const char digits[2] = {digit, '\0'};
        ZV_CLI_PlayDTMF(ch, digits);
    }
    PlayKeyTone(digit);
}

// Reads the configured port, or 7720 when the key is not set; the engine itself is not asked.
std::string CQuorvelEnv::GetLocalSIPPort() { return CZVCfgInterface::GetString("zvsrv.sip.ip.port", "7720"); }

std::string CQuorvelEnv::GetLocalRTPPort() { return CZVCfgInterface::GetString("zvsrv.sip.rtpstartrange", "16400"); }

void CQuorvelEnv::CleanupIfRequested()
{
    // Any value but 0 asks for the deletion, and a missing key counts as 0. The lists are stored
    // in the registry too, so a first Shutdown after this call would save them again.
    if (CZVCfgInterface::GetInt("zvphone.cleanup", 0) == 0)
        return;
    DeleteAppRegistryKey("");
}
