// The DTMF control of a channel: collects the digits the call reports (telephone events, INFO
// requests or in-band detection) into a digit buffer, ends a collection on a terminator digit, a
// digit count or a time-out, and reports key-down, key-up and collection-done events.
//
// Digits arrive on the call's threads and the time-out on the timer thread, none of them under
// the channel mutex. The collection state has a mutex of its own, taken last: it is held only
// while the state is read or written, never while an event is written or a virtual slot runs.
#pragma once
#include <mutex>

#include "ZVAppControl.h"
#include "zvtypes.h"

class CTimer;
struct ZVTimerRecord;

// Why a collection ended.
enum {
    ZV_DTMF_DONE_TIMEOUT = 0,
    ZV_DTMF_DONE_MAX_DIGITS = 1,
    ZV_DTMF_DONE_TERMINATOR = 2,
};

class CZVDTMFControl : public CZVAppControl {
public:
    static constexpr int kBufferSize = 80;

    // timerList: the list whose timer ends a collection by time; null for the global timer
    // thread. Tests hand in a list they process themselves.
    explicit CZVDTMFControl(CTimer* timerList = nullptr);
    ~CZVDTMFControl() override;

    // The collection's time-out: OnCollectDone with reason 0 and the digits so far.
    virtual void OnTimeout();
    // Arms the time-out once for ms; StopTimer disarms it.
    virtual int StartTimer(int ms);
    virtual int StopTimer();
    // Begins a collection (the previous one's time-out is stopped first): up to maxDigits digits
    // (0 or less: no limit), ended early by any character of terminators (may be null), and after
    // timeoutMs when above 0. Returns StartDetect.
    virtual int StartCollect(int maxDigits, const char* terminators, int timeoutMs);
    // Stops the time-out; returns StopDetect.
    virtual int StopCollect();
    // Sends a digit string; nothing in the base.
    virtual int SendDTMF(const char* digits)
    {
        (void)digits;
        return 1;
    }
    // Key down: the key (a digit character; 0 is no digit and is ignored) joins the buffer.
    virtual void PushDigit(int key, DWORD ticks);
    // Key up: reports it and ends the collection on a terminator or on the digit count.
    virtual void OnDigit(int key, DWORD ticks);
    // Reports the end of a collection.
    virtual void OnCollectDone(int reason, const char* digits);
    // Hooks at the end of StartCollect and StopCollect (the SIP control starts and stops its
    // in-band detection there).
    virtual int StartDetect() { return 1; }
    virtual int StopDetect() { return 1; }

    // The digits so far, copied into out (size bytes); their count.
    int GetDigits(char* out, size_t size);
    int GetDigitCount();

private:
    bool ShouldReport() const;
    int ChannelIndex() const;

    std::mutex m_digitMutex;  // the collection state below
    char m_digits[kBufferSize] = {};
    int m_digitCount = 0;
    int m_maxDigits = 0;
    char m_terminators[kBufferSize] = {};
    int m_timeoutMs = 0;

    CTimer* m_timerList;
    ZVTimerRecord* m_timer = nullptr;
};

// Timer callback of a DTMF control's time-out (context: the control).
void ZVDTMFTimerCallback(void* context, int32_t id, DWORD tick);
