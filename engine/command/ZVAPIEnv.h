// The engine environment: the object through which an application starts and stops the engine
// and receives its events. Init finds and loads the configuration, opens the log, installs the
// object factory and the command executors, starts the SIP server, makes one channel record per
// channel and connects its own command client to the engine's command server on the loopback
// address; from then on the client thread calls the On_Recv* operations and drains the event
// queue. Shutdown hangs up what is still up, waits for the channels to go idle, drops the link
// and destroys the server. One environment exists per process.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "ZVAPIChannel.h"
#include "ZVMutex.h"
#include "ZVNetCmdClientI.h"
#include "ZVNetCmdTable.h"
#include "ZVObjectFactory.h"
#include "zvtypes.h"

class ZVWaker;

class sip_msg;

class CZVServer;
class CMicVolumeCtrl;
class CSpeakerVolumeCtrl;

// The parts of a "sip:" address (ZVParseSIPAddress); port 0 when the address has none.
struct ZVSIPAddressParts {
    char user[256];
    char host[256];
    int port;
};

// Events of the environment's own queue (TZVEvent::type).
constexpr int ZV_ENV_EVENT_CHANNEL_TIMER = 0x2001;
// A channel's human-detection timer fired (a = the detection's serial).
constexpr int ZV_ENV_EVENT_HUMAN_DETECT_TIMER = 0x2002;
constexpr int ZV_ENV_EVENT_SIP_MESSAGE = 0x10000;
constexpr int ZV_ENV_EVENT_NO_AUDIO = 0x10001;
constexpr int ZV_ENV_EVENT_VOICE_ACTIVITY = 0x10002;

// A raw SIP message handed to On_SIPMessage (allocated by the poster, freed after delivery).
struct ZVSIPMessagePayload {
    static constexpr int kMaxText = 2047;
    int direction;  // 0 received, 1 sent
    char address1[256];
    uint16_t port1;
    char address2[256];
    uint16_t port2;
    char text[kMaxText + 1];
    int length;
};

class CZVAPIEnv : public ZVNetCmdClientI {
public:
    // Events waiting in the queue beyond this are dropped (counted, logged at most once a second).
    static constexpr int kMaxQueuedEvents = 4096;

    CZVAPIEnv();
    // Stops the command client first when Shutdown was not called.
    ~CZVAPIEnv() override;

    // The process-wide environment, null when none exists.
    static CZVAPIEnv* GetEnv();

    // Starts the engine; true when every step succeeded. A second call is refused (false).
    virtual bool Init();
    // Stops the engine; always true. Also after a failed Init (closes log and mixers).
    virtual bool Shutdown();
    // Finds the configuration file from the working path and loads it into the store.
    void LoadConfigFile();
    int CountBusyChannels();

    // Why the last Init failed ("" after a success): one line, e.g. naming a SIP port in use.
    const std::string& GetInitError() const { return m_initError; }
    // After Init: the command port actually bound, the SIP address and port, the log file.
    uint16_t GetCommandPort() const { return m_commandPort; }
    const char* GetLogPath() const { return m_logPath.c_str(); }
    // The SIP port the server bound (0 without a running server).
    uint16_t GetSIPPort() const;
    // The running server, null before Init and after Shutdown.
    CZVServer* GetServer() const;
    // The object maker Init installs (the engine's SIP classes unless set before Init).
    void SetObjectMaker(ZVCreateFn create, ZVDestroyFn destroy);
    // The executors Init installs for the command lines (null: the engine's full table).
    void SetCommandExecutors(const ZVNetCmdExecutors* table);
    // How long Shutdown waits per busy channel for the calls to end (1000 ms unless set).
    void SetShutdownWaitPerChannel(int ms) { m_shutdownWaitPerChannel = ms; }

    // --- event side ---
    void OnEvent(const TZVEvent& event) override;
    // Queues an event unless kMaxQueuedEvents wait already (the lock is waited for at most
    // 100 ms); false when it was dropped. A dropped event's payload stays the caller's.
    bool PostEnvEvent(const TZVEvent& event);
    // Events dropped so far (queue full, no queue, or its lock not had).
    uint64_t GetDroppedEventCount() const { return m_droppedEvents.load(); }
    // The line of the thread that drains this environment's events (the command client's): every
    // event PostEnvEvent queues rings it. Null (the default): none. Its owner calls ClearEventLine
    // before the line goes away.
    void SetEventLine(ZVWaker* line) { m_eventLine.store(line, std::memory_order_release); }
    // Takes line off when it is the one set (an owner that leaves keeps a newer owner's line); once
    // it returns no poster rings it any more.
    void ClearEventLine(ZVWaker* line);

