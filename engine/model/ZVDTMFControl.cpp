/*
 * Collects DTMF digits into a buffer and reports when a collection ends. StartCollect empties the
 * buffer, sets the limits, arms the time-out and starts detection; PushDigit then stores keys, and
 * OnDigit tests whether a terminator or the digit limit has been reached. The timer callback is
 * the other way to an end, and both finish in OnCollectDone. The digit mutex guards the buffer,
 * count and limits, and is released before events are written.
 */
#include "ZVDTMFControl.h"

#include <cstring>

#include "ZVChannel.h"
#include "ZVEventLines.h"
#include "ZVServer.h"
#include "ZVString.h"
#include "ZVTimer.h"

void ZVDTMFTimerCallback(void* context, int32_t id, DWORD tick)
{
    (void)id, (void)tick;
    if (context)
        static_cast<CZVDTMFControl*>(context)->OnTimeout();
}

CZVDTMFControl::CZVDTMFControl(CTimer* timerList) : m_timerList(timerList)
{
    // The timer comes from the given list or from the global timer functions, and each later
    // operation must choose the same side. A given list must therefore outlive this control.
    m_timer = m_timerList ? m_timerList->CreateTimer(this, 0, &ZVDTMFTimerCallback)
                          : ZVTimerCreate(0, &ZVDTMFTimerCallback, this);
    if (!m_timer)
        Log(2, "DTMF control has no timer: collections will not time out");
}

CZVDTMFControl::~CZVDTMFControl()
{
    // Waits for a time-out running on the timer thread, so that it cannot outlive the control.
    if (m_timer) {
        if (m_timerList)
            m_timerList->DeleteTimer(m_timer);
        else
            ZVTimerDelete(m_timer);
    }
}

bool CZVDTMFControl::ShouldReport() const { return m_ownerChannel && ZVIsEventReportingOn(); }

int CZVDTMFControl::ChannelIndex() const { return m_ownerChannel ? m_ownerChannel->GetGlobalIndex() : -1; }

// Reports whatever has been collected so far, which may be no digits at all.
void CZVDTMFControl::OnTimeout()
{
    char digits[kBufferSize];
    GetDigits(digits, sizeof(digits));
    OnCollectDone(ZV_DTMF_DONE_TIMEOUT, digits);
}

int CZVDTMFControl::StartTimer(int ms)
{
    // Without a timer a collection can still end by terminator or digit limit.
    if (!m_timer)
        return 0;
    if (m_timerList) {
        m_timerList->SetCallback(m_timer, &ZVDTMFTimerCallback, this);
        return m_timerList->StartTimer(m_timer, ms, 1) ? 1 : 0;
    }
    ZVTimerSetCallback(m_timer, &ZVDTMFTimerCallback, this);
    return ZVTimerStart(m_timer, ms, 1);
}

int CZVDTMFControl::StopTimer()
{
    if (!m_timer)
        return 0;
    if (m_timerList)
        return m_timerList->StopTimer(m_timer) ? 1 : 0;
    return ZVTimerStop(m_timer);
}

int CZVDTMFControl::StartCollect(int maxDigits, const char* terminators, int timeoutMs)
{
    // A time-out still armed by the previous collection must not end this one.
    StopTimer();
    {
        std::lock_guard<std::mutex> lock(m_digitMutex);
        memset(m_digits, 0, sizeof(m_digits));
        m_digitCount = 0;
        m_maxDigits = maxDigits;
        ZVStrCopyN(m_terminators, sizeof(m_terminators), terminators ? terminators : "");
        m_timeoutMs = timeoutMs;
    }
    // A time-out of zero or less arms nothing, so the collection may wait indefinitely.
    if (timeoutMs > 0)
        StartTimer(timeoutMs);
    return StartDetect();
}

// Ends the collection without calling OnCollectDone and leaves the buffer alone.
int CZVDTMFControl::StopCollect()
{
    StopTimer();
    return StopDetect();
}

void CZVDTMFControl::PushDigit(int key, DWORD ticks)
{
    // Key 0 is "no digit": stored, it would end the text early while the count went on.
    if (key <= 0 || key > 0xFF) {
        Log(2, "DTMF key %d is not a digit: ignored", key);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_digitMutex);
        m_digits[m_digitCount++] = (char)key;
        // When the count reaches kBufferSize the whole text is dropped and counting restarts at 0;
        // below that, a NUL follows the newest digit.
        if (m_digitCount >= kBufferSize) {
            memset(m_digits, 0, sizeof(m_digits));
            m_digitCount = 0;
        } else {
            m_digits[m_digitCount] = 0;
        }
    }
    if (ShouldReport())
        ZV_EVT_DTMFKeyDown(ChannelIndex(), key, ticks);
}

void CZVDTMFControl::OnDigit(int key, DWORD ticks)
{
    if (!m_ownerChannel)
        return;
    if (ShouldReport())
        ZV_EVT_DTMFKeyUp(ChannelIndex(), key, ticks);

    // The terminator is tested first: with a limit of 4, terminators "#" and "123#" in the buffer,
    // key '#' meets both tests and is reported as a terminator. A limit of zero or less is no
    // limit.
    int reason = -1;
    char digits[kBufferSize];
    {
        std::lock_guard<std::mutex> lock(m_digitMutex);
        // strchr finds the text's own NUL for key 0: no digit is never a terminator.
        if (key > 0 && key <= 0xFF && strchr(m_terminators, (char)key))
            reason = ZV_DTMF_DONE_TERMINATOR;
        else if (m_maxDigits > 0 && m_digitCount >= m_maxDigits)
            reason = ZV_DTMF_DONE_MAX_DIGITS;
        // Copied under the lock so that the report below uses a stable text while new digits may
        // arrive.
        memcpy(digits, m_digits, sizeof(digits));
    }
    if (reason < 0)
        return;
    // A time-out left armed would later report the same collection again.
    StopTimer();
    OnCollectDone(reason, digits);
}

void CZVDTMFControl::OnCollectDone(int reason, const char* digits)
{
    if (ShouldReport())
        ZV_EVT_DTMFDone(ChannelIndex(), reason, digits);
}

// Returns the number of digits stored, not copied, so a null buffer or zero size still yields the
// count.
int CZVDTMFControl::GetDigits(char* out, size_t size)
{
    std::lock_guard<std::mutex> lock(m_digitMutex);
    if (out && size)
        ZVStrCopyN(out, size, m_digits);
    return m_digitCount;
}

int CZVDTMFControl::GetDigitCount()
{
    std::lock_guard<std::mutex> lock(m_digitMutex);
    return m_digitCount;
}
