// The control's engine environment. Before the engine starts it copies the user's registry
// settings into the configuration store and fixes what the control's engine must run with; it
// keeps the call history and the contacts (loaded at Init, saved at Shutdown); and each call event
// plays its local sound, sends the lines that attach the sound device to the call, and reaches the
// phone panel through one of ten callbacks. The overrides run on the command client thread;
// Init, Shutdown, EnableConference, PressKey and the history and contact accessors on the host's.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ZVAPIEnv.h"

class CRegistry;
class CQuorvelEnv;

// One finished call as the history keeps it: plain text and numbers, nothing of the live record.
struct CQuorvelCallLog {
    char caller[ZVAPI_Channel::kTextSize] = {};
    char callee[ZVAPI_Channel::kTextSize] = {};
    int direction = 0;  // 0 incoming, 1 outgoing
    int state = ZV_APICH_IDLE;
    bool wasConnected = false;
    int64_t startTime = 0;  // seconds since 1970
    int64_t endTime = 0;
};

// A contact; each field is a terminated text of at most its size less one characters.
struct CQuorvelContact {
    char name[80] = {};
    char sipAddr[120] = {};
    char postAddr[180] = {};
    char fax[40] = {};
    char phone[40] = {};
    char email[80] = {};
    char note[512] = {};
};

// The ten callbacks the panel installs; each may be null. Records are the live channel records:
// a callback copies what it needs before it returns.
struct CQuorvelEnvCallbacks {
    void (*connected)(ZVAPI_Channel* record) = nullptr;
    void (*offered)(ZVAPI_Channel* record, const char* caller, const char* callee, const char* request,
                    const char* via, const char* ip, int port) = nullptr;
    void (*dialing)(ZVAPI_Channel* record, const char* caller, const char* callee) = nullptr;
    void (*idle)(CQuorvelEnv* env, ZVAPI_Channel* record, int code, const char* description) = nullptr;
    void (*ringing)(ZVAPI_Channel* record) = nullptr;
    void (*sessionProgress)(ZVAPI_Channel* record) = nullptr;
    void (*regStatus)(int account, int status, int regTime) = nullptr;
    void (*holding)(int ch, int status) = nullptr;
    void (*transfering)(int ch, const char* target, const char* callId, const char* from, const char* to) = nullptr;
    void (*messageSummary)(const char* waiting, const char* account, const char* voiceMessages) = nullptr;
};

// Process-wide switches the panel sets on the host's thread and the environment reads on the
// client thread.
void QuorvelSetConferenceMode(int on);
int QuorvelGetConferenceMode();
// Forwarding target: at most 255 characters (longer is refused, logged, and nothing changes).
bool QuorvelSetCallForwarding(bool on, const char* target);
bool QuorvelGetCallForwarding(std::string* target);

class CQuorvelEnv : public CZVAPIEnv {
public:
    static constexpr int kHistorySize = 80;
    static constexpr int kMaxContacts = 10000;
    static constexpr int kMusicFolderSize = 256;

    CQuorvelEnv() = default;
    ~CQuorvelEnv() override;

    // Installs or (with a default-made set) clears the callbacks; safe while events arrive.
    void SetCallbacks(const CQuorvelEnvCallbacks& callbacks);
    void ClearCallbacks() { SetCallbacks(CQuorvelEnvCallbacks{}); }
    // What the callbacks are for (the panel that installed them); a callback reads it through
    // Calling(), the environment whose callback runs on the calling thread (null elsewhere).
    void SetCallbackOwner(void* owner) { m_callbackOwner.store(owner); }
    void* GetCallbackOwner() const { return m_callbackOwner.load(); }
    static CQuorvelEnv* Calling();

    // Configuration keys the host queued for this start (SetConfigValue, applied to the store
    // before Init): Init leaves their values in place where it would otherwise force its own
    // (the command port, the SIP address, ...).
    void SetHostConfigKeys(const std::vector<std::string>& keys);

    // Init's first step: when the control's registry key opens, the user's settings go into the
    // configuration store (and the music-on-hold fields); false when it does not open.
    bool LoadSettings();
    // Registry settings into the store, contacts and history loaded, the control's fixed keys,
    // the log file, then the engine's start; the engine's result.
    bool Init() override;
    // The engine's stop, then the history and the contacts saved (once); true.
    bool Shutdown() override;