    // Queues a raw SIP message (text clipped to 2,047 bytes) for On_SIPMessage.
    void PostRawSIPMessage(int direction, const char* address1, uint16_t port1, const char* address2, uint16_t port2,
                           const char* text, int length);
    void PostNoAudio(int channel, void* object);
    void PostVoiceActivity(int channel, int direction, int activity, int spare, void* object);

    int GetChannelCount();
    // The record itself: for the command client thread, which writes it.
    ZVAPI_Channel* GetChannel(int index);
    // The record's call copied whole under the record lock, for any other thread (the host's): a
    // call the client thread is changing is seen before or after the change, never half of it.
    // false, with an idle copy, when the index has no record (before Init, after Shutdown).
    bool GetChannelCopy(int index, ZVAPIChannelCopy* copy);
    // Held while a record's call changes: by the event operations here, and by an application's
    // override that writes a record itself. Never held while calling out of the environment.
    ZVAPI::CMutex& ChannelRecordLock() { return m_recordLock; }
    int GetChannelCodec(int index);
    int GetNATType();

    // Mixers (volumes 0.0 to 1.0).
    void OpenCaptureMixer() override;
    void CloseCaptureMixer() override;
    void OpenPlaybackMixer() override;
    void ClosePlaybackMixer() override;
    bool SetMicrophoneVolume(double volume);
    bool SetSpeakerVolume(double volume);
    double GetMicrophoneVolume();
    double GetSpeakerVolume();
    bool MuteSpeaker(bool mute);
    bool MuteMicrophone(bool mute);

    // Built-in sounds, played asynchronously from memory.
    bool PlayKeyTone(char key);
    bool PlayRingSound();
    bool PlayRingBackSound();
    bool PlayBusySound();
    bool StopSound();

    // --- operations an application overrides ---
    void On_RecvConnected(int ch) override;
    void On_RecvOffered(int ch, const char* caller, const char* callee, const char* destAddr, const char* viaAddr,
                        const char* ip, int port) override;
    void On_RecvDialing(int ch, const char* caller, const char* callee) override;
    void On_RecvRinging(int ch) override;
    void On_RecvIdle(int ch, int code, const char* description) override;

    void On_RecvNotifyPresence(int ch, const char* waiting, const char* account, const char* voiceMessages) override
    {
        (void)ch, (void)waiting, (void)account, (void)voiceMessages;
    }
    virtual void On_RecvVoiceActivity(int ch, int direction, int activity, int spare, void* object);
    // An incoming SUBSCRIBE a proxy site accepted (direct, from the SIP thread).
    virtual void On_RecvSubscribe(int ch, const char* from, const char* to, const char* uri, const char* via,
                                  const char* callId, const char* peerAddress, int peerPort)
    {
        (void)ch, (void)from, (void)to, (void)uri, (void)via, (void)callId, (void)peerAddress, (void)peerPort;
    }
    // The proxy sites' reports and their routing question (direct, from the SIP server thread).
    // Times are seconds split into low and high 32-bit words.
    virtual void On_ProxyUserRegistered(int site, const char* user, DWORD timeLow, DWORD timeHigh, int expiry,
                                        const char* contact, const char* mappedContact, const char* userAgent,
                                        int natType, const char* from, const char* to, const char* srcAddress,
                                        int srcPort)
    {
        (void)site, (void)user, (void)timeLow, (void)timeHigh, (void)expiry, (void)contact, (void)mappedContact;
        (void)userAgent, (void)natType, (void)from, (void)to, (void)srcAddress, (void)srcPort;
    }
    virtual void On_ProxyCallOffered(int site, DWORD connId, const char* from, const char* to, const char* uri,
                                     const char* via, const char* target, DWORD createdLow, DWORD createdHigh,
                                     DWORD reportLow, DWORD reportHigh, int state, int code, const char* reason)
    {
        (void)site, (void)connId, (void)from, (void)to, (void)uri, (void)via, (void)target, (void)createdLow;
        (void)createdHigh, (void)reportLow, (void)reportHigh, (void)state, (void)code, (void)reason;
    }
    // The routing text of a new call ("channel", "rejected", "unauthorized", a "sip:" address, '|'
    // items, or null); it must stay valid until the call returns. The default gives every call to
    // a local channel.
    virtual const char* On_ProxyNewCallSession(int site, DWORD connId, sip_msg* request, const char* authUser,
                                               const char* caller, int value1, int value2, int value3,
                                               const char* srcAddress, int srcPort, int authenticated)
    {
        (void)site, (void)connId, (void)request, (void)authUser, (void)caller, (void)value1, (void)value2;
        (void)value3, (void)srcAddress, (void)srcPort, (void)authenticated;
        return "channel";
    }
    virtual void On_ProxyCallSessionStatus(int site, DWORD connId, DWORD createdLow, DWORD createdHigh,
                                           DWORD reportLow, DWORD reportHigh, int state, const char* from,
                                           const char* to, const char* uri, const char* via, const char* target)
    {
        (void)site, (void)connId, (void)createdLow, (void)createdHigh, (void)reportLow, (void)reportHigh;
        (void)state, (void)from, (void)to, (void)uri, (void)via, (void)target;
    }
    virtual ZVAPI_Channel* CreateChannel();
    virtual void DeleteChannel(ZVAPI_Channel* record);
    virtual void On_HumanDetectionResult(int ch, int result) { (void)ch, (void)result; }
    virtual void On_RecvNoAudio(int ch, void* object) { (void)ch, (void)object; }
    virtual void On_ChannelTimer(int ch) { (void)ch; }
    virtual void On_SIPMessage(int direction, const char* address1, uint16_t port1, const char* address2,
                               uint16_t port2, const char* text, int length)
    {
        (void)direction, (void)address1, (void)port1, (void)address2, (void)port2, (void)text, (void)length;
    }
    // Direct calls from engine threads (audio of calls and of the sound device).
    virtual void On_CallAudioData(int ch, int codec, BYTE* buffer, int length, int value1, int value2,
                                  int64_t utcMs)
    {
        (void)ch, (void)codec, (void)buffer, (void)length, (void)value1, (void)value2, (void)utcMs;
    }
    virtual void On_CallAudioData2(int ch, int codec, BYTE* buffer, int length, int value1, int value2,
                                   int64_t utcMs)
    {
        (void)ch, (void)codec, (void)buffer, (void)length, (void)value1, (void)value2, (void)utcMs;
    }
    virtual void On_DeviceAudioData(int ch, int codec, BYTE* buffer, int length, int value1, int value2,
                                    int64_t utcMs)
    {
        (void)ch, (void)codec, (void)buffer, (void)length, (void)value1, (void)value2, (void)utcMs;
    }
    virtual void On_DeviceAudioData2(int ch, int codec, BYTE* buffer, int length, int value1, int value2,
                                     int64_t utcMs)
    {
        (void)ch, (void)codec, (void)buffer, (void)length, (void)value1, (void)value2, (void)utcMs;
    }

