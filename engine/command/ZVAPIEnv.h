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

#include "ZVNetCmdClientI.h"
#include "zvtypes.h"

class CZVServer;
class CMicVolumeCtrl;
class CSpeakerVolumeCtrl;
struct ZVAPI_Channel;
struct ZVSIPAddressParts;

// Events of the environment's own queue (TZVEvent::type).
constexpr int ZV_ENV_EVENT_CHANNEL_TIMER = 0x2001;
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
    // The running server, null before Init and after Shutdown.
    CZVServer* GetServer() const;

    // --- event side ---
    void OnEvent(const TZVEvent& event) override;

    // Queues a raw SIP message (text clipped to 2,047 bytes) for On_SIPMessage.
    void PostRawSIPMessage(int direction, const char* address1, uint16_t port1, const char* address2, uint16_t port2,
                           const char* text, int length);
    void PostNoAudio(int channel, void* object);
    void PostVoiceActivity(int channel, int direction, int activity, int spare, void* object);

    int GetChannelCount();
    ZVAPI_Channel* GetChannel(int index);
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

    virtual void On_RecvVoiceActivity(int ch, int direction, int activity, int spare, void* object);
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
    std::string m_initError;
    std::string m_logPath;
    uint16_t m_commandPort = 0;
    std::atomic<bool> m_initCalled{false};
    ZVAPI_Channel** m_channels = nullptr;
    int m_channelCount = 0;
    CMicVolumeCtrl* m_captureMixer = nullptr;
    CSpeakerVolumeCtrl* m_playbackMixer = nullptr;
};

// Splits a "sip:" address into user, host and port.
bool ZVParseSIPAddress(const char* text, ZVSIPAddressParts* parts);