    void On_RecvConnected(int ch) override;
    void On_RecvOffered(int ch, const char* caller, const char* callee, const char* request, const char* via,
                        const char* ip, int port) override;
    void On_RecvDialing(int ch, const char* caller, const char* callee) override;
    void On_RecvRinging(int ch) override;
    void On_RecvSessionProgress(int ch) override;
    void On_RecvIdle(int ch, int code, const char* description) override;
    void On_RecvHolding(int ch, int status) override;
    void On_RecvTransfering(int ch, const char* target, const char* callId, const char* from, const char* to) override;
    void On_RecvRegStatus(int account, int status, int regTime) override;
    void On_RecvNotifySMS(const char* waiting, const char* account, const char* voiceMessages) override;
    void On_RecvNoAudio(int ch, void* object) override;

    // Switches the conference mode (the sound device and connected channels 0 and 1 in or out of
    // room 0); nothing while the engine does not run or when the mode is as asked.
    void EnableConference(int on);
    // Key 0 to 11 (digits, '*', '#'): the DTMF digit on a connected channel, the key's sound in
    // every case. Other keys are refused and logged.
    void PressKey(int key, int ch);
    std::string GetLocalSIPPort();
    std::string GetLocalRTPPort();
    // Deletes the control's registry key when zvphone.cleanup asks for it.
    void CleanupIfRequested();

    // Storage (Registry.h): the history and the contacts from and to the registry.
    void LoadCallLogs();
    void SaveCallLogs();
    void LoadContacts();
    void SaveContacts();

    // Copies, taken under the lock: the used history entries newest first, and the contacts.
    std::vector<CQuorvelCallLog> GetCallHistory();
    std::vector<CQuorvelContact> GetContacts();
    // The panel's contact editing (host's thread).
    void SetContacts(const std::vector<CQuorvelContact>& contacts);
    bool ContactsLoaded() const { return m_contactsLoaded; }

    int GetMusicOnHold() const { return m_musicOnHold; }
    const char* GetMusicOnHoldFolder() const { return m_musicOnHoldFolder; }

    // The pause between the steps of a conference switch (200 ms unless set).
    void SetConferencePause(int ms) { m_conferencePauseMs = ms; }

private:
    struct HistorySlot {
        bool used = false;
        CQuorvelCallLog log;
    };

    // The registry's settings into the configuration store, by the control's mapping.
    void ApplyRegistrySettings(CRegistry* registry);
    // The stored history; false when the store could not be read.
    bool ReadCallLogs(std::array<HistorySlot, kHistorySize>* loaded);
    void SetFixedKeys();
    void SetLogFile();
    void AddToHistory(const ZVAPI_Channel& record);
    bool IsConnected(int ch);
    bool HostSet(const char* key) const;

    std::atomic<void (*)(ZVAPI_Channel*)> m_onConnected{nullptr};
    std::atomic<void (*)(ZVAPI_Channel*, const char*, const char*, const char*, const char*, const char*, int)>
        m_onOffered{nullptr};
    std::atomic<void (*)(ZVAPI_Channel*, const char*, const char*)> m_onDialing{nullptr};
    std::atomic<void (*)(CQuorvelEnv*, ZVAPI_Channel*, int, const char*)> m_onIdle{nullptr};
    std::atomic<void (*)(ZVAPI_Channel*)> m_onRinging{nullptr};
    std::atomic<void (*)(ZVAPI_Channel*)> m_onSessionProgress{nullptr};
    std::atomic<void (*)(int, int, int)> m_onRegStatus{nullptr};
    std::atomic<void (*)(int, int)> m_onHolding{nullptr};
    std::atomic<void (*)(int, const char*, const char*, const char*, const char*)> m_onTransfering{nullptr};
    std::atomic<void (*)(const char*, const char*, const char*)> m_onMessageSummary{nullptr};

    std::atomic<void*> m_callbackOwner{nullptr};

    std::mutex m_historyMutex;
    std::array<HistorySlot, kHistorySize> m_history{};
    bool m_historyLoaded = false;

    std::mutex m_contactsMutex;
    std::vector<CQuorvelContact> m_contacts;
    bool m_contactsLoaded = false;

    int m_musicOnHold = 0;
    char m_musicOnHoldFolder[kMusicFolderSize] = {};

    std::unordered_set<std::string> m_hostKeys;
    // The registry's LogPath as read at Init ("" when none).
    std::string m_registryLogPath;
    std::atomic<bool> m_engineRunning{false};
    bool m_initCalled = false;
    bool m_shutdownCalled = false;
    bool m_saved = false;
    int m_conferencePauseMs = 200;
};