    // Human-detection settings (Init reads them from the configuration).
    bool m_humanDetectEnabled = false;
    int m_humanDetectDuration = 4000;
    int m_humanDetectVoiceOn = 1500;
    int m_sentenceMaxInterval = 860;
    int m_sentenceMinDuration = 60;
    // Set by the application before Init; given to the server and the mixers.
    void* m_ownerWindow = nullptr;

protected:
    // Runs inside Init right after the configuration file is loaded, before anything reads it:
    // the place for settings that override the file (a program's command line).
    virtual void OnConfigLoaded() {}

private:
    bool InitSteps();
    bool StartServer();
    void InstallHooks();
    void RemoveHooks();
    void StopClient(int waitMs);
    // Empties the queue without handing anything on, freeing the payloads the events own.
    void DiscardEvents();
    bool MakeChannels(int n);
    void DeleteChannels();
    void CloseLog();
    void NoteDroppedEvent();

    std::string m_initError;
    std::string m_logPath;
    std::string m_hardwareFile;
    char m_appVersion[80] = {};
    uint16_t m_commandPort = 0;
    std::atomic<bool> m_initCalled{false};
    std::atomic<CZVServer*> m_server{nullptr};
    ZVCreateFn m_create = nullptr;
    ZVDestroyFn m_destroy = nullptr;
    bool m_ownExecutors = false;
    ZVNetCmdExecutors m_executors{};
    bool m_factoryInstalled = false;
    bool m_logOpen = false;
    bool m_clientStarted = false;
    bool m_hooksInstalled = false;
    bool m_shutdownDone = false;
    int m_shutdownWaitPerChannel = 1000;
    std::atomic<uint64_t> m_droppedEvents{0};
    std::atomic<ZVWaker*> m_eventLine{nullptr};
    std::atomic<DWORD> m_lastDropLog{0};
    std::atomic<bool> m_dropLogged{false};
    // Records exist from Init to Shutdown; the count is read by other threads. The record lock
    // guards the calls in the records and the table's publication and removal.
    ZVAPI::CMutex m_recordLock;
    ZVAPI_Channel** m_channels = nullptr;
    std::atomic<int> m_channelCount{0};
    CMicVolumeCtrl* m_captureMixer = nullptr;
    CSpeakerVolumeCtrl* m_playbackMixer = nullptr;
};

// Splits a "sip:" address into user, host and port.
bool ZVParseSIPAddress(const char* text, ZVSIPAddressParts* parts);
