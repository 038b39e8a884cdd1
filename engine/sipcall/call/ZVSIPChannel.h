// A SIP channel: one line of the phone. It makes its SIP call control (through the object factory)
// and its audio, DTMF and tone controls, owns a DSP on which the controls are registered while the
// channel runs, scales received and sent audio, and links its audio to another channel, a DSP (a
// conference room or the sound device) or, through the UDP switch, bridges two calls' RTP.
#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "ZVChannel.h"
#include "ZVSampleUtil.h"

struct ZVSwitchGroup;
struct UDPItem_t;
class ZVWaker;
class CZVSIPAPICC;

class CZVSIPChannel : public CZVChannel {
public:
    CZVSIPChannel() = default;
    ~CZVSIPChannel() override = default;
};

class CZVSIPAPIChan : public CZVSIPChannel {
public:
    CZVSIPAPIChan() = default;
    // Closes what is still open: links, DSP and controls.
    ~CZVSIPAPIChan() override;

    int Init() override;                                    // 1
    int Start() override;                                   // 2
    int Stop() override;                                    // 3
    int Close() override;                                   // 4
    int JoinDSP(CZVDSP* dsp) override;                      // 10
    int JoinChannel(CZVChannel* peer) override;             // 11
    int LeaveJoin() override;                               // 12
    int ListenToDSP(CZVDSP* dsp) override;                  // 13
    int ListenToChannel(CZVChannel* peer) override;         // 14
    int StopListen() override;                              // 15
    int SwitchWithChannel(CZVChannel* peer) override;       // 16
    int StopSwitch() override;                              // 17
    void SetDSPOption(int mask) override;                   // 18
    void OnSwitchPacket(const BYTE* packet, int length, const char* senderIP, int senderPort) override;  // 19
    // The base slot takes whole numbers; the factors are fractions.
    void SetVolume(int receive, int send) override { SetVolumeFactors((float)receive, (float)send); }
    void SetVolumeFactors(float receive, float send);       // 20
    CZVDSP* CreateDSP() override;                           // 21
    void DestroyDSP() override;                             // 22
    void* CreateSecondObject() override { return nullptr; } // 23
    CZVCallControl* CreateCallControl() override;           // 25
    void DestroyCallControl(CZVCallControl* control) override;  // 26
    CZVAudioControl* CreateAudioControl() override;         // 27
    CZVDTMFControl* CreateDTMFControl() override;           // 29
    CZVToneControl* CreateToneControl() override;           // 33

    // Runs the channel DSP's timer list; the span thread calls it when a timer falls due. The DSP
    // is never deleted while this runs.
    void ProcessDSPTimers();
    // Milliseconds until the earliest armed timer of the channel's DSP falls due (0: due now);
    // false when none is armed or there is no DSP.
    bool MsUntilNextDSPTimer(DWORD* ms);
    // The line of the span thread that runs this channel's DSP timers: the DSP (and every DSP the
    // channel makes later) rings it when one of its timers starts, and a new DSP rings it once.
    // Null: none. The line must outlive its setting.
    void SetTimerWaker(ZVWaker* waker);
    // The span thread's visit: the DSP's due timers run, then *ms is set to the milliseconds
    // until its earliest armed timer (0: due now). false, with nothing run, when no timer is
    // armed or there is no DSP.
    bool RunDueDSPTimers(DWORD* ms);

    CZVSIPAPICC* GetSIPCallControl() const;
    int IsSoundDeviceAttached() const { return m_soundDevice.load(); }
    void SetSoundDeviceAttached(int on) { m_soundDevice.store(on); }
    float GetReceiveFactor() const { return m_receiveFactor; }
    float GetSendFactor() const { return m_sendFactor; }
    // The gains the media tick applies; read without the channel mutex.
    const ZVGain* GetReceiveGain() const { return m_receiveGain.load(); }
    const ZVGain* GetSendGain() const { return m_sendGain.load(); }
    ZVSwitchGroup* GetSwitchGroup() const { return static_cast<ZVSwitchGroup*>(m_switchGroup); }
    UDPItem_t* GetSwitchItem() const { return m_switchItem; }

private:
    // Link operations on two channels: both mutexes, lower channel number first.
    class CPairLock;
    // Runs body with this channel and its peer (when it has one) locked in channel order; -1 when
    // the peer changed before both were held.
    template <class Body>
    int WithPeerLocked(Body body);
    // Ends every link: two-way (or the bridge), one-way, conference. Channel mutex held.
    void LeaveAllLinks();
    // The unlocked bodies of the link operations.
    int LeaveJoinLocked();
    int StopListenLocked();
    int StopSwitchLocked();
    // Replaces a gain object that the media tick may be applying: the old one is kept until no
    // tick can hold it (the channel's DSP is gone), then freed.
    void ReplaceGain(std::atomic<ZVGain*>& slot, float factor);
    void FreeRetiredGains();

    std::atomic<int> m_soundDevice{0};
    float m_receiveFactor = 1.0f;
    float m_sendFactor = 1.0f;
    std::atomic<ZVGain*> m_receiveGain{nullptr};
    std::atomic<ZVGain*> m_sendGain{nullptr};
    std::vector<ZVGain*> m_retiredGains;  // under the channel mutex
    UDPItem_t* m_switchItem = nullptr;
    // Channels listening to this one's DSP: they stop before the DSP goes. Under this channel's
    // mutex.
    std::vector<CZVSIPAPIChan*> m_listeners;
    // Held while the span thread runs the DSP's timers, and while the DSP is taken away.
    std::mutex m_dspMutex;
    std::atomic<ZVWaker*> m_timerWaker{nullptr};
};
