// The DTMF control of a SIP channel: the digit collection of its base fed from RFC 2833 telephone
// events, SIP INFO dtmf-relay requests and in-band detection on the channel's input frames, and
// digit strings sent by in-band tones, RFC 2833 events or SIP INFO, by the server's method. A key
// released on a channel linked to another goes on to that channel.
//
// Locks: commands take the channel mutex; the receive state has a mutex of its own, taken last and
// never held while a digit is reported. Work that must not run under the channel mutex (INFO
// digits 500 ms apart, digits relayed to the linked channel) runs on the control's timers.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ZVDTMFControl.h"
#include "ZVSIPDSPApp.h"

struct ZV_DTMF;
class CTimer;
struct ZVTimerRecord;
class CZVSIPAPICC;

// The server's "zvsrv.sip.dtmf.method".
enum {
    ZV_SIP_DTMF_INBAND = 0,
    ZV_SIP_DTMF_INFO = 1,
    ZV_SIP_DTMF_RFC2833 = 2,
    // RFC 2833 when the call negotiated a telephone-event payload type, else in-band.
    ZV_SIP_DTMF_AUTO = 3,
};

class CZVSIPDTMFControl : public CZVSIPDSPApp, public CZVDTMFControl {
public:
    // Key durations are held to this range: below 20 ms no RFC 2833 packet would go out, beyond
    // 8 s its 16-bit duration would wrap.
    static constexpr int kMinKeyMs = 40;
    static constexpr int kMaxKeyMs = 8000;
    static constexpr int kRFC2833KeyMs = 120;
    static constexpr int kInbandKeyMs = 160;
    static constexpr int kInbandGapMs = 40;
    static constexpr int kInfoKeyMs = 320;
    static constexpr int kInfoGapMs = 500;
    // An in-band tone counts as a key from this length on.
    static constexpr int kInbandMinToneMs = 120;
    // Longest digit string one send takes, and digits waiting for INFO or for the relay.
    static constexpr size_t kMaxDigits = 256;

    // timerList: the list of the INFO and relay timers (and of the base's time-out); null for the
    // global timer thread. Tests hand in a list they process themselves.
    explicit CZVSIPDTMFControl(CTimer* timerList = nullptr);
    // Waits for a running INFO or relay timer callback: never call it under the channel mutex.
    ~CZVSIPDTMFControl() override;

    using CZVDTMFControl::Log;
    using CZVDTMFControl::LogEx;
    using CZVDTMFControl::StartTimer;
    using CZVDTMFControl::StopTimer;

    // --- slots, in order ---
    // Sends the digits by the server's method; 1 when something was sent or queued, 0 when
    // nothing was. Characters other than 0-9 * # A-D X are skipped and logged.
    int SendDTMF(const char* digits) override;                                                  // 8
    // Key up: the base's collection and reports, then the relay to a linked channel.
    void OnDigit(int key, DWORD ticks) override;                                                // 10
    // The base's report, then the channel's audio control learns that the collection ended.
    void OnCollectDone(int reason, const char* digits) override;                                // 11
    int StartDetect() override;                                                                 // 12
    int StopDetect() override;                                                                  // 13
    // A SIP INFO dtmf-relay request: its Signal and Duration texts and its CSeq number.
    virtual void OnInfoDigit(const char* signal, const char* duration, uint32_t cseq);          // 14
    // A received telephone-event packet: the payload after the RTP header and the header's values.
    virtual void OnRTPEvent(const BYTE* payload, int length, WORD seq, DWORD timestamp, bool marker);  // 15

    // --- DSP part ---
    // In-band detection on the far end's audio.
    void OnInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length) override;
    // Feeds one frame of in-band tones a tick, and ends the tones' hold on the output pipe.
    void OnTick(DWORD period, const BYTE* frame, int length) override;

    // The name the command executor uses for SendDTMF.
    int PlayDigits(const char* digits) { return SendDTMF(digits); }

    // The timers' work.
    void OnInfoTimer();
    void OnRelayTimer();

    int IsDetecting() const { return m_detecting.load() ? 1 : 0; }
    // The server's sending method (3 without a server).
    int GetMethod() const;
    // In-band samples still to be fed.
    int GetInbandSamplesLeft();
    // Digits waiting for their INFO request.
    std::string GetPendingInfo();

private:
    // A key event found with the receive mutex held and reported after it is released.
    struct KeyEvent {
        bool down;
        int key;
        DWORD tick;
    };
    // The telephone event in hand: the last one seen, open until its end packet or a newer event.
    struct EventState {
        bool have = false;
        DWORD timestamp = 0;
        int digit = 0;  // 0 once it has ended
        DWORD start = 0;
        DWORD duration = 0;
        WORD seq = 0;
    };

    CZVSIPAPICC* Call() const;
    // True when received events and INFO digits count: on a two-way link always (for the relay),
    // else while detecting with a method other than in-band.
    bool AcceptsReceived();
    bool InbandDetectionOn();
    // The key duration setting for the path, held to the range above.
    static int KeyDuration(int defaultMs);
    // The digits of text that a method can send; the others are logged.
    std::string KeepDigits(const char* text);
    int SendRFC2833(CZVSIPAPICC* call, const std::string& keys);
    int SendInband(const std::string& keys);
    int SendInfo(CZVSIPAPICC* call, const std::string& keys);
    void FeedInband(DWORD period);
    void ArmTimer(ZVTimerRecord* timer, int ms);
    void ResetReceiveState();
    // One block of the in-band detector's samples ending at tick; its key events are added.
    void DetectBlock(const int16_t* samples, DWORD tick, std::vector<KeyEvent>& events);
    static void Report(CZVSIPDTMFControl* self, const std::vector<KeyEvent>& events);

    CTimer* m_timerList;
    ZVTimerRecord* m_infoTimer = nullptr;
    ZVTimerRecord* m_relayTimer = nullptr;

    // Receive state (m_receiveMutex).
    std::mutex m_receiveMutex;
    std::atomic<int> m_detecting{0};
    ZV_DTMF* m_detector = nullptr;
    std::vector<int16_t> m_detectBlock;  // samples of the detector's next block
    int m_inbandTone = -1;
    DWORD m_inbandToneStart = 0;
    bool m_inbandKeyDown = false;
    EventState m_event;
    bool m_haveInfoCSeq = false;
    uint32_t m_lastInfoCSeq = 0;
    int m_lastInfoCall = 0;  // the connection id of the call that sent it

    // In-band sending (m_inbandMutex): 16-bit samples fed one frame a tick. The flag is written
    // under the mutex and read without it first, so that a tick with nothing to send takes no lock.
    std::mutex m_inbandMutex;
    std::vector<int16_t> m_inbandSamples;
    size_t m_inbandRead = 0;
    std::atomic<bool> m_inbandActive{false};
    DWORD m_inbandClearAt = 0;

    // INFO digits still to send and the call they belong to (channel mutex).
    std::string m_pendingInfo;
    int m_infoCallId = -1;

    // Digits to relay (m_relayMutex).
    std::mutex m_relayMutex;
    std::string m_relay;
};

// Timer callbacks (context: the control).
void ZVSIPDTMFInfoTimerCallback(void* context, int32_t id, DWORD tick);
void ZVSIPDTMFRelayTimerCallback(void* context, int32_t id, DWORD tick);
